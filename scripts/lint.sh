#!/usr/bin/env bash
# Static checks of the whole tree (README, "Source layout"): clang-format over
# every C++ file of src/, tests/ and bench/ (nothing may differ from
# .clang-format), then clang-tidy with the checks of .clang-tidy over every one
# of them that the build compiles, in parallel.
# Usage: scripts/lint.sh [build dir] (default build/release, built first when
# it has no compile_commands.json). Exits non-zero on any finding.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
build=${1:-build/release}
jobs=${VELNOR_TEST_JOBS:-2}
folders=(src tests bench)

mapfile -t sources < <(find "${folders[@]}" -name '*.cpp' -o -name '*.h' | sort)
echo "== clang-format (${#sources[@]} files)"
clang-format --dry-run --Werror "${sources[@]}"

[ -f "$build/compile_commands.json" ] || bash scripts/build.sh release
echo "== clang-tidy"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
# uthash's hash macros fall through between cases. GCC, which builds the
# code, keeps quiet about macros from system headers; clang does not.
if ! run-clang-tidy -quiet -j "$jobs" -p "$build" -extra-arg=-Wno-implicit-fallthrough \
  "$(pwd)/(src|tests|bench)/" >"$log" 2>&1; then
  sed 's/\x1b\[[0-9;]*m//g' "$log" | grep -E -A3 '(warning|error):' || cat "$log"
  echo "clang-tidy found problems (see above)" >&2
  exit 1
fi
echo "clang-tidy: no findings"
