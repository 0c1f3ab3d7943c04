#!/usr/bin/env bash
# Builds velnor. Usage: scripts/build.sh [release|sanitize] (default release).
# Output: build/release or build/sanitize.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
kind=${1:-release}
case "$kind" in
  release) flags=(-DCMAKE_BUILD_TYPE=Release) ;;
  sanitize) flags=(-DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELNOR_SANITIZE=ON) ;;
  *) echo "usage: $0 [release|sanitize]" >&2; exit 2 ;;
esac
shift || true
cmake -S . -B "build/$kind" -G Ninja "${flags[@]}" "$@" >/dev/null
cmake --build "build/$kind" -j "$(nproc)"
