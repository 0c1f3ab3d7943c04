#!/usr/bin/env bash
# Users benchmark: the server CPU a new tunnel costs when the server has to
# find its user among N keys ([user NAME] sections), against the single
# top-level key measured in the same run.
#   typical: every tunnel from 127.0.0.1, with the key of the last user: the
#            first one tries every key, the rest find it remembered for the source;
#   worst:   every tunnel from an address of its own (127.4.x.y), with the key
#            of the last user: every key is tried, one derivation each;
#   junk:    bench/flood.sh's junk TCP streams and init-shaped datagrams (two
#            flooders of each, for RUN_S seconds) against the single key and
#            against 256 users: the server's CPU and what the budgets let in.
# The CPU is the server's own on-CPU time (every thread's schedstat, in ns),
# divided by the tunnels opened. Everything runs on 127.0.0.0/8, and every
# process started here is ended by its PID.
#
# Usage: bench/users.sh          (about 3 minutes)
# Knobs: USERS (1,16,256), PINGS tunnels per typical run (2000), WORST_PINGS
#        per worst run (its count is divided by the number of keys, at least
#        100), RUN_S junk seconds (5), TABLE (build/bench/users-table.md).
set -euo pipefail
cd "$(dirname "$0")/.."
USERS=${USERS:-1,16,256}
PINGS=${PINGS:-2000}
WORST_PINGS=${WORST_PINGS:-20000}
RUN_S=${RUN_S:-5}
TABLE=${TABLE:-build/bench/users-table.md}

bash scripts/deps.sh >&2
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server loadgen >&2
LOADGEN=build/bench/bench/loadgen
SERVER_BIN=${SERVER_BIN:-build/bench/velnor-server}
source scripts/processes.sh

key_of() { echo "bench-user-key-$1-0123456789"; }
server=
port=

# start_server N: N = 0 is the single top-level key; otherwise N user sections.
start_server() {
  port=$(free_port)
  {
    echo "[velnor-server]"
    echo "listen = 127.0.0.1:$port"
    if [ "$1" = 0 ]; then echo "psk = $(key_of 0)"; fi
    for i in $(seq 1 "$1"); do
      printf '[user u%d]\npsk = %s\n' "$i" "$(key_of "$i")"
    done
  } >"$work/server.conf"
  chmod 600 "$work/server.conf"
  "$SERVER_BIN" -c "$work/server.conf" 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  for _ in $(seq 100); do
    grep -q 'Start velnor quic proxy' "$work/server.log" && return 0
    sleep 0.1
  done
  echo "the server did not start" >&2
  cat "$work/server.log" >&2
  exit 1
}

stop_server() {
  stop "$server"
  pids=()
}

cpu_ns() { cat /proc/"$server"/task/*/schedstat | awk '{t += $1} END {printf "%.0f\n", t}'; }

# per_tunnel_us N COUNT [SOURCES]: server microseconds per ping tunnel.
per_tunnel_us() {
  local key
  key=$(key_of "$1")
  local c0 c1
  c0=$(cpu_ns)
  "$LOADGEN" pings "$port" "$key" "$2" "${3:-0}" >"$work/pings" || { cat "$work/pings" >&2; exit 1; }
  c1=$(cpu_ns)
  python3 -c "print(f'{($c1 - $c0) / 1000 / $2:.1f}')"
}

# junk N: server CPU (% of a core) and junk sent per second over RUN_S seconds.
junk() {
  local key
  key=$(key_of "$1")
  rm -f "$work"/flood*
  local c0 c1 t0 t1
  c0=$(cpu_ns)
  t0=$(date +%s.%N)
  local flooders=()
  for i in 1 2; do
    "$LOADGEN" tcpjunk "$port" "$key" "$RUN_S" 2 0 >"$work/floodt$i" & flooders+=($!); pids+=($!)
    "$LOADGEN" udpjunk "$port" "$key" "$RUN_S" 16 17 60 >"$work/floodu$i" & flooders+=($!); pids+=($!)
  done
  for p in "${flooders[@]}"; do wait "$p" || true; done
  pids=("$server")
  c1=$(cpu_ns)
  t1=$(date +%s.%N)
  local tcp udp
  tcp=$(cat "$work"/floodt* | sed -n 's/.*per_s=\([0-9.]*\).*/\1/p' | awk '{s += $1} END {printf "%.0f", s}')
  udp=$(cat "$work"/floodu* | sed -n 's/.*per_s=\([0-9.]*\).*/\1/p' | awk '{s += $1} END {printf "%.0f", s}')
  python3 -c "print(f'{($c1 - $c0) / 1e7 / ($t1 - $t0):.0f} | $tcp | $udp')"
}

rows=()
echo "== single key" >&2
start_server 0
base_typical=$(per_tunnel_us 0 "$PINGS")
base_worst=$(per_tunnel_us 0 "$PINGS" "$PINGS")
base_junk=$(junk 0)
stop_server
rows+=("| single key | 1 | $base_typical | 1.00 | $base_worst | 1.00 |")

junk_rows=("| single key | $base_junk |")
for n in ${USERS//,/ }; do
  echo "== $n users" >&2
  start_server "$n"
  typical=$(per_tunnel_us "$n" "$PINGS")
  worst_count=$((WORST_PINGS / n))
  [ "$worst_count" -lt 100 ] && worst_count=100
  worst=$(per_tunnel_us "$n" "$worst_count" "$worst_count")
  rows+=("| $n users | $n | $typical | $(python3 -c "print(f'{$typical / $base_typical:.2f}')") | $worst | $(python3 -c "print(f'{$worst / $base_worst:.2f}')") |")
  if [ "$n" = 256 ]; then junk_rows+=("| 256 users | $(junk "$n") |"); fi
  stop_server
done

mkdir -p "$(dirname "$TABLE")"
{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC on $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end; $PINGS typical tunnels per row."
  echo
  echo "Server CPU per new tunnel (a ping), in microseconds, and its ratio to the single key of the same run:"
  echo
  echo "| server | keys | typical µs | typical ratio | worst µs | worst ratio |"
  echo "|---|---:|---:|---:|---:|---:|"
  printf '%s\n' "${rows[@]}"
  echo
  echo "Junk for $RUN_S s (two flooders of TCP junk from 127.0.2.1 and two of init-shaped datagrams from 16 sources each):"
  echo
  echo "| server | server CPU (% of a core) | junk TCP streams/s sent | junk datagrams/s sent |"
  echo "|---|---:|---:|---:|"
  printf '%s\n' "${junk_rows[@]}"
} | tee "$TABLE"
