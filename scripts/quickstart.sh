#!/usr/bin/env bash
# Sets up, builds and runs the quickstart example.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
cmake -S . -B build/release -DCMAKE_BUILD_TYPE=Release -DTARNWICK_TESTS=OFF >/dev/null
cmake --build build/release -j "$(nproc)" --target tarnwick_example
./build/release/tarnwick-core/tarnwick_example
