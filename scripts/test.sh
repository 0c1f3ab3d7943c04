#!/usr/bin/env bash
# Sets everything up and runs the whole suite: a Release build and an
# AddressSanitizer + UndefinedBehaviorSanitizer build, each through CTest;
# then the man pages are linted and the Debian package is built, linted and
# (as root) installed, run and purged.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
jobs=${VELNOR_TEST_JOBS:-2}

echo "== include rules"
bash scripts/check_layout.sh

for kind in release sanitize; do
  echo "== $kind build"
  bash scripts/build.sh "$kind"
  echo "== $kind tests"
  (cd "build/$kind" && ctest --output-on-failure -j "$jobs")
done

echo "== man pages (mandoc -T lint)"
if ! lint=$(mandoc -T lint man/*.[0-9] 2>&1) || [ -n "$lint" ]; then
  echo "$lint"
  exit 1
fi

echo "== Debian package (build, lintian, install, serve, purge)"
bash scripts/package_test.sh build/release

# Every fuzz target for a few seconds: enough to replay the seeds and the
# regression inputs and to catch a parser that breaks on its first mutations.
echo "== fuzz targets"
bash scripts/fuzz.sh --seconds "${VELNOR_FUZZ_SECONDS:-4}"
