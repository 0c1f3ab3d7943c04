#!/usr/bin/env bash
# Flood benchmark: what a legitimate client sees while others throw junk at
# the server. For each load (none, junk UDP init-shaped datagrams from one and
# from many 127.x sources, junk TCP streams, silent TCP connections) two
# flooding processes run while bench/loadgen measures, one after another:
# new-tunnel pings every 20 ms (p50/p99), one bulk tunnel's throughput, and
# one QUIC flow's delivered packets. Everything runs on 127.0.0.0/8 and every
# process started here is ended by its PID.
#
# Usage: bench/flood.sh             (about 2 minutes)
# Knobs: RUN_S seconds per measurement (5), LOADS (none,udp1,udpmany,tcpjunk,silent),
#        SERVER_BIN another server binary to measure (e.g. an older build),
#        SERVER_ARGS extra lines for the server's configuration file (e.g. to
#        change a protection setting), TABLE output file (build/bench/flood-table.md),
#        FLOOD_NICE the flooders' nice value (e.g. 19; default: the same priority as the server).
set -euo pipefail
cd "$(dirname "$0")/.."
RUN_S=${RUN_S:-5}
LOADS=${LOADS:-none,udp1,udpmany,tcpjunk,silent}
TABLE=${TABLE:-build/bench/flood-table.md}
PSK=flood-bench-key

bash scripts/deps.sh >&2
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server loadgen >&2
LOADGEN=build/bench/bench/loadgen
source scripts/processes.sh

port=$(free_port)
{
  echo "[velnor-server]"
  echo "listen = 127.0.0.1:$port"
  echo "psk = $PSK"
  printf '%b\n' "${SERVER_ARGS:-}"
} >"$work/server.conf"
"${SERVER_BIN:-build/bench/velnor-server}" -c "$work/server.conf" 2>"$work/server.log" &
server=$!
pids+=("$server")
for _ in $(seq 100); do
  grep -q 'Start velnor quic proxy' "$work/server.log" && break
  sleep 0.1
done

cpu_ticks() { awk '{print $14 + $15}' "/proc/$server/stat"; }
# Busy and total ticks of the whole machine (every core): with the flooders on
# the same two cores, whether the cores or the server were the limit.
machine_ticks() { awk '/^cpu / {t = 0; for (i = 2; i <= 9; i++) t += $i; print t - $5 - $6, t}' /proc/stat; }
overflows() { nstat -az TcpExtListenOverflows 2>/dev/null | awk '/TcpExtListenOverflows/ {print $2}'; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | head -n1; }

flood_s=$((3 * RUN_S + 3))
# FLOOD_NICE=19 runs the flooders at the lowest priority: attackers are other
# machines, and their own CPU is not the server's to share. The kernel's work
# for what they send still lands on these cores.
nice=""
[ -n "${FLOOD_NICE:-}" ] && nice="nice -n $FLOOD_NICE"
start_flood() {
  case "$1" in
    none) ;;
    udp1) for i in 1 2; do $nice "$LOADGEN" udpjunk "$port" "$PSK" "$flood_s" 1 17 60 >"$work/flood$i" & pids+=($!); done ;;
    udpmany) for i in 1 2; do $nice "$LOADGEN" udpjunk "$port" "$PSK" "$flood_s" 16 17 60 >"$work/flood$i" & pids+=($!); done ;;
    tcpjunk) for i in 1 2; do $nice "$LOADGEN" tcpjunk "$port" "$PSK" "$flood_s" 2 60 >"$work/flood$i" & pids+=($!); done ;;
    silent) for i in 1 2; do $nice "$LOADGEN" silent "$port" "$PSK" "$flood_s" 1000 1 >"$work/flood$i" & pids+=($!); done ;;
    *) echo "unknown load $1" >&2; exit 2 ;;
  esac
}

rows=()
for load in ${LOADS//,/ }; do
  echo "== $load" >&2
  rm -f "$work"/flood*
  ticks0=$(cpu_ticks); over0=$(overflows); t0=$(date +%s.%N); read -r busy0 total0 < <(machine_ticks)
  start_flood "$load"
  flooders=("${pids[@]:1}")
  sleep 1
  "$LOADGEN" ping "$port" "$PSK" "$RUN_S" 20 >"$work/ping"
  "$LOADGEN" bulk "$port" "$PSK" "$RUN_S" >"$work/bulk"
  "$LOADGEN" quic "$port" "$PSK" "$RUN_S" >"$work/quic"
  for p in "${flooders[@]}"; do wait "$p" || true; done
  pids=("$server")
  ticks1=$(cpu_ticks); over1=$(overflows); t1=$(date +%s.%N); read -r busy1 total1 < <(machine_ticks)
  cat "$work/ping" "$work/bulk" "$work/quic" >&2
  junk=0
  for f in "$work"/flood*; do
    [ -e "$f" ] || continue
    cat "$f" >&2
    if [ "$load" = silent ]; then v=$(field opened "$f"); else v=$(field per_s "$f"); fi
    junk=$(python3 -c "print(round($junk + ${v:-0}))")
  done
  cpu=$(python3 -c "print(round(($ticks1 - $ticks0) / $(getconf CLK_TCK) / ($t1 - $t0) * 100))")
  busy=$(python3 -c "print(round(($busy1 - $busy0) * 100 / max(1, $total1 - $total0)))")
  rows+=("| $load | $junk | $(field p50_ms "$work/ping") | $(field p99_ms "$work/ping") | $(field failed "$work/ping") | $(field mbit_s "$work/bulk") | $(field delivered_per_s "$work/quic") | $cpu % | $busy % | $(( ${over1:-0} - ${over0:-0} )) |")
done

{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end; $RUN_S s per measurement${nice:+; flooders under $nice}."
  echo
  echo "| load | junk sent/s (silent: connections opened) | ping p50 ms | ping p99 ms | pings failed | bulk Mbit/s | QUIC flow pkt/s delivered | server CPU (% of a core) | machine busy (% of all cores) | listen overflows |"
  echo "|---|---:|---:|---:|---:|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
} | tee "$TABLE"
if grep -q 'WARN' "$work/server.log"; then
  echo >&2
  echo "server WARN lines: $(grep -c WARN "$work/server.log"); the last:" >&2
  grep WARN "$work/server.log" | tail -n 3 >&2
fi
