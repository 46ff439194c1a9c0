#!/usr/bin/env bash
# Runs every test: the engine's C++ tests under AddressSanitizer and UBSan (with the fuzz targets'
# seeds and regression inputs), a bounded run of the fuzz targets, then the Python tests against
# the module installed into .venv (a normal build: the interpreter is not sanitized). The tests and
# the fuzz targets come from one clang build (build/clang), the module from a release build.
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
python3 scripts/check_layers.py
./scripts/check_format.sh
jobs=$(nproc)
cmake -S . -B build/clang -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=Debug -DTARNWICK_SANITIZE=ON \
      -DTARNWICK_FUZZ=ON -DTARNWICK_WERROR=ON -DTARNWICK_BENCH=OFF >/dev/null
cmake --build build/clang -j "$jobs"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest --test-dir build/clang -j "$jobs" --output-on-failure
unset ASAN_OPTIONS UBSAN_OPTIONS
# A bounded fuzz run of every decoder (20 seconds a target; scripts/fuzz.sh takes a longer time),
# with a fixed seed, so that the inputs it tries do not change from one run to the next: finding new
# faults is the job of longer runs of scripts/fuzz.sh with fresh seeds.
FUZZ_BUILD=build/clang FUZZ_SEED="${FUZZ_SEED:-1}" ./scripts/fuzz.sh "${FUZZ_SECONDS:-20}"

CMAKE_BUILD_PARALLEL_LEVEL="$jobs" ./scripts/python_env.sh
.venv/bin/python -m pytest -p no:cacheprovider python/tarnwick/tests
