#!/usr/bin/env bash
# End-to-end cost of the encrypted tunnel on loopback: the same traffic once
# through velnor (velnor-client port forward -> velnor-server -> destination)
# and once straight to the destination, with no proxy in between. The
# destinations are one nginx, one iperf3 server and udp_flood's sink. Every
# figure is measured in alternating rounds (velnor first in odd rounds, direct
# first in even ones) and reported as medians with the velnor/direct ratio;
# figures without a direct counterpart (memory per idle tunnel, CPU
# efficiency against the raw AES-GCM rate) are velnor's alone. A third way,
# the plain relay (socat for TCP, plain_udp_relay for UDP; no encryption), is
# measured in the same rounds for the bulk and datagram figures: the least CPU
# a relay in user space pays, which with the raw AES-GCM cost of the same
# bytes is the floor for each velnor process.
#
# Usage: bench/e2e.sh
# Environment (all optional):
#   ROUNDS=3        rounds per figure
#   RUN_S=3         seconds of each timed run (iperf3, wrk)
#   TUNNELS=5000    idle tunnels for the memory figure
#   FIGURES=...     comma-separated subset of: bulk,http,close,keepalive,udp,memory
#   TABLE=path      where to write the Markdown table (default build/bench/e2e-table.md)
#   VELNOR_BIN_DIR  take velnor-server and velnor-client from there instead of
#                   building them (e.g. a build with debug symbols for profiling)
#   PROFILE=perf    sample the velnor server and client with perf during each
#                   velnor measurement, into build/bench/profile/
#   MEM_ROUNDS=1    fresh servers measured for the memory figure
# Everything listens on 127.0.0.1; every process started here is ended by its
# PID when the script exits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

ROUNDS=${ROUNDS:-3}
RUN_S=${RUN_S:-3}
TUNNELS=${TUNNELS:-5000}
FIGURES=${FIGURES:-bulk,http,close,keepalive,udp,memory}
TABLE=${TABLE:-$root/build/bench/e2e-table.md}
PSK=bench-psk-$RANDOM$RANDOM
HOST=127.0.0.1

log() { printf '[e2e %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
want() { [[ ",$FIGURES," == *",$1,"* ]]; }

# --- tools and build ---------------------------------------------------------
bash scripts/deps.sh nginx-light wrk iperf3 curl python3 procps iproute2 socat
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
targets=(crypto_bench udp_flood plain_udp_relay)
have_velnor=0
bin_dir=${VELNOR_BIN_DIR:-}
if [ -n "$bin_dir" ]; then
  have_velnor=1
elif [ -f src/app/server_main.cpp ] && [ -f src/client/client_main.cpp ]; then
  targets+=(velnor-server velnor-client)
  have_velnor=1
  bin_dir=$root/build/bench
fi
cmake --build build/bench --parallel 2 --target "${targets[@]}" >&2
server_bin=$bin_dir/velnor-server
client_bin=$bin_dir/velnor-client
[ "$have_velnor" = 1 ] || log "velnor-server or velnor-client is not in this tree: velnor rows stay empty"

# Tens of thousands of sockets for the memory figure.
ulimit -n "$(ulimit -Hn)"

# --- processes ----------------------------------------------------------------
VN_WORK_NAME=velnor-e2e
source scripts/processes.sh
source bench/nginx.sh

rss_kib() { awk '/^VmRSS:/ {print $2}' "/proc/$1/status"; }
# CPU time of a process so far, in clock ticks (user + system). Read by the
# shell itself: it runs around every measurement, where a program started
# for it would count as the load tool's CPU. (The names of the processes
# measured have no spaces, so the fields split plainly.)
cpu_ticks() {
  local f
  read -r -a f <"/proc/$1/stat"
  echo $((f[13] + f[14]))
}
clk_tck=$(getconf CLK_TCK)
# tree_ticks PID: CPU time of a process and of its children, live or ended,
# in clock ticks: socat serves each connection in a child of its own.
tree_ticks() {
  local f c t kids=()
  read -r -a f <"/proc/$1/stat"
  t=$((f[13] + f[14] + f[15] + f[16]))
  # The list has no final newline: read fills the array and still fails.
  read -r -a kids <"/proc/$1/task/$1/children" 2>/dev/null || true
  for c in "${kids[@]}"; do
    read -r -a f <"/proc/$c/stat" 2>/dev/null || continue
    t=$((t + f[13] + f[14] + f[15] + f[16]))
  done
  echo "$t"
}
# ticks_of ROLE PID: the relay role counts its children too.
ticks_of() {
  if [[ "$1" == relay* ]]; then tree_ticks "$2"; else cpu_ticks "$2"; fi
}

# json FILE EXPR: evaluates a Python expression over the JSON document `d`.
json() { python3 -c "import json,sys; d=json.load(open(sys.argv[1])); print($2)" "$1"; }

# --- the servers behind the tunnels ------------------------------------------
mkdir -p "$work/www"
head -c 1024 /dev/urandom >"$work/www/1k"
head -c $((100 * 1024 * 1024)) /dev/zero >"$work/www/100m"
start_nginx "$work/www"
iperf_port=$(free_port)
start iperf3 iperf3 -s -B "$HOST" -p "$iperf_port"
iperf_pid=$started_pid
wait_listen "$iperf_port" tcp "$iperf_pid"
# udp_flood binds this port itself for each run: the destination of its
# datagrams, through the tunnels and directly.
flood_sink=$(free_port)
log "nginx on $nginx_port, iperf3 on $iperf_port"

# --- the two ways to the destinations --------------------------------------------
# Ports the load tools aim at, per system: http (to nginx; through velnor a
# new tunnel per connection), iperf (iperf3 TCP, and UDP through the tunnel's
# UDP relay), quic (iperf3 TCP through a tunnel, UDP through the QUIC proxy;
# velnor only), reuse (to nginx with the client's tunnel pool; velnor only),
# flood and flood_quic (udp_flood's datagrams to its sink).
declare -A port pid_of

# The direct system is the destinations themselves: no process of its own.
port[direct.http]=$nginx_port
port[direct.iperf]=$iperf_port
port[direct.flood]=$flood_sink

# start_velnor NAME: velnor-server plus a client with every forward and a
# second client with the reuse pool; fills port[NAME.*] and pid_of[NAME.*].
start_velnor() {
  local n=$1 sp
  sp=$(free_port)
  mkdir -p "$work/$n"
  cat >"$work/$n/server.conf" <<EOF
[velnor-server]
listen = $HOST:$sp
psk = $PSK
EOF
  start "$n-server" "$server_bin" -c "$work/$n/server.conf"
  pid_of[$n.server]=$started_pid
  wait_listen "$sp" tcp "$started_pid"
  wait_listen "$sp" udp "$started_pid"
  port[$n.http]=$(free_port)
  port[$n.iperf]=$(free_port)
  port[$n.quic]=$(free_port)
  port[$n.reuse]=$(free_port)
  port[$n.flood]=$(free_port)
  port[$n.flood_quic]=$(free_port)
  cat >"$work/$n/client.conf" <<EOF
[velnor-client]
server = $HOST:$sp
psk = $PSK
reuse = off
tunnel = $HOST:${port[$n.http]}=$HOST:$nginx_port
tunnel = $HOST:${port[$n.iperf]}=$HOST:$iperf_port
udp-tunnel = $HOST:${port[$n.iperf]}=$HOST:$iperf_port
tunnel = $HOST:${port[$n.quic]}=$HOST:$iperf_port
quic-tunnel = $HOST:${port[$n.quic]}=$HOST:$iperf_port
udp-tunnel = $HOST:${port[$n.flood]}=$HOST:$flood_sink
quic-tunnel = $HOST:${port[$n.flood_quic]}=$HOST:$flood_sink
EOF
  cat >"$work/$n/client-reuse.conf" <<EOF
[velnor-client]
server = $HOST:$sp
psk = $PSK
reuse = on
pool-size = 64
tunnel = $HOST:${port[$n.reuse]}=$HOST:$nginx_port
EOF
  start "$n-client" "$client_bin" -c "$work/$n/client.conf"
  pid_of[$n.client]=$started_pid
  wait_listen "${port[$n.http]}" tcp "$started_pid"
  wait_listen "${port[$n.iperf]}" udp "$started_pid"
  wait_listen "${port[$n.quic]}" udp "$started_pid"
  wait_listen "${port[$n.flood_quic]}" udp "$started_pid"
  start "$n-client-reuse" "$client_bin" -c "$work/$n/client-reuse.conf"
  pid_of[$n.client_reuse]=$started_pid
  wait_listen "${port[$n.reuse]}" tcp "$started_pid"
}

# The plain relay: socat in front of iperf3 for TCP (its control connection
# too), plain_udp_relay on the same port number for iperf3 -u, and a second
# plain_udp_relay in front of udp_flood's sink. The relays end on their own
# well after the last round could.
start_plain() {
  local bound=$((ROUNDS * 12 * (RUN_S + 30) + 600))
  port[plain.iperf]=$(free_port)
  port[plain.flood]=$(free_port)
  start plain-socat socat -b 262144 "TCP-LISTEN:${port[plain.iperf]},bind=$HOST,reuseaddr,fork" "TCP:$HOST:$iperf_port"
  pid_of[plain.socat]=$started_pid
  wait_listen "${port[plain.iperf]}" tcp "$started_pid"
  start plain-udp build/bench/bench/plain_udp_relay "${port[plain.iperf]}" "$iperf_port" "$bound"
  pid_of[plain.udp]=$started_pid
  wait_listen "${port[plain.iperf]}" udp "$started_pid"
  start plain-flood build/bench/bench/plain_udp_relay "${port[plain.flood]}" "$flood_sink" "$bound"
  pid_of[plain.flood]=$started_pid
  wait_listen "${port[plain.flood]}" udp "$started_pid"
}

systems=(direct)
if [ "$have_velnor" = 1 ]; then
  start_velnor velnor
  systems=(velnor direct)
fi
if want bulk || want udp; then
  start_plain
  systems+=(plain)
fi
log "systems up: ${systems[*]}"

# --- measurements ---------------------------------------------------------------
# Each leaves one number (or "nan" when the run failed) in `result`, and the
# work done in `work_done` (MiB, requests or datagrams); add records a sample
# under a key (figure.system).
result=
work_done=
add() { echo "$1 $2" >>"$work/samples.txt"; }

# Rates swing with the machine's other load; the CPU time spent per unit of
# work swings far less, so every measurement also records it for each part of
# the path: the velnor client and server, the destination (nginx or the
# iperf3 server) and the load tool, counted through this shell's reaped
# children. cpu_pid holds the processes of the current measurement,
# cpu_start their CPU time (clock ticks) before it; cpu_mark, called by each
# measurement as soon as its tool has ended, leaves what each one used in
# cpu_used.
declare -A cpu_pid cpu_start cpu_used
# children_ticks: this shell's reaped children's CPU time in clock ticks, left
# in children. `times` must run in this shell itself: a command substitution's
# subshell has no children of its own yet.
children=
children_ticks() {
  times >"$work/times.txt"
  children=$(awk -v hz="$clk_tck" 'NR == 2 {
    split($1, u, /[ms]/); split($2, s, /[ms]/)
    printf "%.1f", (u[1] * 60 + u[2] + s[1] * 60 + s[2]) * hz
  }' "$work/times.txt")
}
cpu_begin() {
  local role
  cpu_used=()
  children_ticks
  cpu_start=([tools]=$children)
  for role in "${!cpu_pid[@]}"; do cpu_start[$role]=$(ticks_of "$role" "${cpu_pid[$role]}"); done
}
cpu_mark() {
  local role
  children_ticks
  cpu_used=([tools]=$(awk -v a="${cpu_start[tools]}" -v b="$children" 'BEGIN { print b - a }'))
  for role in "${!cpu_pid[@]}"; do
    cpu_used[$role]=$(($(ticks_of "$role" "${cpu_pid[$role]}") - cpu_start[$role]))
  done
}

# iperf_tcp SYS up|down: Mbit/s of one TCP stream.
iperf_tcp() {
  local sys=$1 dir=$2 out=$work/iperf.json flags=()
  [ "$dir" = down ] && flags=(-R)
  if ! timeout $((RUN_S + 20)) iperf3 -c "$HOST" -p "${port[$sys.iperf]}" -t "$RUN_S" "${flags[@]}" -J >"$out" 2>&1; then
    log "iperf3 $dir through $sys failed: $(head -c 300 "$out")"
    result=nan
    return
  fi
  cpu_mark
  work_done=$(json "$out" "d['end']['sum_received']['bytes'] / 1048576")
  result=$(json "$out" "round(d['end']['sum_received']['bits_per_second'] / 1e6, 1)")
}

# http_download SYS: MiB/s of a 100 MiB download with curl.
http_download() {
  local sys=$1 r
  r=$(curl -s -o /dev/null --max-time 120 -w '%{size_download} %{speed_download}' \
    "http://$HOST:${port[$sys.http]}/100m") || true
  cpu_mark
  if [ "${r%% *}" != $((100 * 1024 * 1024)) ]; then
    log "curl through $sys got: $r"
    result=nan
    return
  fi
  work_done=100
  result=$(python3 -c "print(round(${r##* } / 1048576, 1))")
}

# wrk_rate SYS PORTKEY close|keepalive: requests per second, 16 connections, 1 KiB responses.
wrk_rate() {
  local sys=$1 key=$2 mode=$3 out=$work/wrk.txt hdr=()
  [ "$mode" = close ] && hdr=(-H "Connection: close")
  if ! timeout $((RUN_S + 20)) wrk -t 2 -c 16 -d "${RUN_S}s" --timeout 5s "${hdr[@]}" \
    "http://$HOST:${port[$sys.$key]}/1k" >"$out" 2>&1; then
    log "wrk through $sys failed: $(head -c 300 "$out")"
    result=nan
    return
  fi
  cpu_mark
  if grep -qE 'Socket errors|Non-2xx' "$out"; then
    log "wrk through $sys ($key, $mode): $(grep -E 'Socket errors|Non-2xx' "$out" | tr -s ' ')"
  fi
  work_done=$(awk '/ requests in / {print $1}' "$out")
  result=$(awk '/^Requests\/sec:/ {print $2}' "$out")
}

# iperf_udp SYS PORTKEY: datagrams per second delivered to the iperf3 server
# (1200-byte datagrams, sent as fast as the sender can).
iperf_udp() {
  local sys=$1 key=$2 out=$work/iperf-udp.json
  if ! timeout $((RUN_S + 20)) iperf3 -c "$HOST" -p "${port[$sys.$key]}" -u -b 0 -l 1200 -t "$RUN_S" -J >"$out" 2>&1; then
    log "iperf3 -u through $sys ($key) failed: $(head -c 300 "$out")"
    result=nan
    return
  fi
  cpu_mark
  work_done=$(json "$out" "d['end']['sum']['packets'] - d['end']['sum']['lost_packets']")
  result=$(json "$out" "round((d['end']['sum']['packets'] - d['end']['sum']['lost_packets']) / d['end']['sum']['seconds'])")
}

# flood_udp SYS PORTKEY: datagrams per second delivered by udp_flood, whose
# 1200-byte datagrams have the QUIC fixed bit set in their first byte.
flood_udp() {
  local sys=$1 key=$2 r
  if ! r=$(timeout $((RUN_S + 20)) build/bench/bench/udp_flood "${port[$sys.$key]}" "$flood_sink" "$RUN_S" 1200); then
    log "udp_flood through $sys ($key) failed"
    result=nan
    return
  fi
  cpu_mark
  work_done=$(awk '{print $2}' <<<"$r")
  result=$(awk '{printf "%d", $2 / $3}' <<<"$r")
}

# stop_group PREFIX: ends every process started under a name beginning with PREFIX-.
stop_group() {
  local name
  for name in "${!pid_by_name[@]}"; do
    if [[ "$name" == "$1"-* ]]; then
      stop "${pid_by_name[$name]}"
      unset "pid_by_name[$name]"
    fi
  done
}

# idle_memory: KiB of velnor-server resident memory per idle established
# tunnel, measured on a fresh server and client so that earlier runs leave
# nothing behind.
idle_memory() {
  local n=mem-velnor before after i
  start_velnor "$n"
  sleep 1
  before=$(rss_kib "${pid_of[$n.server]}")
  start "$n-holder" python3 "$root/bench/idle_tunnels.py" "$HOST" "${port[$n.http]}" "$TUNNELS" /1k
  for ((i = 0; i < 2000; i++)); do
    grep -q '^ready\|^failed' "$work/$n-holder.log" 2>/dev/null && break
    kill -0 "$started_pid" 2>/dev/null || break
    sleep 0.1
  done
  if grep -q '^ready' "$work/$n-holder.log"; then
    sleep 1
    after=$(rss_kib "${pid_of[$n.server]}")
    result=$(python3 -c "print(round(($after - $before) / $TUNNELS, 2))")
  else
    log "idle tunnels through velnor: $(head -c 300 "$work/$n-holder.log")"
    result=nan
  fi
  stop_group "$n"
}

# --- the rounds ------------------------------------------------------------------
# A figure's rounds alternate the systems, and which of them goes first, so
# that neither always runs right after the other's load; only the velnor runs
# have a second variant (reuse pool, QUIC proxy), measured next to the plain
# one.
# measure KEY SYS FUNC ARGS...: runs one measurement and records its result
# under KEY.SYS, and the CPU time per unit of work of each part of the path
# under cpu_PART.KEY.SYS (microseconds). With PROFILE=perf the velnor server
# and client are sampled by perf for the duration, into
# build/bench/profile/KEY.{server,client}.data.
prof_dir=$root/build/bench/profile
measure() {
  local key=$1 sys=$2 fn=$3 prof=() role p all=0
  shift 3
  cpu_pid=()
  if [ "$sys" = velnor ]; then
    cpu_pid[server]=${pid_of[velnor.server]}
    cpu_pid[client]=${pid_of[velnor.client]}
    [ "$key" = reuse ] && cpu_pid[client]=${pid_of[velnor.client_reuse]}
  elif [ "$sys" = plain ]; then
    case $key in
      bulk_*) cpu_pid[relay]=${pid_of[plain.socat]} ;;
      # iperf3 -u keeps its control connection on socat meanwhile.
      udp) cpu_pid[relay]=${pid_of[plain.udp]} cpu_pid[relay_ctl]=${pid_of[plain.socat]} ;;
      flood) cpu_pid[relay]=${pid_of[plain.flood]} ;;
    esac
  fi
  case $key in
    http | close | reuse | keepalive) cpu_pid[dest]=$nginx_pid ;;
    bulk_* | udp | quic) cpu_pid[dest]=$iperf_pid ;;
  esac
  if [ "${PROFILE:-}" = perf ] && [ "$sys" = velnor ]; then
    mkdir -p "$prof_dir"
    for role in server client; do
      start "perf-$key-$role" perf record -F 1999 -g -o "$prof_dir/$key.$role.data" -p "${cpu_pid[$role]}"
      prof+=("$started_pid")
    done
    sleep 0.5
  fi
  work_done=
  cpu_begin
  "$fn" "$sys" "$@"
  for p in "${prof[@]}"; do
    kill -INT "$p" 2>/dev/null || true
    stop "$p"
  done
  add "$key.$sys" "$result"
  if [ "$result" != nan ] && awk -v w="${work_done:-0}" 'BEGIN { exit !(w > 0) }'; then
    for role in "${!cpu_used[@]}"; do
      p=$(awk -v t="${cpu_used[$role]}" -v hz="$clk_tck" -v w="$work_done" 'BEGIN { print t * 1e6 / hz / w }')
      add "cpu_$role.$key.$sys" "$p"
      all=$(awk -v a="$all" -v b="$p" 'BEGIN { print a + b }')
    done
    add "cpu_all.$key.$sys" "$all"
  fi
}

# The machine may be shared: the 1-minute load average at the start of every
# round goes into the table, since absolute rates mean little without it.
loads=()
t0=$SECONDS
for ((r = 1; r <= ROUNDS; r++)); do
  loads+=("$(cut -d' ' -f1 /proc/loadavg)")
  log "round $r of $ROUNDS, load average ${loads[-1]}"
  order=("${systems[@]}")
  if ((r % 2 == 0)); then
    order=()
    for ((i = ${#systems[@]} - 1; i >= 0; i--)); do order+=("${systems[i]}"); done
  fi
  for sys in "${order[@]}"; do
    if [ "$sys" = plain ]; then
      # Only the figures the limit column needs.
      if want bulk; then
        measure bulk_up plain iperf_tcp up
        measure bulk_down plain iperf_tcp down
      fi
      if want udp; then
        measure udp plain iperf_udp iperf
        measure flood plain flood_udp flood
      fi
      continue
    fi
    if want bulk; then
      measure bulk_up "$sys" iperf_tcp up
      measure bulk_down "$sys" iperf_tcp down
    fi
    want http && measure http "$sys" http_download
    if want close; then
      measure close "$sys" wrk_rate http close
      [ "$sys" = velnor ] && measure reuse "$sys" wrk_rate reuse close
    fi
    want keepalive && measure keepalive "$sys" wrk_rate http keepalive
    if want udp; then
      measure udp "$sys" iperf_udp iperf
      [ "$sys" = velnor ] && measure quic "$sys" iperf_udp quic
      measure flood "$sys" flood_udp flood
      [ "$sys" = velnor ] && measure flood_quic "$sys" flood_udp flood_quic
    fi
  done
done
if want memory && [ "$have_velnor" = 1 ]; then
  for ((r = 1; r <= ${MEM_ROUNDS:-1}; r++)); do
    log "memory: $TUNNELS idle tunnels through velnor"
    idle_memory
    add memory.velnor "$result"
  done
fi
# The ceiling: raw AES-128-GCM opening of the same bytes on one core.
build/bench/bench/crypto_bench --benchmark_filter='BM_RawGcmDecrypt/65536$' --benchmark_min_time=0.5 \
  --benchmark_out="$work/limit.json" --benchmark_out_format=json >/dev/null 2>&1
limit=$(json "$work/limit.json" "d['benchmarks'][0]['bytes_per_second']")
loads+=("$(cut -d' ' -f1 /proc/loadavg)")
log "measurements took $((SECONDS - t0)) s"

# --- the table -------------------------------------------------------------------
{
  echo "limit $limit"
  echo "rounds $ROUNDS"
  echo "run_s $RUN_S"
  echo "tunnels $TUNNELS"
  echo "cores $(nproc)"
  echo "loads ${loads[*]}"
  echo "date $(date -u '+%Y-%m-%d %H:%M UTC')"
} >>"$work/samples.txt"
mkdir -p "$(dirname "$TABLE")"
python3 "$root/bench/e2e_table.py" "$work/samples.txt" | tee "$TABLE"
