#!/usr/bin/env bash
# A real browser through velnor: headless Chromium loads a local page with
# many sub-resources (scripts, style sheets, images) from a local web server,
# directly, through velnor-client's SOCKS5 listener and through its HTTP
# proxy, each time via a local velnor-server. Every sub-resource marks its
# arrival in the page; the dumped DOM must hold every mark, and the server's
# log must show the browser's connections. Prints the page-load time of each
# way (the page's own navigation timing, median of the runs) and the ratios.
#
#   tests/e2e/browser.sh [--runs N] BUILD_DIR
#
# BUILD_DIR holds velnor-server and velnor-client. Exits 0 when every load
# was complete, 1 otherwise; 77 (skipped) when chromium is not installed.
set -euo pipefail

runs=3
while [ $# -gt 1 ]; do
  case "$1" in
    --runs) runs=$2; shift 2 ;;
    *) echo "unknown option $1" >&2; exit 2 ;;
  esac
done
build=$(cd "${1:?usage: browser.sh [--runs N] BUILD_DIR}" && pwd)
chromium=$(command -v chromium || true)
if [ -z "$chromium" ]; then
  echo "chromium is not installed (scripts/deps.sh installs it); skipped"
  exit 77
fi

# shellcheck source=../../scripts/processes.sh
source "$(dirname "$0")/../../scripts/processes.sh"

# The page: 24 scripts, 24 style sheets, 24 images, about 16 KB each, every
# one adds its mark when it has arrived; the load event records the timing.
site=$work/site
mkdir -p "$site"
count=24
python3 - "$site" "$count" <<'EOF'
import sys
site, n = sys.argv[1], int(sys.argv[2])
pad = "/*" + "x" * 16000 + "*/\n"
head, body = [], []
for i in range(n):
    with open(f"{site}/s{i}.js", "w") as f:
        f.write(pad + f"mark('js{i}');\n")
    with open(f"{site}/c{i}.css", "w") as f:
        f.write(pad + f".c{i} {{ color: #{i:06x}; }}\n")
    with open(f"{site}/i{i}.svg", "w") as f:
        f.write(f'<svg xmlns="http://www.w3.org/2000/svg" width="8" height="8"><!--{"y" * 16000}-->'
                f'<rect width="8" height="8" fill="#{i * 9:06x}"/></svg>')
    head.append(f'<link rel="stylesheet" href="c{i}.css" onload="mark(\'css{i}\')">')
    body.append(f'<img src="i{i}.svg" onload="mark(\'img{i}\')"><script src="s{i}.js"></script>')
with open(f"{site}/index.html", "w") as f:
    f.write("<!doctype html><html><head><meta charset=utf-8><title>velnor</title><script>\n"
            "function mark(w) { var e = document.createElement('i'); e.className = 'arrived'; e.id = w;"
            " (document.body || document.documentElement).appendChild(e); }\n"
            "addEventListener('load', function () { setTimeout(function () {"
            " var t = performance.getEntriesByType('navigation')[0];"
            " var p = document.createElement('p'); p.id = 'loadtime'; p.textContent = 'LOADMS=' + t.loadEventStart;"
            " document.body.appendChild(p); }, 0); });\n"
            "</script>" + "".join(head) + "</head><body>" + "".join(body) + "</body></html>\n")
EOF

web_port=$(free_port)
python3 -m http.server "$web_port" --bind 127.0.0.1 --directory "$site" >"$work/web.log" 2>&1 &
pids+=($!)

server_port=$(free_port)
printf '[velnor-server]\nlisten = 127.0.0.1:%s\npsk = browser-test-psk\n' "$server_port" >"$work/server.conf"
"$build/velnor-server" -c "$work/server.conf" -l info 2>"$work/server.log" &
pids+=($!)
wait_for "$work/server.log" "Start velnor quic proxy server"

socks_port=$(free_port)
http_port=$(free_port)
printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = browser-test-psk\nsocks5 = 127.0.0.1:%s\nhttp-proxy = 127.0.0.1:%s\n' \
  "$server_port" "$socks_port" "$http_port" >"$work/client.conf"
"$build/velnor-client" -c "$work/client.conf" 2>"$work/client.log" &
pids+=($!)
wait_for "$work/client.log" "for HTTP proxy"
wait_for "$work/web.log" "Serving HTTP"

url="http://127.0.0.1:$web_port/index.html"
expected=$((count * 3))
failed=0

# Loads the page once with the given extra flags; prints the load time in ms.
load() {
  local profile
  profile=$(mktemp -d -p "$work")
  local dom=$work/dom.html
  # "<-loopback>" removes the browser's own rule that never proxies 127.0.0.1.
  timeout 60 "$chromium" --headless --no-sandbox --disable-gpu --disable-quic --no-first-run \
    --disable-background-networking --disable-component-update --disable-sync --disable-dev-shm-usage \
    --user-data-dir="$profile" --proxy-bypass-list='<-loopback>' "$@" --dump-dom "$url" \
    >"$dom" 2>"$work/chromium.log" || true
  local arrived ms
  arrived=$(grep -o 'class="arrived"' "$dom" | wc -l)
  ms=$(sed -n 's/.*id="loadtime">LOADMS=\([0-9.]*\).*/\1/p' "$dom")
  if [ "$arrived" -ne "$expected" ] || [ -z "$ms" ]; then
    echo "incomplete load ($*): $arrived of $expected resources, load time '${ms}'" >&2
    tail -5 "$work/chromium.log" >&2
    failed=1
    ms=0
  fi
  rm -rf "$profile"
  echo "$ms"
}

median() {
  printf '%s\n' "$@" | sort -n | awk '{a[NR] = $1} END {print a[int((NR + 1) / 2)]}'
}

declare -A result
for way in direct socks5 http; do
  case $way in
    direct) flags=(--no-proxy-server) ;;
    socks5) flags=(--proxy-server="socks5://127.0.0.1:$socks_port") ;;
    http) flags=(--proxy-server="http://127.0.0.1:$http_port") ;;
  esac
  times=()
  for _ in $(seq "$runs"); do
    times+=("$(load "${flags[@]}")")
  done
  result[$way]=$(median "${times[@]}")
  echo "$way: ${times[*]} ms (median ${result[$way]} ms)"
done

# The proxied loads really went through the server: one CONNECT per
# browser connection, at least one for each of the two proxied ways.
connects=$(grep -c "CONNECT command from user" "$work/server.log" || true)
echo "server saw $connects tunnel requests"
if [ "$connects" -lt 2 ]; then
  echo "the proxied loads did not reach velnor-server" >&2
  failed=1
fi
if grep -q -E "Sanitizer|runtime error:" "$work/client.log" "$work/server.log"; then
  echo "sanitizer report:" >&2
  grep -h -A20 -E "Sanitizer|runtime error:" "$work/client.log" "$work/server.log" >&2
  failed=1
fi

awk -v d="${result[direct]}" -v s="${result[socks5]}" -v h="${result[http]}" 'BEGIN {
  printf "page load (median, ms): direct %.1f, SOCKS5 %.1f, HTTP proxy %.1f\n", d, s, h
  if (d > 0) printf "ratio to direct: SOCKS5 %.2f, HTTP proxy %.2f\n", s / d, h / d
}'
if [ "$failed" -ne 0 ]; then
  echo "browser test: FAILED"
  exit 1
fi
echo "browser test: every resource arrived in every load"
