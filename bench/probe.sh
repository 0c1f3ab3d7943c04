#!/usr/bin/env bash
# Probe resistance benchmark on loopback, in one run:
#   - per probe kind and obfuscation mode, velnor-server's reaction (with
#     `fallback` pointing at a real nginx) next to nginx's own, as
#     tests/probe/prober.py measures them: bytes back, how the connection
#     ended, seconds until then;
#   - new tunnels per second (ping requests, bench/scale_load.cpp) of a server
#     without fallback against one with `fallback` and `on-auth-failure =
#     drain`, in alternating rounds, each on a fresh server, with the ratio.
# Writes a Markdown file (TABLE) to copy into bench/results/.
#
# Usage: bench/probe.sh
# Environment (all optional):
#   ROUNDS=3        rounds per configuration of the tunnel rate
#   RUN_S=3         seconds of each timed run
#   TUNNELS=60000   prepared streams per run (the run ends early when used up)
#   CONCURRENCY=64  connections the tunnel load keeps in flight
#   TABLE=path      where to write the Markdown (default build/bench/probe-table.md)
# Everything listens on 127.0.0.1; every process started here is ended by its
# PID when the script exits.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD

ROUNDS=${ROUNDS:-3}
RUN_S=${RUN_S:-3}
TUNNELS=${TUNNELS:-60000}
CONCURRENCY=${CONCURRENCY:-64}
TABLE=${TABLE:-$root/build/bench/probe-table.md}
PSK=bench-psk-$RANDOM$RANDOM
HOST=127.0.0.1

log() { printf '[probe %(%H:%M:%S)T] %s\n' -1 "$*" >&2; }

bash scripts/deps.sh nginx-light python3 openssl
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench --target velnor-server velnor-client scale_load >&2
bin=$root/build/bench
load=$bin/bench/scale_load
ulimit -n "$(ulimit -Hn)"

VN_WORK_NAME=velnor-probe
source scripts/processes.sh

{
  echo "# Probe reactions and the cost of a fallback"
  echo
  echo "velnor-server with \`fallback\` pointing at nginx-light (plain HTTP, or TLS"
  echo "with a self-signed certificate under \`obfs = tls\`), and the same probes sent"
  echo "to that nginx directly (tests/probe/prober.py; the probes run concurrently,"
  echo "so the seconds include queueing behind each other)."
} >"$TABLE"

for obfs in off http tls; do
  log "probes, obfs = $obfs"
  out=$work/prober-$obfs.txt
  python3 tests/probe/prober.py --build "$bin" --obfs "$obfs" >"$out" 2>&1 || true
  {
    echo
    echo "## obfs = $obfs"
    echo
    echo "| probe | velnor: bytes, end, s | nginx: bytes, end, s | same |"
    echo "|---|---|---|---|"
    python3 - "$out" <<'EOF'
import re, sys
for line in open(sys.argv[1]):
    m = re.match(r"^(ok  |DIFF) (.{32}) velnor:\s+(\d+) bytes, (\w+)\s+([\d.]+) s \| nginx:\s+(\d+) bytes, (\w+)\s+([\d.]+) s", line)
    if m:
        same = "yes" if m.group(1) == "ok  " else "**no**"
        print(f"| {m.group(2).strip()} | {m.group(3)}, {m.group(4)}, {m.group(5)} | "
              f"{m.group(6)}, {m.group(7)}, {m.group(8)} | {same} |")
    elif line.startswith(("ok   UDP", "DIFF UDP", "ok   velnor-client", "DIFF velnor-client")):
        print(f"| {line[5:].strip()} | | | {'yes' if line.startswith('ok') else '**no**'} |")
EOF
    grep -E '^[0-9]+ passed' "$out" | sed 's/^/\n/'
  } >>"$TABLE"
done

# The tunnel rate with and without a fallback.
nginx_dir=$work/nginx
mkdir -p "$nginx_dir/logs"
web_port=$(free_port)
cat >"$nginx_dir/nginx.conf" <<EOF
daemon off;
master_process off;
worker_processes 1;
pid $nginx_dir/nginx.pid;
error_log $nginx_dir/logs/error.log;
events { worker_connections 1024; }
http {
    access_log off;
    client_body_temp_path $nginx_dir/client_body;
    server { listen $HOST:$web_port; location / { return 200 "hello\n"; } }
}
EOF
start nginx nginx -p "$nginx_dir" -c "$nginx_dir/nginx.conf"
wait_listen "$web_port" tcp "$started_pid"

samples=$work/samples.txt
: >"$samples"

# rate KIND EXTRA: new ping tunnels per second on a fresh server.
rate() {
  local kind=$1 extra=$2 port out pid
  port=$(free_port)
  printf '[velnor-server]\nlisten = %s:%s\npsk = %s\n%b' "$HOST" "$port" "$PSK" "$extra" >"$work/server.conf"
  start "server-$kind" "$bin/velnor-server" -c "$work/server.conf"
  pid=$started_pid
  wait_listen "$port" tcp "$pid"
  if out=$(timeout $((RUN_S + 120)) "$load" tunnels "$HOST" "$port" "$PSK" ping "$TUNNELS" "$RUN_S" \
    "$CONCURRENCY" 2>>"$work/load.log"); then
    echo "$kind $(awk '{for (i = 1; i < NF; i++) if ($i == "rate") print $(i + 1)}' <<<"$out")" >>"$samples"
    log "$kind: $out"
  else
    log "tunnel load ($kind) failed: $(tail -3 "$work/load.log")"
  fi
  stop "$pid"
}

for ((r = 1; r <= ROUNDS; r++)); do
  if ((r % 2)); then
    rate plain ""
    rate fallback "fallback = $HOST:$web_port\non-auth-failure = drain\n"
  else
    rate fallback "fallback = $HOST:$web_port\non-auth-failure = drain\n"
    rate plain ""
  fi
done

python3 - "$samples" "$ROUNDS" "$RUN_S" >>"$TABLE" <<'EOF'
import statistics, sys
rows = {}
for line in open(sys.argv[1]):
    kind, value = line.split()
    rows.setdefault(kind, []).append(float(value))
plain = statistics.median(rows.get("plain", [0]))
fallback = statistics.median(rows.get("fallback", [0]))
print()
print("## New tunnels per second (ping), with and without a fallback")
print()
print(f"Medians of {sys.argv[2]} alternating rounds of {sys.argv[3]} s, each on a fresh server.")
print()
print("| server | tunnels/s | all rounds | ratio to without |")
print("|---|---|---|---|")
for name, kind, med in (("without fallback", "plain", plain), ("with fallback and drain", "fallback", fallback)):
    ratio = med / plain if plain else 0
    print(f"| {name} | {med:.0f} | {', '.join(f'{v:.0f}' for v in rows.get(kind, []))} | {ratio:.3f} |")
EOF
log "table written to $TABLE"
cat "$TABLE"
