#!/usr/bin/env bash
# Installs what the build needs, builds and installs the module into .venv, and runs the Python
# quickstart (examples/quickstart.py).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
./scripts/python_env.sh
.venv/bin/python examples/quickstart.py
