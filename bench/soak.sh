#!/usr/bin/env bash
# Load and soak harness for velnor-server, all on 127.0.0.0/8:
#  (a) COUNT (5000) concurrent tunnels through two velnor-clients (one opens a
#      plain connect per connection, one uses connect-with-reuse), each
#      carrying BYTES both ways through an echo peer, every byte checked;
#  (b) SEQ (100000) sequential short tunnels; server RSS growth after a
#      warm-up of a tenth of them;
#  (c) junk: TCP connections of 1..4096 random bytes and UDP datagrams of
#      1..64 random bytes for JUNK_S seconds, then the server must still serve;
#  (d) 1000 silent connections, all closed at the 10 s handshake timeout,
#      while pings go on;
#  (e) a destination that floods a client that does not read, and a client
#      that floods a destination that does not read (STALL_MIB, 1024, offered
#      each): server RSS rise;
#  (f) a server with a low open-file limit (256): tunnels are opened until
#      new ones fail; the open ones keep working; new ones work again once
#      they are closed.
# Every process started here is ended by its PID; every step is bounded.
#
# Usage: bench/soak.sh                 (about 10 minutes on 2 cores)
#        SHORT=1 bench/soak.sh         (small counts, about a minute)
#        BUILD=sanitize bench/soak.sh  (the ASan+UBSan server of scripts/build.sh sanitize)
# Knobs: SERVER_BIN another server binary to run (e.g. an older build),
#        STEPS (a,b,c,d,e,f), COUNT, BYTES, SEQ, JUNK_S, STALL_MIB, STALL_S
#        (seconds the offering side keeps trying, 20), TABLE, NO_BUILD=1 (use
#        what build/bench holds).
set -euo pipefail
cd "$(dirname "$0")/.."
if [ "${SHORT:-0}" = 1 ]; then
  : "${COUNT:=500}" "${SEQ:=3000}" "${JUNK_S:=3}" "${STALL_MIB:=128}"
fi
COUNT=${COUNT:-5000}
BYTES=${BYTES:-16384}
SEQ=${SEQ:-100000}
JUNK_S=${JUNK_S:-10}
STALL_MIB=${STALL_MIB:-1024}
STALL_S=${STALL_S:-20}
STEPS=${STEPS:-a,b,c,d,e,f}
BUILD=${BUILD:-release}
TABLE=${TABLE:-build/bench/soak-table.md}
PSK=soak-bench-key

bash scripts/deps.sh >&2
if [ "${NO_BUILD:-0}" != 1 ]; then
  cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
  cmake --build build/bench --target velnor-server velnor-client loadgen >&2
fi
LOADGEN=build/bench/bench/loadgen
CLIENT=build/bench/velnor-client
SERVER=${SERVER_BIN:-build/bench/velnor-server}
if [ "$BUILD" = sanitize ]; then
  bash scripts/build.sh sanitize >&2
  SERVER=build/sanitize/velnor-server
  export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
fi

source scripts/processes.sh

rss_kib() { awk '/VmRSS/ {print $2}' "/proc/$1/status"; }
field() { sed -n "s/.*$1=\([0-9.]*\).*/\1/p" "$2" | head -n1; }

# Starts a server (extra arguments go before it: e.g. prlimit); sets $port, $server.
start_server() {
  port=$(free_port)
  printf '[velnor-server]\nlisten = 127.0.0.1:%s\npsk = %s\n' "$port" "$PSK" >"$work/server.conf"
  "$@" "$SERVER" -c "$work/server.conf" 2>"$work/server.log" &
  server=$!
  pids+=("$server")
  wait_for "$work/server.log" 'Start velnor quic proxy' 200
}
forget() { # drops ended PIDs from the cleanup list
  local keep=() p
  for p in "${pids[@]}"; do kill -0 "$p" 2>/dev/null && keep+=("$p"); done
  pids=("${keep[@]}")
}
stop_server() {
  kill "$server"
  wait "$server" || true
  forget
  if grep -q 'ERROR: \(Address\|Leak\|Undefined\)Sanitizer\|runtime error' "$work/server.log"; then
    echo "sanitizer report in the server log:" >&2
    grep -m5 -A5 'Sanitizer\|runtime error' "$work/server.log" >&2
    verdicts+=("sanitizer report after step $1")
  fi
}

rows=()
verdicts=()
row() { rows+=("| $1 | $2 | $3 | $4 |"); }
check() { # name, condition text, shell test
  if eval "$3"; then row "$1" "$2" "yes" "${4:-}"; else row "$1" "$2" "NO" "${4:-}"; verdicts+=("$1"); fi
}

for step in ${STEPS//,/ }; do
  echo "== ($step)" >&2
  case "$step" in
  a)
    start_server
    echo_port=$(free_port)
    fwd_plain=$(free_port)
    fwd_reuse=$(free_port)
    clients=()
    for kind in plain reuse; do
      fwd=$fwd_plain; reuse=false
      [ "$kind" = reuse ] && { fwd=$fwd_reuse; reuse=true; }
      printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\nreuse = %s\ntunnel = 127.0.0.1:%s=127.0.0.1:%s\n' \
        "$port" "$PSK" "$reuse" "$fwd" "$echo_port" >"$work/client-$kind.conf"
      "$CLIENT" -c "$work/client-$kind.conf" 2>"$work/client-$kind.log" &
      pids+=($!)
      clients+=($!)
    done
    sleep 1
    rss0=$(rss_kib "$server")
    python3 bench/soak_tunnels.py "$echo_port" "$COUNT" "$BYTES" 300 "$fwd_plain" "$fwd_reuse" \
      >"$work/a" 2>&1 || true
    cat "$work/a" >&2
    rss1=$(rss_kib "$server")
    check "(a) $COUNT concurrent tunnels, half plain, half reuse, $BYTES bytes each way" \
      "every byte back" "[ \"\$(field verified $work/a)\" = $COUNT ]" \
      "verified $(field verified "$work/a") of $COUNT, peak $(field peak_open "$work/a") open, $(field seconds "$work/a") s; server RSS $((rss0 / 1024)) → $((rss1 / 1024)) MiB"
    for p in "${clients[@]}"; do kill "$p"; wait "$p" || true; done
    stop_server a
    ;;
  b)
    start_server
    warm=$((SEQ / 10))
    "$LOADGEN" pings "$port" "$PSK" "$warm" >"$work/b1" || true
    rss0=$(rss_kib "$server")
    t0=$(date +%s)
    "$LOADGEN" pings "$port" "$PSK" $((SEQ - warm)) >"$work/b2" || true
    rss1=$(rss_kib "$server")
    growth=$((rss1 - rss0))
    check "(b) $SEQ sequential short tunnels" "RSS growth after warm-up ≤ 1 MiB" \
      "[ $growth -le 1024 ] && [ \"\$(field failed $work/b2)\" = 0 ]" \
      "$(field ok "$work/b2") ok after $warm warm-up, $(( $(date +%s) - t0 )) s; RSS $rss0 → $rss1 KiB (growth $growth KiB)"
    stop_server b
    ;;
  c)
    start_server
    "$LOADGEN" tcpjunk "$port" "$PSK" "$JUNK_S" 4 0 >"$work/c1" &
    pids+=($!)
    "$LOADGEN" udpjunk "$port" "$PSK" "$JUNK_S" 8 1 64 >"$work/c2"
    wait "${pids[-1]}" || true
    sleep 3 # the accept queue the junk filled drains first
    "$LOADGEN" pings "$port" "$PSK" 100 >"$work/c3" || true
    check "(c) junk for $JUNK_S s" "server serves afterwards" "[ \"\$(field ok $work/c3)\" = 100 ] && kill -0 $server" \
      "$(field sent "$work/c1") junk connections, $(field sent "$work/c2") junk datagrams; then $(field ok "$work/c3")/100 pings"
    stop_server c
    ;;
  d)
    start_server
    "$LOADGEN" ping "$port" "$PSK" 13 50 >"$work/d2" &
    pinger=$!
    pids+=("$pinger")
    "$LOADGEN" silent "$port" "$PSK" 20 1000 0 >"$work/d1"
    wait "$pinger" || true
    check "(d) 1000 silent connections" "all closed at the handshake timeout, others served" \
      "[ \"\$(field closed_by_server $work/d1)\" = 1000 ] && [ \"\$(field failed $work/d2)\" = 0 ]" \
      "$(field closed_by_server "$work/d1") of $(field opened "$work/d1") closed by the server, the last after $(field last_close_s "$work/d1") s; pings meanwhile: $(field ok "$work/d2") ok, $(field failed "$work/d2") failed, p99 $(field p99_ms "$work/d2") ms"
    stop_server d
    ;;
  e)
    for dir in down up; do
      start_server
      rss0=$(rss_kib "$server")
      "$LOADGEN" stall "$port" "$PSK" "$STALL_S" "$STALL_MIB" "$dir" >"$work/e-$dir" &
      staller=$!
      pids+=("$staller")
      peak=$rss0
      while kill -0 "$staller" 2>/dev/null; do
        r=$(rss_kib "$server"); [ "$r" -gt "$peak" ] && peak=$r
        sleep 0.5
      done
      wait "$staller" || true
      rise=$((peak - rss0))
      what="a destination offers $STALL_MIB MiB to a client that does not read"
      [ "$dir" = up ] && what="a client offers $STALL_MIB MiB to a destination that does not read"
      check "(e) $what" "server RSS rise ≤ 16 MiB" "[ $rise -le 16384 ]" \
        "$(field offered_mib "$work/e-$dir") MiB taken by the sockets in $STALL_S s before backpressure held the rest; RSS $rss0 → peak $peak KiB (rise $rise KiB)"
      stop_server e
    done
    ;;
  f)
    start_server prlimit --nofile=256:256
    "$LOADGEN" hold "$port" "$PSK" 400 3 >"$work/f" || true
    cat "$work/f" >&2
    check "(f) open-file limit 256" "full: new ones fail, open ones served; recovers" \
      "[ \"\$(field refused $work/f)\" -gt 0 ] && [ \"\$(field echoed_while_full $work/f)\" = \"\$(field opened $work/f)\" ] && [ \"\$(field reopened_after $work/f)\" = 20 ] && kill -0 $server" \
      "$(field opened "$work/f") tunnels open when new ones failed; $(field echoed_while_full "$work/f") of them echoed while full; $(field reopened_after "$work/f")/20 new ones after they closed"
    stop_server f
    ;;
  *) echo "unknown step $step" >&2; exit 2 ;;
  esac
done

{
  echo "Run of $(date -u '+%Y-%m-%d %H:%M') UTC, $BUILD server, $(nproc) cores, load average $(cut -d' ' -f1 /proc/loadavg) at the end."
  echo
  echo "| step | target | met | figures |"
  echo "|---|---|---|---|"
  printf '%s\n' "${rows[@]}"
} | tee "$TABLE"
if [ ${#verdicts[@]} -gt 0 ]; then
  echo "not met: ${verdicts[*]}" >&2
  exit 1
fi
