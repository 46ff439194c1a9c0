#!/usr/bin/env bash
# Regenerates the seed corpora of the fuzz targets (tarnwick-core/fuzz/corpus/<target>/) with the
# seed generator of the fuzz build, which writes them with the engine itself. Run it after a change
# of a format, and commit the result.
set -euo pipefail
cd "$(dirname "$0")/.."
build=build/fuzz
launcher=()
command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DTARNWICK_FUZZ=ON \
      -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF "${launcher[@]}" >/dev/null
cmake --build "$build" -j "${FUZZ_JOBS:-$(nproc)}" --target seed_generator
rm -rf tarnwick-core/fuzz/corpus
"$build/tarnwick-core/fuzz/seed_generator" tarnwick-core/fuzz/corpus
