#!/usr/bin/env bash
# Makes the project's Python environment .venv (once) and builds and installs the extension
# module into it (every time; the build tree build/python is kept, so that a rebuild only compiles
# what changed), and beside it the test-only module _tarnwick_testing that the tests import (not
# part of the package).
#
# The venv sees the interpreter's own packages (pydantic, ...) and, after them, Debian's
# /usr/lib/python3/dist-packages for pytest and wheel; nothing of Debian's shadows the interpreter's.
set -euo pipefail
cd "$(dirname "$0")/.."
if [ ! -x .venv/bin/python ]; then
  python3 -m venv --system-site-packages --without-pip .venv
fi
site=$(.venv/bin/python -c 'import sysconfig; print(sysconfig.get_path("purelib"))')
# A plain directory line would land before the interpreter's site-packages (the venv's own .pth
# files are read first); this line appends the interpreter's site-packages, then Debian's.
pth="import site, sys; sys.path.extend(p for p in site.getsitepackages() if p not in sys.path); \
'/usr/lib/python3/dist-packages' in sys.path or sys.path.append('/usr/lib/python3/dist-packages')"
if [ "$(cat "$site/debian-dist-packages.pth" 2>/dev/null)" != "$pth" ]; then
  printf '%s\n' "$pth" >"$site/debian-dist-packages.pth"
fi
export TARNWICK_BUILD_DIR=build/python
.venv/bin/python -m pip install --no-build-isolation --no-index --no-deps --disable-pip-version-check -q .
.venv/bin/python python/tarnwick/tarnwick_build.py install-testing-module "$site"
