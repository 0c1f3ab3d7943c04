#!/usr/bin/env bash
# What one datagram costs each process on the datagram paths, counted so that
# a shared, loaded machine still gives the same answer: udp_flood sends its
# QUIC-shaped 1200-byte datagrams at a fixed pace that nothing on the path
# drops, through velnor's UDP relay (udp-tunnel), through its QUIC proxy
# (quic-tunnel), and through plain_udp_relay, one path after the other. Per
# delivered datagram, for velnor-client, velnor-server and the plain relay:
#
#   METHOD=cpu        CPU time (user + system, from /proc) in microseconds
#   METHOD=strace     system calls, by name (strace -c -f attached for the run)
#   METHOD=syscalls   the system calls of the datagram paths, by name, from the
#                     kernel's tracepoints (perf stat): nearly free, so the
#                     processes run at their own pace, floods (RATE=0) too
#   METHOD=callgrind  instructions executed in user space (the processes run
#                     under valgrind --tool=callgrind; counters are zeroed
#                     before the run and dumped after it, into
#                     build/bench/profile/dgram-PATH-ROLE.callgrind)
#   METHOD=perf       where the time goes: perf record -e cpu-clock -g on each
#                     process for the run, the top of perf report printed and
#                     the data kept in build/bench/profile/dgram-PATH-ROLE.data
#
# At a pace the path keeps up with, a batch seldom holds more than one
# datagram, so these are the costs of a lightly loaded relay; bench/e2e.sh
# measures the flood.
#
# Usage: bench/dgram_cost.sh
# Environment (all optional):
#   METHOD=cpu      cpu, strace or callgrind
#   RATE=...        datagrams per second (default 20000 for cpu, 2000 for
#                   strace, 300 for callgrind)
#   RUN_S=3         seconds of sending per path
#   PATHS=udp,quic,plain
#   SHAPE=quic      or plain: bit 0x40 clear, as in iperf3's datagrams, so the
#                   QUIC forward wraps each one in an init datagram
#   VELNOR_BIN_DIR  take velnor-server and velnor-client from there
# Everything listens on 127.0.0.1; every process started here is ended by its
# PID when the script exits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

METHOD=${METHOD:-cpu}
case $METHOD in
  cpu | perf | syscalls) RATE=${RATE:-20000} ;;
  strace) RATE=${RATE:-2000} ;;
  callgrind) RATE=${RATE:-300} ;;
  *) echo "METHOD is cpu, strace, syscalls, callgrind or perf" >&2; exit 2 ;;
esac
RUN_S=${RUN_S:-3}
PATHS=${PATHS:-udp,quic,plain}
SHAPE=${SHAPE:-quic}
PSK=bench-psk-$RANDOM$RANDOM
HOST=127.0.0.1

log() { printf '[dgram %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }
want() { [[ ",$PATHS," == *",$1,"* ]]; }

bash scripts/deps.sh iperf3 python3 procps iproute2 strace valgrind
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
targets=(udp_flood plain_udp_relay)
bin_dir=${VELNOR_BIN_DIR:-}
if [ -z "$bin_dir" ]; then
  targets+=(velnor-server velnor-client)
  bin_dir=$root/build/bench
fi
cmake --build build/bench --parallel 2 --target "${targets[@]}" >&2

VN_WORK_NAME=velnor-dgram
source scripts/processes.sh

# Under callgrind a process starts slowly and its control file names it.
wrap=()
if [ "$METHOD" = callgrind ]; then
  wrap=(valgrind --tool=callgrind --callgrind-out-file="$work/callgrind.%p")
fi
# wait_up PORT PID: wait_listen's 10 s, several times over for a process
# starting under valgrind.
wait_up() {
  local tries=1
  [ "$METHOD" = callgrind ] && tries=6
  for ((; tries > 0; tries--)); do
    wait_listen "$1" udp "$2" 2>/dev/null && return 0
    kill -0 "$2" 2>/dev/null || break
  done
  log "nothing listens on UDP port $1"
  return 1
}

sink=$(free_port)
sp=$(free_port)
port_udp=$(free_port)
port_quic=$(free_port)
port_plain=$(free_port)
cat >"$work/server.conf" <<EOF
[velnor-server]
listen = $HOST:$sp
psk = $PSK
EOF
cat >"$work/client.conf" <<EOF
[velnor-client]
server = $HOST:$sp
psk = $PSK
reuse = off
udp-tunnel = $HOST:$port_udp=$HOST:$sink
quic-tunnel = $HOST:$port_quic=$HOST:$sink
EOF
start server "${wrap[@]}" "$bin_dir/velnor-server" -c "$work/server.conf"
server_pid=$started_pid
wait_up "$sp" "$server_pid"
start client "${wrap[@]}" "$bin_dir/velnor-client" -c "$work/client.conf"
client_pid=$started_pid
wait_up "$port_quic" "$client_pid"
start plain build/bench/bench/plain_udp_relay "$port_plain" "$sink" 3600
plain_pid=$started_pid
wait_listen "$port_plain" udp "$plain_pid"

# What the syscalls method counts: everything the datagram paths call.
traced_calls=(recvmmsg recvmsg recvfrom sendmmsg sendmsg sendto epoll_wait poll read readv write writev)

cpu_ticks() {
  local f
  read -r -a f <"/proc/$1/stat"
  echo $((f[13] + f[14]))
}
clk_tck=$(getconf CLK_TCK)

# run PATH PORT ROLE=PID...: one paced run, then a line per role.
run() {
  local path=$1 port=$2 spec role pid r sent got before=() tracers=()
  shift 2
  # Warm-up: the flow's first datagram opens it (tunnel, lookup, init datagram).
  build/bench/bench/udp_flood "$port" "$sink" 1 1200 50 "$SHAPE" >/dev/null
  for spec in "$@"; do
    role=${spec%%=*} pid=${spec#*=}
    case $METHOD in
      cpu) before+=("$(cpu_ticks "$pid")") ;;
      perf)
        mkdir -p build/bench/profile
        start "perf-$path-$role" perf record -e cpu-clock -g -o "build/bench/profile/dgram-$path-$role.data" -p "$pid"
        tracers+=("$started_pid")
        ;;
      syscalls)
        start "syscalls-$path-$role" perf stat -x, -o "$work/syscalls-$path-$role" \
          -e "$(printf 'syscalls:sys_enter_%s,' "${traced_calls[@]}" | sed 's/,$//')" -p "$pid" \
          -- sleep $((RUN_S + 2))
        tracers+=("$started_pid")
        ;;
      strace)
        start "strace-$path-$role" strace -c -f -o "$work/strace-$path-$role" -p "$pid"
        tracers+=("$started_pid")
        ;;
      callgrind) callgrind_control --zero "$pid" >/dev/null 2>&1 ;;
    esac
  done
  [ "$METHOD" = cpu ] || [ "$METHOD" = callgrind ] || sleep 1
  r=$(timeout $((RUN_S + 20)) build/bench/bench/udp_flood "$port" "$sink" "$RUN_S" 1200 "$RATE" "$SHAPE")
  read -r sent got _ <<<"$r"
  log "$path: $sent sent, $got delivered at $RATE/s"
  local i=0
  for spec in "$@"; do
    role=${spec%%=*} pid=${spec#*=}
    case $METHOD in
      cpu)
        awk -v a="${before[i]}" -v b="$(cpu_ticks "$pid")" -v hz="$clk_tck" -v n="$got" -v p="$path" -v r="$role" \
          'BEGIN { printf "%s %s: %.2f us CPU per datagram\n", p, r, (b - a) * 1e6 / hz / n }'
        ;;
      perf)
        kill -INT "${tracers[i]}" 2>/dev/null || true
        stop "${tracers[i]}"
        echo "$path $role: where the time goes (self, top 25)"
        perf report --stdio --no-children -g none -i "build/bench/profile/dgram-$path-$role.data" \
          >"$work/report" 2>/dev/null || true
        grep -v -e '^#' -e '^$' "$work/report" | head -25 || true
        ;;
      syscalls)
        # perf stat ends with its sleep, which outlasts the run.
        wait "${tracers[i]}" || true
        awk -F, -v n="$got" -v p="$path" -v r="$role" '
          $3 ~ /^syscalls:sys_enter_/ && $1 ~ /^[0-9]+$/ { name = substr($3, 20); total += $1; line = line sprintf(" %s %.2f", name, $1 / n) }
          END { printf "%s %s: %.2f system calls per datagram:%s\n", p, r, total / n, line }' "$work/syscalls-$path-$role"
        ;;
      strace)
        kill -INT "${tracers[i]}" 2>/dev/null || true
        stop "${tracers[i]}"
        # strace -c rows: % time, seconds, usecs/call, calls, [errors,] name.
        awk -v n="$got" -v p="$path" -v r="$role" '
          $NF ~ /^[a-z_0-9]+$/ && $1 ~ /^[0-9.]+$/ && $NF != "total" { calls[$NF] = $4 }
          END {
            line = ""; total = 0
            for (c in calls) { total += calls[c]; line = line sprintf(" %s %.2f", c, calls[c] / n) }
            printf "%s %s: %.2f system calls per datagram:%s\n", p, r, total / n, line
          }' "$work/strace-$path-$role"
        ;;
      callgrind)
        callgrind_control --dump="$path" "$pid" >/dev/null 2>&1
        sleep 1
        local f
        f=$(ls -t "$work"/callgrind."$pid".* 2>/dev/null | head -1)
        mkdir -p build/bench/profile
        cp "$f" "build/bench/profile/dgram-$path-$role.callgrind"
        awk -v n="$got" -v p="$path" -v r="$role" '/^summary:|^totals:/ { t = $2 } END { printf "%s %s: %.0f instructions per datagram\n", p, r, t / n }' "$f"
        ;;
    esac
    i=$((i + 1))
  done
}

log "load average $(cut -d' ' -f1 /proc/loadavg), method $METHOD, $RATE $SHAPE-shaped datagrams/s for $RUN_S s"
want udp && run udp "$port_udp" client="$client_pid" server="$server_pid"
want quic && run quic "$port_quic" client="$client_pid" server="$server_pid"
if want plain && [ "$METHOD" != callgrind ]; then
  run plain "$port_plain" relay="$plain_pid"
fi
log "load average $(cut -d' ' -f1 /proc/loadavg) at the end"
