#!/usr/bin/env bash
# A fleet of three velnor servers behind a real balancer, sharing one Redis
# replay store, all in network namespaces this script makes and removes:
#
#   client ns (10.78.0.100) -- lb ns (10.78.0.1: HAProxy TCP leastconn on :7000,
#                                     nftables jhash DNAT for UDP :7000)
#                                 |  10.77.0.0/24 bridge (in a hub ns)
#        s1 ns 10.77.0.11, s2 ns .12, s3 ns .13 (velnor-server :7000 each)
#        redis ns 10.77.0.20 (redis-server on 127.0.0.1:6379, reached through
#                             bench/delay_relay on :6380, DELAY_US each way)
#
# These kernels have no netem: the Redis link's LAN delay comes from the relay.
# It shows a stream replayed through the balancer to every backend, with and
# without the store; new tunnels per second and p99 of one server against the
# fleet, each with and without the store (the store's cost as ratios measured
# in the same run); Redis stopped for OUTAGE_S seconds under load in each
# failure mode; QUIC flows through the UDP balancing; and one Prometheus job
# scraping the three servers with the shipped alert rules.
#
# Needs root (ip netns). Not part of CI. Knobs: RUN_S (5) seconds per rate
# run, THREADS (8) client loops, DELAY_US (200), OUTAGE_S (3), TABLE
# (build/bench/fleet-table.md). Every process it starts is ended by its PID.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh
RUN_S=${RUN_S:-5}
THREADS=${THREADS:-8}
DELAY_US=${DELAY_US:-200}
OUTAGE_S=${OUTAGE_S:-3}
TABLE=${TABLE:-build/bench/fleet-table.md}
PSK=fleet-bench-key-0123456789
[ "$(id -u)" -eq 0 ] || { echo "bench/fleet.sh needs root for its network namespaces" >&2; exit 1; }

cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DVELNOR_TESTS=OFF -DVELNOR_BENCH=ON >/dev/null
cmake --build build/bench -j 2 --target velnor-server fleet_load delay_relay >&2
SERVER=$(pwd)/build/bench/velnor-server
LOAD=$(pwd)/build/bench/bench/fleet_load
RELAY=$(pwd)/build/bench/bench/delay_relay

P=vf$$-
work=$(mktemp -d)
declare -A pid_of=()
cleanup() {
  for name in "${!pid_of[@]}"; do kill "${pid_of[$name]}" 2>/dev/null || true; done
  for name in "${!pid_of[@]}"; do wait "${pid_of[$name]}" 2>/dev/null || true; done
  for ns in cli lb s1 s2 s3 redis hub; do ip netns del "$P$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT INT TERM

# Starts a named background process in a namespace; its PID is kept.
start() { # name ns command...
  local name=$1 ns=$2
  shift 2
  ip netns exec "$P$ns" "$@" >"$work/$name.out" 2>"$work/$name.log" &
  pid_of[$name]=$!
}
stop() { # name
  local pid=${pid_of[$1]:-}
  [ -n "$pid" ] || return 0
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  unset "pid_of[$1]"
}
wait_for() { # file text: bounded, 10 s
  for _ in $(seq 100); do grep -q "$2" "$1" 2>/dev/null && return 0; sleep 0.1; done
  echo "timed out waiting for '$2' in $1" >&2
  return 1
}
in_ns() { local ns=$1; shift; ip netns exec "$P$ns" "$@"; }

# --- network ---
ip netns add "${P}hub"
in_ns hub ip link add br0 type bridge
in_ns hub ip link set br0 up
i=0
for spec in lb:10 s1:11 s2:12 s3:13 redis:20; do
  ns=${spec%%:*}; host=${spec##*:}
  ip netns add "$P$ns"
  ip link add eth0 netns "$P$ns" type veth peer name "p$i" netns "${P}hub"
  in_ns hub ip link set "p$i" master br0 up
  in_ns "$ns" ip addr add "10.77.0.$host/24" dev eth0
  in_ns "$ns" ip link set eth0 up
  in_ns "$ns" ip link set lo up
  i=$((i + 1))
done
ip netns add "${P}cli"
ip link add eth1 netns "${P}lb" type veth peer name eth0 netns "${P}cli"
in_ns lb ip addr add 10.78.0.1/24 dev eth1
in_ns lb ip link set eth1 up
in_ns cli ip addr add 10.78.0.100/24 dev eth0
in_ns cli ip link set eth0 up
in_ns cli ip link set lo up
in_ns cli ip route add default via 10.78.0.1
in_ns lb sysctl -qw net.ipv4.ip_forward=1
# Every ping is a new connection on both sides of the balancer: without these
# the ports in TIME_WAIT run out within a minute and later runs slow down.
for ns in cli lb; do
  in_ns "$ns" sysctl -qw net.ipv4.ip_local_port_range="1024 65535" net.ipv4.tcp_tw_reuse=1
done
for s in s1 s2 s3; do in_ns "$s" ip route add 10.78.0.0/24 via 10.77.0.10; done

# UDP: each client address and port sticks to one server.
in_ns lb nft -f - <<'NFT'
table ip fleet {
  chain pre {
    type nat hook prerouting priority dstnat;
    ip daddr 10.78.0.1 udp dport 7000 dnat to jhash ip saddr . udp sport mod 3 map { 0 : 10.77.0.11, 1 : 10.77.0.12, 2 : 10.77.0.13 }
  }
}
NFT

# --- Redis behind the delaying relay ---
start redis redis redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no --dir "$work" --logfile ""
wait_for "$work/redis.out" "eady to accept connections"
start relay redis "$RELAY" 10.77.0.20 6380 127.0.0.1 6379 "$DELAY_US" 3600
sleep 0.3

servers() { # count store(0/1) mode
  local count=$1 store=$2 mode=${3:-open}
  for n in 1 2 3; do stop "s$n"; done
  for n in $(seq "$count"); do
    {
      echo "[velnor-server]"
      echo "listen = 10.77.0.1$n:7000"
      echo "psk = $PSK"
      # On the fleet's network, for the one Prometheus job that scrapes all.
      echo "metrics = 10.77.0.1$n:9150"
      # Behind the balancer every connection comes from its address.
      echo "max-pending-per-source = 0"
      if [ "$store" = 1 ]; then
        echo "replay-store = redis://10.77.0.20:6380"
        echo "replay-store-failure = $mode"
      fi
    } >"$work/s$n.conf"
    chmod 600 "$work/s$n.conf"
    : >"$work/s$n.log"
    start "s$n" "s$n" "$SERVER" -c "$work/s$n.conf"
    wait_for "$work/s$n.log" "Start velnor quic proxy server"
  done
  stop haproxy
  {
    printf 'global\n  maxconn 8000\ndefaults\n  mode tcp\n  timeout connect 5s\n  timeout client 1h\n  timeout server 1h\n'
    printf 'frontend fleet\n  bind 10.78.0.1:7000\n  default_backend servers\nbackend servers\n  balance leastconn\n'
    for n in $(seq "$count"); do printf '  server s%s 10.77.0.1%s:7000\n' "$n" "$n"; done
  } >"$work/haproxy.cfg"
  start haproxy lb haproxy -db -f "$work/haproxy.cfg"
  for _ in $(seq 50); do in_ns cli bash -c '</dev/tcp/10.78.0.1/7000' 2>/dev/null && return 0; sleep 0.1; done
  echo "the balancer did not start:" >&2
  cat "$work/haproxy.log" >&2
  return 1
}
metric() { # server-number name
  in_ns "s$1" curl -s "10.77.0.1$1:9150/metrics" | awk -v m="$2" '$1 == m { print $2 }'
}
# A Prometheus query in the balancer's namespace: "instance=value" per series.
prom() {
  in_ns lb curl -s --get --data-urlencode "query=$1" http://127.0.0.1:9090/api/v1/query |
    python3 -c 'import json,sys; print(" ".join(r["metric"].get("instance","?")+"="+r["value"][1] for r in json.load(sys.stdin)["data"]["result"]))'
}
field() { # line key
  sed -n "s/.*$2=\([^ ]*\).*/\1/p" <<<"$1"
}

out=()
say() { out+=("$1"); echo "$1"; }
say "# Fleet run $(date -u +%Y-%m-%dT%H:%MZ), $(nproc) cores, load $(cut -d' ' -f1 /proc/loadavg), Redis link delay ${DELAY_US} us each way (bench/delay_relay)"

# --- a replayed stream through the balancer ---
say ""
say "## A ping stream sent once and replayed 5 times through the balancer"
say ""
say "| store | served | refused | refused by s1 / s2 / s3 |"
say "|---|---|---|---|"
for store in 1 0; do
  servers 3 "$store"
  r=$(in_ns cli "$LOAD" replay 10.78.0.1 7000 "$PSK" 5)
  per=$(for n in 1 2 3; do grep -c "Duplicated salt detected" "$work/s$n.log" || true; done | paste -sd/ -)
  say "| $([ "$store" = 1 ] && echo "Redis" || echo "none") | $(field "$r" served) | $(field "$r" refused) | $per |"
done

# --- new tunnels per second and p99: one server against the fleet ---
say ""
say "## New tunnels (ping) through the balancer, $THREADS client loops, ${RUN_S} s each"
say ""
say "| backends | store | tunnels/s | p50 ms | p99 ms |"
say "|---|---|---|---|---|"
declare -A rate p99
for count in 1 3; do
  for store in 0 1; do
    servers "$count" "$store"
    r=$(in_ns cli "$LOAD" rate 10.78.0.1 7000 "$PSK" "$RUN_S" "$THREADS" | tail -1)
    rate[$count$store]=$(field "$r" per_s)
    p99[$count$store]=$(field "$r" p99_ms)
    say "| $count | $([ "$store" = 1 ] && echo Redis || echo none) | $(field "$r" per_s) (failed $(field "$r" failed)) | $(field "$r" p50_ms) | $(field "$r" p99_ms) |"
  done
done
say ""
for count in 1 3; do
  say "- $count backend(s): with the store / without: tunnels/s $(awk -v a="${rate[${count}1]}" -v b="${rate[${count}0]}" 'BEGIN { printf "%.2f", a / b }'), p99 $(awk -v a="${p99[${count}1]}" -v b="${p99[${count}0]}" 'BEGIN { printf "%.2f", a / b }')"
done
say "- fleet / one server, both with the store: tunnels/s $(awk -v a="${rate[31]}" -v b="${rate[11]}" 'BEGIN { printf "%.2f", a / b }')"

# --- Redis stopped under load ---
say ""
say "## Redis stopped for ${OUTAGE_S} s under load (3 backends), per second: ok/failed tunnels"
say ""
for mode in open closed; do
  servers 3 1 "$mode"
  total=$((OUTAGE_S + 6))
  in_ns cli "$LOAD" rate 10.78.0.1 7000 "$PSK" "$total" "$THREADS" >"$work/outage-$mode.txt" &
  pid_of[outage]=$!
  sleep 2
  stop redis
  sleep "$OUTAGE_S"
  start redis redis redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no --dir "$work" --logfile ""
  wait "${pid_of[outage]}" || true
  unset "pid_of[outage]"
  line=$(grep '^second=' "$work/outage-$mode.txt" | sed 's/second=\([0-9]*\) ok=\([0-9]*\) failed=\([0-9]*\)/\2\/\3/' | paste -sd' ' -)
  warns=$(cat "$work"/s[123].log | grep -c "Replay store unavailable" || true)
  backs=$(cat "$work"/s[123].log | grep -c "Replay store available again" || true)
  say "- $mode (Redis down from second 2 to $((2 + OUTAGE_S))): $line; WARN lines $warns, back lines $backs"
done

# --- QUIC through the UDP balancing ---
servers 3 1 open
r=$(in_ns cli "$LOAD" quic 10.78.0.1 7000 "$PSK" 30 20 10.78.0.100)
contexts=$(for n in 1 2 3; do metric "$n" velnor_quic_contexts_created_total; done | paste -sd/ -)
say ""
say "## QUIC through nftables jhash DNAT: 30 flows of 1 init + 20 packets"
say ""
say "- $r; contexts per server s1/s2/s3: $contexts"

# --- one Prometheus job for the fleet, with the shipped alert rules ---
cp contrib/prometheus/velnor-alerts.yml "$work/"
cat >"$work/prometheus.yml" <<PROM
global:
  scrape_interval: 1s
  evaluation_interval: 1s
rule_files:
  - velnor-alerts.yml
scrape_configs:
  - job_name: velnor
    static_configs:
      - targets: ["10.77.0.11:9150", "10.77.0.12:9150", "10.77.0.13:9150"]
PROM
start prometheus lb prometheus --config.file="$work/prometheus.yml" --storage.tsdb.path="$work/tsdb" \
  --web.listen-address=127.0.0.1:9090
wait_for "$work/prometheus.log" "Server is ready to receive web requests"
up=""
for _ in $(seq 20); do
  up=$(prom 'up{job="velnor"}')
  [ "$(wc -w <<<"$up")" -eq 3 ] && break
  sleep 0.5
done
say ""
say "## One Prometheus job scraping the three servers"
say ""
say "- up: $up"
stop redis
sleep 4
say "- Redis stopped 4 s: velnor_replay_store_unavailable: $(prom velnor_replay_store_unavailable)"
alerts=$(in_ns lb curl -s http://127.0.0.1:9090/api/v1/alerts |
  python3 -c 'import json,sys; print(" ".join(a["labels"]["alertname"]+"/"+a["labels"].get("instance","?")+"/"+a["state"] for a in json.load(sys.stdin)["data"]["alerts"]))')
say "- alerts: $alerts (VelnorReplayStoreDown fires after 1 minute; pending until then)"
start redis redis redis-server --bind 127.0.0.1 --port 6379 --save "" --appendonly no --dir "$work" --logfile ""
stop prometheus

mkdir -p "$(dirname "$TABLE")"
printf '%s\n' "${out[@]}" >"$TABLE"
echo "table written to $TABLE"
