#!/usr/bin/env bash
# Source budgets against two tricks, each run against every server binary
# given, all on 127.0.0.0/8:
#  forged: junk init-shaped datagrams (80 random bytes, bit 0x40 of the first
#    clear, so each costs a key derivation) carry the address of a client
#    (127.0.0.1, as anyone can forge it) at RATE per second for RUN_S seconds,
#    while that client opens a new tunnel and pings every 20 ms (bench/loadgen
#    ping); pings ok and failed. A datagram budget of its own leaves the
#    client's tunnels alone.
#  workers: a server with `workers = 2`, `auth-failure-rate = 1` and
#    `auth-failure-burst = BURST`; JUNK connections from 127.0.2.1, one after
#    another, each sending 60 random bytes, waiting up to 0.1 s for the
#    server to close it, then reset; how many the server admitted (its "New
#    connection from: 127.0.2.1" lines at INFO, each a key derivation). One budget for the process admits about BURST (plus what
#    it earns back meanwhile, 1 a second); one per worker up to twice that.
# Every process started here is ended by its PID; every step is bounded.
#
# Usage: bench/guard.sh [SERVER_BIN ...]   (default build/bench/velnor-server; about 30 s per binary)
# Knobs: RUN_S (5), RATE (200), JUNK (150), BURST (32), ROUNDS (1: each binary
#        once per round, in turn), TABLE (build/bench/guard-table.md).
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_S=${RUN_S:-5}
RATE=${RATE:-200}
JUNK=${JUNK:-150}
BURST=${BURST:-32}
ROUNDS=${ROUNDS:-1}
TABLE=${TABLE:-build/bench/guard-table.md}
PSK=guard-bench-key

bash scripts/deps.sh >&2
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server loadgen >&2
LOADGEN=build/bench/bench/loadgen
bins=("$@")
[ ${#bins[@]} -eq 0 ] && bins=(build/bench/velnor-server)
source scripts/processes.sh

start_server() { # BIN extra-config-lines
  port=$(free_port)
  printf '[velnor-server]\nlisten = 127.0.0.1:%s\npsk = %s\n%b\n' "$port" "$PSK" "$2" >"$work/server.conf"
  "$1" -c "$work/server.conf" -l info 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  wait_for "$work/server.log" 'Start velnor quic proxy' 200
}

forget() { # drops an ended, reaped PID from the cleanup list
  local keep=() p
  for p in "${pids[@]}"; do [ "$p" = "$1" ] || keep+=("$p"); done
  pids=("${keep[@]}")
}

rows=()
for round in $(seq "$ROUNDS"); do
  for bin in "${bins[@]}"; do
    echo "== round $round: $bin" >&2
    start_server "$bin" ""
    python3 - "$port" "$RATE" "$((RUN_S + 2))" <<'PY' &
import os, socket, sys, time
port, rate, seconds = int(sys.argv[1]), int(sys.argv[2]), float(sys.argv[3])
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.bind(("127.0.0.1", 0))
start = time.monotonic()
sent = 0
while time.monotonic() - start < seconds and sent < rate * seconds:
    d = bytearray(os.urandom(80))
    d[0] &= 0xbf
    s.sendto(bytes(d), ("127.0.0.1", port))
    sent += 1
    time.sleep(max(0.0, start + sent / rate - time.monotonic()))
PY
    junk=$!
    pids+=("$junk")
    sleep 1
    "$LOADGEN" ping "$port" "$PSK" "$RUN_S" 20 >"$work/ping" || true
    wait "$junk" || true
    forget "$junk"
    stop "$server"
    forged="$(sed -n 's/.*ok=\([0-9]*\) failed=\([0-9]*\).*/\1 ok, \2 failed/p' "$work/ping")"

    start_server "$bin" "workers = 2\nauth-failure-rate = 1\nauth-failure-burst = $BURST"
    python3 - "$port" "$JUNK" <<'PY'
import os, socket, struct, sys, time
port, count = int(sys.argv[1]), int(sys.argv[2])
deadline = time.monotonic() + 60
for _ in range(count):
    if time.monotonic() > deadline:
        break
    c = socket.socket()
    c.bind(("127.0.2.1", 0))
    c.settimeout(2)
    try:
        c.connect(("127.0.0.1", port))
        c.sendall(os.urandom(60))
        # Until the server has judged it (an admitted one is closed once the
        # junk fails to decrypt): a reset that came first would hide it.
        c.settimeout(0.1)
        c.recv(1)
    except OSError:
        pass
    c.setsockopt(socket.SOL_SOCKET, socket.SO_LINGER, struct.pack("ii", 1, 0))
    c.close()
PY
    sleep 1
    admitted=$(grep -c 'New connection from: 127.0.2.1' "$work/server.log" || true)
    stop "$server"
    rows+=("| $round | $bin | $forged | $admitted of $JUNK |")
  done
done

{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end."
  echo
  echo "| round | server | pings from 127.0.0.1 while $RATE junk datagrams/s carry its address | junk connections admitted, workers = 2, burst $BURST |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$TABLE"
