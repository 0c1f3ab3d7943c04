#!/usr/bin/env bash
# Scaling benchmark on loopback: velnor-server with `workers = 1` against
# `workers = 2` (or WORKERS), in alternating rounds in one run, each round on a
# fresh server. Figures per round:
#   - new tunnels per second, ping and connect requests (bench/scale_load.cpp:
#     streams prepared before the timed part, so the load is cheap),
#   - bulk download with 4 streams (scale_load bulk: the server encrypts, the
#     load only counts bytes),
#   - bulk upload with 4 parallel iperf3 streams through one velnor-client,
#   - the server's CPU time per tunnel and per byte (user + system, all threads),
#   - bulk upload with 4 parallel iperf3 streams through one velnor-client with
#     `workers = 1` against `workers = 2` (CLIENT_WORKERS), the server running
#     WORKERS workers, and the client's CPU time per byte.
# Prints a table of medians with the ratios, and the replay filter's lock hold
# time from bench/salt_filter_bench.cpp.
#
# Usage: bench/scale.sh
# Environment (all optional):
#   ROUNDS=3         rounds per worker count
#   RUN_S=3          seconds of each timed run
#   TUNNELS=60000    prepared streams per tunnel run (the run ends early when used up)
#   CONCURRENCY=64   connections the tunnel load keeps in flight
#   WORKERS=2        the worker count compared with 1
#   CLIENT_WORKERS=2 the client's worker count compared with 1
#   PARTS=server,client  which comparisons to run (server: the server's
#                    workers, every row but the client's; client: the client's)
#   TABLE=path       where to write the Markdown table (default build/bench/scale-table.md)
# Everything listens on 127.0.0.1; every process started here is ended by its
# PID when the script exits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

ROUNDS=${ROUNDS:-3}
RUN_S=${RUN_S:-3}
TUNNELS=${TUNNELS:-60000}
CONCURRENCY=${CONCURRENCY:-64}
WORKERS=${WORKERS:-2}
CLIENT_WORKERS=${CLIENT_WORKERS:-2}
PARTS=${PARTS:-server,client}
TABLE=${TABLE:-$root/build/bench/scale-table.md}
PSK=bench-psk-$RANDOM$RANDOM
HOST=127.0.0.1

log() { printf '[scale %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

bash scripts/deps.sh iperf3 python3 procps iproute2
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server velnor-client scale_load salt_filter_bench >&2
bin=$root/build/bench
load=$bin/bench/scale_load
ulimit -n "$(ulimit -Hn)"

VN_WORK_NAME=velnor-scale
source scripts/processes.sh

# CPU time of a process so far (all threads), in clock ticks.
cpu_ticks() { awk '{print $14 + $15}' "/proc/$1/stat"; }
clk_tck=$(getconf CLK_TCK)

iperf_port=$(free_port)
start iperf3 iperf3 -s -B "$HOST" -p "$iperf_port"
wait_listen "$iperf_port" tcp "$started_pid"

samples=$work/samples.txt
: >"$samples"
add() { echo "$1 $2" >>"$samples"; }

server_pid=
server_port=
client_pid=
fwd_port=

# start_system W [CW]: a server of W workers and a client of CW (default 1).
start_system() {
  local w=$1 cw=${2:-1}
  server_port=$(free_port)
  cat >"$work/server.conf" <<EOF
[velnor-server]
listen = $HOST:$server_port
psk = $PSK
workers = $w
EOF
  start "server-$w" "$bin/velnor-server" -c "$work/server.conf"
  server_pid=$started_pid
  wait_listen "$server_port" tcp "$server_pid"
  wait_listen "$server_port" udp "$server_pid"
  fwd_port=$(free_port)
  cat >"$work/client.conf" <<EOF
[velnor-client]
server = $HOST:$server_port
psk = $PSK
tunnel = $HOST:$fwd_port=$HOST:$iperf_port
workers = $cw
EOF
  start "client-$w" "$bin/velnor-client" -c "$work/client.conf"
  client_pid=$started_pid
  wait_listen "$fwd_port" tcp "$client_pid"
}

# field NAME LINE: the value after NAME in a "name value name value" line.
field() { awk -v k="$1" '{for (i = 1; i < NF; i++) if ($i == k) print $(i + 1)}' <<<"$2"; }

# tunnels KIND W: tunnels/s, and server CPU microseconds per tunnel.
tunnels() {
  local kind=$1 w=$2 out c0 c1 n
  c0=$(cpu_ticks "$server_pid")
  if ! out=$(timeout $((RUN_S + 120)) "$load" tunnels "$HOST" "$server_port" "$PSK" "$kind" "$TUNNELS" "$RUN_S" \
    "$CONCURRENCY" 2>>"$work/load.log"); then
    log "tunnel load ($kind, workers=$w) failed: $(tail -3 "$work/load.log")"
    return
  fi
  c1=$(cpu_ticks "$server_pid")
  add "$kind.$w" "$(field rate "$out")"
  n=$(field tunnels "$out")
  ((n > 0)) && add "${kind}_cpu.$w" "$(python3 -c "print(($c1 - $c0) * 1e6 / $clk_tck / $n)")"
  log "$kind workers=$w: $out"
}

# bulk_download W: bytes/s of 4 prepared download streams, and server CPU ns per byte.
bulk_download() {
  local w=$1 out c0 c1
  c0=$(cpu_ticks "$server_pid")
  if ! out=$(timeout $((RUN_S + 30)) "$load" bulk "$HOST" "$server_port" "$PSK" 4 "$RUN_S" 2>>"$work/load.log"); then
    log "bulk load (workers=$w) failed: $(tail -3 "$work/load.log")"
    return
  fi
  c1=$(cpu_ticks "$server_pid")
  local bytes
  bytes=$(field bytes "$out")
  add "down.$w" "$(python3 -c "print($(field rate "$out") * 8 / 1e6)")"
  ((bytes > 0)) && add "down_cpu.$w" "$(python3 -c "print(($c1 - $c0) * 1e9 / $clk_tck / $bytes)")"
  log "bulk download workers=$w: $out"
}

# iperf_up W: Mbit/s of 4 parallel iperf3 streams through the client's forward.
iperf_up() {
  local w=$1 out=$work/iperf.json s0 c0 t0
  s0=$(cpu_ticks "$server_pid")
  c0=$(cpu_ticks "$client_pid")
  t0=$(date +%s.%N)
  if ! timeout $((RUN_S + 30)) iperf3 -c "$HOST" -p "$fwd_port" -P 4 -t "$RUN_S" -J >"$out" 2>&1; then
    log "iperf3 (workers=$w) failed: $(head -c 300 "$out")"
    return
  fi
  local mbit
  mbit=$(python3 -c "import json; d = json.load(open('$out')); print(d['end']['sum_received']['bits_per_second'] / 1e6)")
  add "iperf.$w" "$mbit"
  # Both ends of the tunnel do the same AEAD work per byte, so the one-thread
  # client's share of a core shows whether the server was the limit.
  local secs
  secs=$(python3 -c "import time; print(time.time() - $t0)")
  add "iperf_server_cpu.$w" "$(python3 -c "print(($(cpu_ticks "$server_pid") - $s0) * 100 / $clk_tck / $secs)")"
  add "iperf_client_cpu.$w" "$(python3 -c "print(($(cpu_ticks "$client_pid") - $c0) * 100 / $clk_tck / $secs)")"
  log "iperf3 -P 4 workers=$w: $mbit Mbit/s"
}

# thread_ticks PID: "TID TICKS" for every thread of a process.
thread_ticks() {
  local t
  for t in /proc/"$1"/task/*; do
    awk -v tid="${t##*/}" '{print tid, $14 + $15}' "$t/stat" 2>/dev/null || true
  done
}

# client_bulk CW: Mbit/s of 4 parallel iperf3 streams through a client of CW
# workers, its CPU as a share of a core and per byte carried, and the busiest
# thread's share of that CPU (how well the work spread over the workers).
client_bulk() {
  local cw=$1 out=$work/iperf-client.json c0 t0
  thread_ticks "$client_pid" >"$work/threads0"
  c0=$(cpu_ticks "$client_pid")
  t0=$(date +%s.%N)
  if ! timeout $((RUN_S + 30)) iperf3 -c "$HOST" -p "$fwd_port" -P 4 -t "$RUN_S" -J >"$out" 2>&1; then
    log "iperf3 (client workers=$cw) failed: $(head -c 300 "$out")"
    return
  fi
  local c1 mbit bytes secs
  c1=$(cpu_ticks "$client_pid")
  thread_ticks "$client_pid" >"$work/threads1"
  mbit=$(python3 -c "import json; d = json.load(open('$out')); print(d['end']['sum_received']['bits_per_second'] / 1e6)")
  bytes=$(python3 -c "import json; d = json.load(open('$out')); print(int(d['end']['sum_sent']['bytes']))")
  secs=$(python3 -c "import time; print(time.time() - $t0)")
  add "cbulk.$cw" "$mbit"
  add "cbulk_cpu.$cw" "$(python3 -c "print(($c1 - $c0) * 100 / $clk_tck / $secs)")"
  ((bytes > 0)) && add "cbulk_ns.$cw" "$(python3 -c "print(($c1 - $c0) * 1e9 / $clk_tck / $bytes)")"
  add "cbulk_busiest.$cw" "$(python3 - "$work/threads0" "$work/threads1" <<'PY'
import sys
before = dict(line.split() for line in open(sys.argv[1]))
spent = [int(t) - int(before.get(tid, 0)) for tid, t in (line.split() for line in open(sys.argv[2]))]
print(100 * max(spent) / sum(spent) if sum(spent) > 0 else float("nan"))
PY
)"
  log "iperf3 -P 4 client workers=$cw: $mbit Mbit/s"
}

log "workers 1 against $WORKERS (client: 1 against $CLIENT_WORKERS), parts $PARTS, $ROUNDS rounds, $RUN_S s runs, load average $(cut -d' ' -f1 /proc/loadavg)"
for ((r = 1; r <= ROUNDS; r++)); do
  # Alternate which worker count goes first, so drift in the machine's other
  # load does not favour one side.
  order=(1 "$WORKERS")
  ((r % 2 == 0)) && order=("$WORKERS" 1)
  if [[ ,$PARTS, == *,server,* ]]; then
    for w in "${order[@]}"; do
      start_system "$w"
      tunnels ping "$w"
      tunnels connect "$w"
      bulk_download "$w"
      iperf_up "$w"
      stop "$client_pid"
      stop "$server_pid"
    done
  fi
  if [[ ,$PARTS, == *,client,* ]]; then
    corder=(1 "$CLIENT_WORKERS")
    ((r % 2 == 0)) && corder=("$CLIENT_WORKERS" 1)
    for cw in "${corder[@]}"; do
      start_system "$WORKERS" "$cw"
      client_bulk "$cw"
      stop "$client_pid"
      stop "$server_pid"
    done
  fi
done

# One filter per benchmark: the CSV header differs when a benchmark has counters.
hold=
if [[ ,$PARTS, == *,server,* ]]; then
  hold=$(for f in CheckAdd RotationClear; do
    "$bin/bench/salt_filter_bench" --benchmark_format=csv --benchmark_filter="$f" 2>/dev/null | tr -d '"' || true
  done)
fi

mkdir -p "$(dirname "$TABLE")"
python3 - "$samples" "$WORKERS" "$ROUNDS" "$RUN_S" "$(nproc)" "$(cut -d' ' -f1 /proc/loadavg)" "$hold" \
  "$CLIENT_WORKERS" >"$TABLE" <<'EOF'
import statistics, sys, time
samples, w, rounds, run_s, cpus, load, hold, cw = sys.argv[1:9]
data = {}
for line in open(samples):
    key, value = line.split()
    data.setdefault(key, []).append(float(value))
def med(key):
    v = data.get(key)
    return statistics.median(v) if v else float("nan")
def span(key):
    v = data.get(key)
    return f"{min(v):,.0f}–{max(v):,.0f}" if v else "none"
rows = [
    ("new tunnels, ping (scale_load)", "tunnels/s", "ping", "{:,.0f}", "≥ 1.5"),
    ("new tunnels, connect to a local destination (scale_load)", "tunnels/s", "connect", "{:,.0f}", "≥ 1.5"),
    ("bulk download, 4 streams, prepared load (scale_load bulk)", "Mbit/s", "down", "{:,.0f}", "≥ 1.4"),
    ("bulk upload, 4 parallel iperf3 streams through velnor-client", "Mbit/s", "iperf", "{:,.0f}", "≥ 1.4"),
    ("server CPU per ping tunnel", "µs", "ping_cpu", "{:,.1f}", ""),
    ("server CPU per connect tunnel", "µs", "connect_cpu", "{:,.1f}", ""),
    ("server CPU per byte, bulk download", "ns", "down_cpu", "{:,.3f}", ""),
    ("server CPU during the iperf3 run", "% of a core", "iperf_server_cpu", "{:,.0f}", ""),
    ("velnor-client CPU during the iperf3 run (one thread)", "% of a core", "iperf_client_cpu", "{:,.0f}", ""),
]
print(f"Run of {time.strftime('%Y-%m-%d %H:%M UTC', time.gmtime())} on {cpus} CPUs (load average {load} at the start): "
      f"{rounds} alternating rounds per worker count, {run_s} s per timed run; medians.")
print()
def table(header, rows, b):
    print(header)
    print("|---|---|---:|---:|---:|---|---|")
    for name, unit, key, fmt, target in rows:
        a_value, b_value = med(f"{key}.1"), med(f"{key}.{b}")
        ratio = b_value / a_value if a_value == a_value and b_value == b_value and a_value > 0 else float("nan")
        met = ""
        if target:
            met = "yes" if ratio >= float(target.split()[1]) else "NO"
        print(f"| {name} | {unit} | {fmt.format(a_value)} | {fmt.format(b_value)} | {ratio:.2f} | {target} | {met} |")
if "ping.1" in data or f"ping.{w}" in data:
    table(f"| figure | unit | workers = 1 | workers = {w} | ratio | target | met |", rows, w)
client_rows = [
    ("bulk through one client, 4 iperf3 streams", "Mbit/s", "cbulk", "{:,.0f}", "≥ 1.5"),
    ("velnor-client CPU during that run", "% of a core", "cbulk_cpu", "{:,.0f}", ""),
    ("velnor-client CPU per byte carried", "ns", "cbulk_ns", "{:,.3f}", ""),
    ("busiest client thread's share of the client's CPU", "%", "cbulk_busiest", "{:,.0f}", ""),
]
if "cbulk.1" in data or f"cbulk.{cw}" in data:
    print()
    print(f"The client's workers, the server with workers = {w}: bulk per round with client workers = 1 "
          f"{span('cbulk.1')} Mbit/s, with {cw} {span(f'cbulk.{cw}')} Mbit/s.")
    print()
    table(f"| figure | unit | client workers = 1 | client workers = {cw} | ratio | target | met |", client_rows, cw)
print()
for line in hold.splitlines():
    parts = line.split(",")
    if parts and parts[0].startswith("BM_"):
        print(f"Replay filter lock, {parts[0]}: {float(parts[2]):,.1f} {parts[4]} real, "
              f"{float(parts[3]):,.1f} {parts[4]} CPU per call")
EOF
cat "$TABLE"
log "table written to $TABLE"
