#!/usr/bin/env bash
# Per-request latency of velnor-client on loopback, velnor against velnor:
# curl fetches a small file N times directly, through SOCKS5 with the old
# answer-after-a-wait setting (socks5-connect-wait = 100) and with the
# default immediate answer, and through the HTTP proxy (absolute-form GET and
# CONNECT). Prints the median and the 90th percentile of curl's total time.
#
#   bench/client_latency.sh [BUILD_DIR] [N]     (defaults: build/release, 50)
set -euo pipefail
build=$(cd "${1:-build/release}" && pwd)
n=${2:-50}
# shellcheck source=../scripts/processes.sh
source "$(dirname "$0")/../scripts/processes.sh"

mkdir -p "$work/www"
head -c 2048 /dev/urandom >"$work/www/small.bin"
web=$(free_port)
python3 -m http.server "$web" --bind 127.0.0.1 --directory "$work/www" >"$work/web.log" 2>&1 &
pids+=($!)
server=$(free_port)
printf '[velnor-server]\nlisten = 127.0.0.1:%s\npsk = latency-bench-psk\n' "$server" >"$work/server.conf"
"$build/velnor-server" -c "$work/server.conf" 2>"$work/server.log" &
pids+=($!)
wait_for "$work/server.log" "Start velnor quic proxy server"
wait_for "$work/web.log" "Serving HTTP"

# Starts a client with the given extra line; sets $socks and $http.
start_client() {
  socks=$(free_port)
  http=$(free_port)
  printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = latency-bench-psk\nsocks5 = 127.0.0.1:%s\nhttp-proxy = 127.0.0.1:%s\n%s\n' \
    "$server" "$socks" "$http" "$1" >"$work/client.conf"
  "$build/velnor-client" -c "$work/client.conf" 2>"$work/client.log" &
  client_pid=$!
  pids+=($client_pid)
  wait_for "$work/client.log" "for HTTP proxy"
}

# Runs curl N times with the given options; prints "median p90" in ms.
measure() {
  for _ in $(seq "$n"); do
    curl -s -o /dev/null -w '%{time_total}\n' --max-time 10 "$@"
  done | sort -n | awk '{a[NR] = $1 * 1000} END {printf "%.1f %.1f\n", a[int((NR + 1) / 2)], a[int(NR * 0.9)]}'
}

url=http://127.0.0.1:$web/small.bin
printf '%-44s %10s %10s\n' "way (n=$n)" "median ms" "p90 ms"
row() { printf '%-44s %10s %10s\n' "$1" $2; }
row "direct" "$(measure "$url")"
start_client "socks5-connect-wait = 100"
row "SOCKS5, socks5-connect-wait = 100 (before)" "$(measure --socks5-hostname "127.0.0.1:$socks" "$url")"
kill "$client_pid"
wait "$client_pid" 2>/dev/null || true
start_client ""
row "SOCKS5, default (answer when sent)" "$(measure --socks5-hostname "127.0.0.1:$socks" "$url")"
row "HTTP proxy, GET http://" "$(measure -x "http://127.0.0.1:$http" "$url")"
row "HTTP proxy, CONNECT (curl -p)" "$(measure -p -x "http://127.0.0.1:$http" "$url")"
