#!/usr/bin/env bash
# What counting costs: velnor with metrics off against velnor with metrics on
# (server and client), the same binaries side by side on loopback, in front
# of the same nginx and iperf3. Rows: bulk upload and download (one iperf3
# TCP stream) and requests with a new tunnel each (wrk, Connection: close,
# 1 KiB). Rounds alternate off, on, off, on, ...; the table gives medians and
# the on/off ratio. A scrape at the end shows that the "on" side counted.
#
# Usage: bench/metrics_overhead.sh
# Environment: ROUNDS (5), RUN_S seconds per run (3), VELNOR_BIN_DIR (default
# build/release, built here when missing).
# Everything listens on 127.0.0.1; every process started here is ended by its
# PID when the script exits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

ROUNDS=${ROUNDS:-5}
RUN_S=${RUN_S:-3}
PSK=bench-psk-$RANDOM$RANDOM
HOST=127.0.0.1

log() { printf '[metrics-bench %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

bash scripts/deps.sh nginx-light wrk iperf3 python3 iproute2
bin_dir=${VELNOR_BIN_DIR:-$root/build/release}
if [ ! -x "$bin_dir/velnor-server" ] || [ ! -x "$bin_dir/velnor-client" ]; then
  cmake -S . -B "$bin_dir" -G Ninja -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$bin_dir" --target velnor-server velnor-client >&2
fi

VN_WORK_NAME=velnor-metrics-bench
source scripts/processes.sh
source bench/nginx.sh
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

# --- the servers behind the tunnels -------------------------------------------
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
start_nginx "$work/www"
iperf_port=$(free_port)
start iperf3 iperf3 -s -B "$HOST" -p "$iperf_port"
wait_listen "$iperf_port" tcp "$started_pid"

# --- velnor twice: metrics off and on -------------------------------------------
declare -A http_port bulk_port metrics_port
for side in off on; do
  mkdir -p "$work/$side"
  sp=$(free_port)
  http_port[$side]=$(free_port)
  bulk_port[$side]=$(free_port)
  server_extra="" client_extra=""
  if [ "$side" = on ]; then
    metrics_port[server]=$(free_port)
    metrics_port[client]=$(free_port)
    server_extra="metrics = $HOST:${metrics_port[server]}"
    client_extra="metrics = $HOST:${metrics_port[client]}"
  fi
  printf '[velnor-server]\nlisten = %s:%s\npsk = %s\n%s\n' "$HOST" "$sp" "$PSK" "$server_extra" >"$work/$side/server.conf"
  start "$side-server" "$bin_dir/velnor-server" -c "$work/$side/server.conf"
  wait_listen "$sp" tcp "$started_pid"
  cat >"$work/$side/client.conf" <<EOF
[velnor-client]
server = $HOST:$sp
psk = $PSK
reuse = off
tunnel = $HOST:${http_port[$side]}=$HOST:$nginx_port
tunnel = $HOST:${bulk_port[$side]}=$HOST:$iperf_port
$client_extra
EOF
  start "$side-client" "$bin_dir/velnor-client" -c "$work/$side/client.conf"
  wait_listen "${bulk_port[$side]}" tcp "$started_pid"
done
log "servers up; $ROUNDS rounds of $RUN_S s per row"

# --- measurements ---------------------------------------------------------------
declare -A samples
add() { samples[$1]="${samples[$1]:-} $2"; }

iperf_rate() { # SIDE up|down -> Mbit/s received
  local out=$work/iperf.json flags=()
  [ "$2" = down ] && flags=(-R)
  if ! timeout $((RUN_S + 20)) iperf3 -c "$HOST" -p "${bulk_port[$1]}" -t "$RUN_S" "${flags[@]}" -J >"$out" 2>&1; then
    log "iperf3 through $1 failed"
    echo nan
    return
  fi
  json "$out" "round(d['end']['sum_received']['bits_per_second'] / 1e6, 1)"
}
wrk_rate() { # SIDE -> requests/s, each on a new tunnel
  local out=$work/wrk.txt
  if ! timeout $((RUN_S + 20)) wrk -t 2 -c 16 -d "${RUN_S}s" --timeout 5s -H "Connection: close" \
    "http://$HOST:${http_port[$1]}/1k" >"$out" 2>&1; then
    log "wrk through $1 failed"
    echo nan
    return
  fi
  grep -qE 'Socket errors|Non-2xx' "$out" && log "wrk through $1: $(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ')"
  awk '/^Requests\/sec:/ {print $2}' "$out"
}

for ((r = 1; r <= ROUNDS; r++)); do
  for side in off on; do
    add "upload.$side" "$(iperf_rate "$side" up)"
    add "download.$side" "$(iperf_rate "$side" down)"
    add "newtunnel.$side" "$(wrk_rate "$side")"
  done
  log "round $r: upload ${samples[upload.off]##* }/${samples[upload.on]##* } Mbit/s," \
    "download ${samples[download.off]##* }/${samples[download.on]##* } Mbit/s," \
    "new tunnels ${samples[newtunnel.off]##* }/${samples[newtunnel.on]##* } req/s (off/on)"
done

median() { python3 -c "import statistics,sys; v=[float(x) for x in sys.argv[1:] if x!='nan']; print(round(statistics.median(v),1) if v else 'nan')" $1; }
spread() { python3 -c "import sys; v=[float(x) for x in sys.argv[1:] if x!='nan']; print(f'{min(v):g}–{max(v):g}' if v else 'nan')" $1; }
printf '\n| row | metrics off (median, range) | metrics on (median, range) | on/off |\n|---|---|---|---|\n'
for row in upload:Mbit/s download:Mbit/s newtunnel:req/s; do
  key=${row%%:*} unit=${row##*:}
  off=$(median "${samples[$key.off]}") on=$(median "${samples[$key.on]}")
  ratio=$(python3 -c "print(round($on / $off, 3) if '$off' != 'nan' and float('$off') > 0 else 'nan')")
  printf '| %s (%s) | %s (%s) | %s (%s) | %s |\n' "$key" "$unit" "$off" "$(spread "${samples[$key.off]}")" \
    "$on" "$(spread "${samples[$key.on]}")" "$ratio"
done
echo
echo "Server counters after the runs (metrics on):"
curl -s "http://$HOST:${metrics_port[server]}/metrics" |
  grep -E '^velnor_(tunnels_accepted_total|relayed_bytes_total|tunnels_ended_total\{cause="(client_end|destination_end)"\})'
curl -s "http://$HOST:${metrics_port[client]}/metrics" | grep -E '^velnor_client_(tunnels_opened_total|bytes_total)'
