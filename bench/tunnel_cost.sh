#!/usr/bin/env bash
# Server cost of a new tunnel, in measures that do not depend on the load of
# the machine: user-space instructions (callgrind) or system calls (strace)
# per tunnel. loadgen opens N tunnels one after another, each a ping request
# and its reply; the per-tunnel figure is the difference between a run with N
# tunnels and one with none, divided by N, so start-up and stop cancel out.
#
# Usage: bench/tunnel_cost.sh [callgrind|strace]   (default callgrind)
# Knobs: N tunnels (300), SERVER_BIN (build/bench/velnor-server), OUT (a
#        folder that keeps the callgrind or strace output; default: none).
# Everything runs on 127.0.0.1; every process started here is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
MODE=${1:-callgrind}
N=${N:-300}
case "$MODE" in callgrind | strace) ;; *) echo "usage: $0 [callgrind|strace]" >&2; exit 2 ;; esac

bash scripts/deps.sh valgrind strace >&2
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server loadgen >&2
LOADGEN=build/bench/bench/loadgen
SERVER_BIN=${SERVER_BIN:-build/bench/velnor-server}
PSK=bench-tunnel-cost-0123456789
VN_WORK_NAME=velnor-tunnel-cost
source scripts/processes.sh

# run COUNT: one server under the tool, COUNT ping tunnels, then a clean stop;
# the tool's output is left in $work/COUNT.out.
run() {
  local count=$1 port server i
  port=$(free_port)
  printf '[velnor-server]\nlisten = 127.0.0.1:%s\npsk = %s\n' "$port" "$PSK" >"$work/server.conf"
  chmod 600 "$work/server.conf"
  if [ "$MODE" = callgrind ]; then
    start "server-$count" valgrind --tool=callgrind --callgrind-out-file="$work/$count.out" \
      "$SERVER_BIN" -c "$work/server.conf"
    server=$started_pid
  else
    # strace -o keeps the server's own output apart; the server is strace's
    # child, stopped by its own PID so that strace writes its summary.
    start "server-$count" strace -f -c -o "$work/$count.out" "$SERVER_BIN" -c "$work/server.conf"
  fi
  for ((i = 0; i < 600; i++)); do
    grep -q 'Start velnor quic proxy' "$work/server-$count.log" 2>/dev/null && break
    sleep 0.1
  done
  grep -q 'Start velnor quic proxy' "$work/server-$count.log" || { cat "$work/server-$count.log" >&2; exit 1; }
  if [ "$count" -gt 0 ]; then
    timeout 300 "$LOADGEN" pings "$port" "$PSK" "$count" >"$work/pings" || { cat "$work/pings" >&2; exit 1; }
  fi
  if [ "$MODE" = strace ]; then
    server=$(cat "/proc/$started_pid/task/$started_pid/children" | awk '{print $1}')
    kill -TERM "$server"
    for ((i = 0; i < 100; i++)); do kill -0 "$server" 2>/dev/null || break; sleep 0.1; done
  fi
  stop "$started_pid"
}

run 0
run "$N"
if [ "$MODE" = callgrind ]; then
  a=$(awk '/^totals:/ {print $2}' "$work/0.out")
  b=$(awk '/^totals:/ {print $2}' "$work/$N.out")
  echo "instructions per new tunnel: $(( (b - a) / N )) (totals $a with none, $b with $N)"
else
  # strace -c: calls per system call in both runs, and their difference per tunnel.
  python3 - "$work/0.out" "$work/$N.out" "$N" <<'PY'
import sys
def calls(path):
    out = {}
    for line in open(path):
        f = line.split()
        if len(f) >= 5 and f[0][0].isdigit() and f[-1] != "total":
            out[f[-1]] = int(f[3])
    return out
a, b, n = calls(sys.argv[1]), calls(sys.argv[2]), int(sys.argv[3])
total = sum(b.values()) - sum(a.values())
print(f"system calls per new tunnel: {total / n:.2f}")
for name in sorted(b, key=lambda k: -(b[k] - a.get(k, 0))):
    d = b[name] - a.get(name, 0)
    if d:
        print(f"  {name}: {d / n:.2f}")
PY
fi
if [ -n "${OUT:-}" ]; then mkdir -p "$OUT" && cp "$work"/*.out "$OUT"/; fi
