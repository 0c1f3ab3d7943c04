#!/usr/bin/env bash
# Sets everything up, builds the server, creates a configuration with the
# wizard on the first run, checks it (velnor-server --check) and starts the
# server in the foreground; a file with problems is not started.
# Usage: scripts/run.sh [config file] [extra velnor-server options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
# Only the server: the test programs are scripts/test.sh's business.
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build/release --target velnor-server
conf=${1:-velnor-server.conf}
shift || true
bin=build/release/velnor-server
if [ ! -f "$conf" ]; then
  # Not interactive: the end of input answers the wizard's [Y/n] with yes.
  "$bin" -c "$conf" </dev/null
fi
# Start-up is lenient (a misspelt key silently means its default): refuse
# here what --check refuses, with its line numbers.
if ! "$bin" --check -c "$conf"; then
  echo "Fix the lines above, or check again with: $bin --check -c $conf" >&2
  exit 1
fi
exec "$bin" -c "$conf" "$@"
