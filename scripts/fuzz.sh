#!/usr/bin/env bash
# Builds the libFuzzer targets of tests/fuzz (clang, ASan + UBSan, into
# build/fuzz) and runs each for a while from its seed corpus; files under
# tests/fuzz/regressions/<target>/ (inputs that once crashed) are run first.
#
# Usage: scripts/fuzz.sh [--seconds N] [--seeds] [TARGET ...]
#   --seconds N  run time of each target (default 60; the test script uses a few)
#   --seeds      rewrite the seed corpora in tests/fuzz/corpus with make_seeds
#   TARGET       e.g. fuzz_stream_decrypt; default: every target
# New corpus entries go to build/fuzz/corpus/<target>, crashes to
# build/fuzz/crashes/. Exits non-zero when a target crashes, leaks or hangs.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=60
seeds=0
targets=()
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=$2; shift 2 ;;
    --seeds) seeds=1; shift ;;
    -h|--help) sed -n '2,12p' "$0"; exit 0 ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) targets+=("$1"); shift ;;
  esac
done

bash scripts/deps.sh
build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_FUZZ=ON \
  -DCMAKE_C_COMPILER=clang-14 -DCMAKE_CXX_COMPILER=clang++-14 >/dev/null
cmake --build "$build" -j "$(nproc)"
bin=$build/tests/fuzz

if [ "$seeds" = 1 ]; then
  "$bin/make_seeds" tests/fuzz/corpus
fi
if [ ${#targets[@]} -eq 0 ]; then
  for f in tests/fuzz/fuzz_*.cpp; do targets+=("$(basename "$f" .cpp)"); done
fi

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
mkdir -p "$build/crashes"
failed=()
for t in "${targets[@]}"; do
  [ -x "$bin/$t" ] || { echo "no such target: $t" >&2; exit 2; }
  common=(-close_fd_mask=2 -timeout=10 -rss_limit_mb=2048 -artifact_prefix="$build/crashes/$t-")
  regressions=(tests/fuzz/regressions/"$t"/*)
  if [ -e "${regressions[0]}" ]; then
    if ! "$bin/$t" "${common[@]}" "${regressions[@]}" >"$build/$t.regressions.log" 2>&1; then
      echo "== $t: a regression input fails again (see $build/$t.regressions.log)"
      failed+=("$t")
      continue
    fi
  fi
  mkdir -p "$build/corpus/$t"
  seed_dir=tests/fuzz/corpus/$t
  [ -d "$seed_dir" ] || seed_dir=
  log=$build/$t.log
  if "$bin/$t" "${common[@]}" -max_total_time="$seconds" -print_final_stats=1 \
      "$build/corpus/$t" $seed_dir >"$log" 2>&1; then
    echo "== $t: $(grep -o 'stat::number_of_executed_units: *[0-9]*' "$log" | grep -o '[0-9]*$') runs in ${seconds}s, no failure"
  else
    echo "== $t: FAILED (log: $log)"
    tail -n 40 "$log"
    failed+=("$t")
  fi
done
if [ ${#failed[@]} -gt 0 ]; then
  echo "fuzz targets failing: ${failed[*]}" >&2
  exit 1
fi
