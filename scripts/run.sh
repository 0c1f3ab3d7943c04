#!/usr/bin/env bash
# Sets everything up, builds, creates a configuration with the wizard on the
# first run, and starts the server in the foreground.
# Usage: scripts/run.sh [config file] [extra velnor-server options]
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/build.sh release
conf=${1:-velnor-server.conf}
shift || true
bin=build/release/velnor-server
if [ ! -f "$conf" ]; then
  "$bin" --wizard -c "$conf" </dev/null
fi
exec "$bin" -c "$conf" "$@"
