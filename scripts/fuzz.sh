#!/usr/bin/env bash
# Builds the libFuzzer targets (clang-19, ASan and UBSan, build/fuzz) and runs each one for a
# bounded time over its seed corpus. Usage:
#
#   scripts/fuzz.sh [seconds per target] [target ...]
#
# Defaults: 20 seconds, every target. The targets run FUZZ_PARALLEL at a time (default 4, at most
# the number of processors); FUZZ_JOBS sets the build's parallelism (default: the processors).
# FUZZ_SEED fixes the fuzzers' random seed (default: a new seed every run), so that a run over an
# empty work folder tries the same inputs in the same order every time. FUZZ_BUILD names a build
# tree already configured with TARNWICK_FUZZ to use instead of build/fuzz (the test run's).
# New inputs found go to <build>/work/<target>, next to each target's log; the seed corpus in
# the tree is only read (scripts/fuzz_seeds.sh regenerates it).
#
# First every target replays its regression inputs (tarnwick-core/fuzz/regressions/<target>/; the
# normal test build replays them too). A crash, a failed check, a leak, a timeout (-timeout) or a
# run over the memory limit (-rss_limit_mb, -malloc_limit_mb) stops the script with a non-zero
# exit, after copying the input into the target's regression folder, where every test run then
# replays it. Inputs of faults known and not yet fixed wait in regressions/<target>/pending/,
# which no run replays.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-20}
shift $(( $# > 0 ? 1 : 0 )) || true
procs=$(nproc)
parallel=${FUZZ_PARALLEL:-$(( procs < 4 ? procs : 4 ))}
jobs=${FUZZ_JOBS:-$procs}
fuzz_dir=tarnwick-core/fuzz
build=build/fuzz
all_targets=(file_header superblock segment_header markers segment_walk catalog_payload record_payload
             index_payload checkpoint_payload schema_json image_open sql)
targets=("$@")
((${#targets[@]})) || targets=("${all_targets[@]}")

if [ -n "${FUZZ_BUILD:-}" ]; then
  build=$FUZZ_BUILD
else
  launcher=()
  command -v ccache >/dev/null && launcher=(-DCMAKE_CXX_COMPILER_LAUNCHER=ccache)
  cmake -S . -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo -DCMAKE_CXX_COMPILER=clang++-19 -DTARNWICK_FUZZ=ON \
        -DTARNWICK_TESTS=OFF -DTARNWICK_BENCH=OFF "${launcher[@]}" >/dev/null
fi
cmake --build "$build" -j "$jobs" --target "${targets[@]/%/_fuzz}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-19/bin/llvm-symbolizer
limits=(-rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10)
[ -n "${FUZZ_SEED:-}" ] && limits+=(-seed="$FUZZ_SEED")

for t in "${targets[@]}"; do
  mapfile -t regressions < <(find "$fuzz_dir/regressions/$t" -maxdepth 1 -type f ! -name '.*' 2>/dev/null | sort)
  if ((${#regressions[@]})); then
    "$build/tarnwick-core/fuzz/${t}_fuzz" "${limits[@]}" "${regressions[@]}" >"$build/$t.regressions.log" 2>&1 || {
      echo "fuzz: $t fails on a regression input; see $build/$t.regressions.log" >&2
      exit 1
    }
  fi
done

# One bounded run of target $1; on a fault, its input goes to the regression folder.
run_one() {
  local t=$1 work="$build/work/$1" art="$build/artifacts/$1/"
  mkdir -p "$work" "$art"
  if "$build/tarnwick-core/fuzz/${t}_fuzz" "${limits[@]}" -max_total_time="$seconds" -print_final_stats=1 \
       -artifact_prefix="$art" "$work" "$fuzz_dir/corpus/$t" >"$build/$t.log" 2>&1; then
    return 0
  fi
  mkdir -p "$fuzz_dir/regressions/$t"
  local found=0
  for f in "$art"*; do
    [ -f "$f" ] || continue
    cp "$f" "$fuzz_dir/regressions/$t/"
    echo "fuzz: $t: fault, input kept as $fuzz_dir/regressions/$t/$(basename "$f")" >&2
    found=1
  done
  ((found)) || echo "fuzz: $t: the run failed without an input; see $build/$t.log" >&2
  return 1
}
export -f run_one
export build fuzz_dir seconds
export LIMITS="${limits[*]}"
rm -rf "$build/artifacts"

status=0
printf '%s\n' "${targets[@]}" | xargs -P "$parallel" -I{} bash -c 'limits=($LIMITS); run_one "$@"' _ {} || status=1

printf '%-20s %10s %8s %8s\n' target exec/s cov ft
for t in "${targets[@]}"; do
  line=$(grep -E '^#[0-9]+ +DONE' "$build/$t.log" | tail -1 || true)
  [ -n "$line" ] || line=$(grep -E '^#[0-9]+' "$build/$t.log" | tail -1 || true)
  cov=$(sed -nE 's/.* cov: ([0-9]+).*/\1/p' <<<"$line")
  ft=$(sed -nE 's/.* ft: ([0-9]+).*/\1/p' <<<"$line")
  eps=$(sed -nE 's/.*exec\/s: ([0-9]+).*/\1/p' <<<"$line")
  printf '%-20s %10s %8s %8s\n' "$t" "${eps:-?}" "${cov:-?}" "${ft:-?}"
done
exit "$status"
