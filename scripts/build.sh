#!/usr/bin/env bash
# Builds velnor. Usage: scripts/build.sh [release|sanitize|tsan] (default release).
# Output: build/release, build/sanitize or build/tsan. Further arguments go to
# the CMake configure step; VELNOR_BUILD_TARGETS (space-separated) builds only
# those targets.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE=ON) ;;
  tsan) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_TSAN=ON) ;;
  *) echo "usage: $0 [release|sanitize|tsan]" >&2; exit 2 ;;
esac
shift || true
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" "$@" >/dev/null
targets=()
for t in ${VELNOR_BUILD_TARGETS:-}; do targets+=(--target "$t"); done
cmake --build "build/$kind" -j "$(nproc)" "${targets[@]}"
