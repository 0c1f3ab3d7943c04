#!/usr/bin/env bash
# The package under a real systemd: boots a minimal Debian 12 with systemd as
# PID 1 in a container that shares this machine's network, installs the
# package in it and drives the units as an operator would, talking to the
# servers from outside the container over loopback.
#
# Usage: tests/system/run.sh [build dir] (default build/release).
# Needs root; prints one "system test: SKIPPED: reason" line and exits 0 where
# the machine cannot boot a container. The root is built once by debootstrap
# and cached in $VELNOR_SYSTEST_CACHE (default /var/cache/velnor-systest),
# rebuilt when missing or older than a week; every run boots it with a
# throw-away overlay, so each run installs the package fresh. CI=true (or
# VELNOR_SYSTEST_SHORT=1) runs the restart check with fewer connections.
set -euo pipefail
cd "$(dirname "$0")/../.."
build=${1:-build/release}
here=tests/system

skip() { echo "system test: SKIPPED: $*"; exit 0; }
fail() {
  echo "system test: FAILED: $*" >&2
  if [ -n "${pid1:-}" ]; then
    echo "--- container journal (velnor units)" >&2
    inside journalctl --no-pager -o short-monotonic -u 'velnor*' 2>&1 | tail -40 >&2 || true
  fi
  exit 1
}
step() { echo "== system: $*"; }

[ "$(id -u)" -eq 0 ] || skip "not root"
bash scripts/deps.sh debootstrap systemd-container util-linux python3 curl
command -v systemd-nspawn >/dev/null || skip "systemd-nspawn is not installed"

short=${VELNOR_SYSTEST_SHORT:-}
[ "${CI:-}" = true ] && short=1
pings=300
[ -n "$short" ] && pings=100

# --- the cached root ---------------------------------------------------------
cache=${VELNOR_SYSTEST_CACHE:-/var/cache/velnor-systest}
root=$cache/bookworm
# Packages the root carries besides the base: systemd itself, what the
# package's scripts call, and the libraries the binaries link, so that an
# installation needs no download.
root_packages=systemd,systemd-sysv,dbus,adduser,procps,iproute2,libuv1,libc-ares2,libsodium23,libargon2-1,libssl3,libinih1,libargtable2-0,libprometheus-cpp-core1.0,libprometheus-cpp-pull1.0,libsystemd0
mkdir -p "$cache"
exec 8>"$cache/lock"
flock -w 900 8 || fail "another system test holds $cache/lock"
stamp=$root.stamp
if [ ! -f "$stamp" ] || [ -n "$(find "$stamp" -mtime +7)" ] || [ "$(cat "$stamp")" != "$root_packages" ]; then
  step "building the container root in $root (debootstrap, once a week)"
  rm -rf "$root.new"
  if ! debootstrap --variant=minbase --include="$root_packages" bookworm "$root.new" \
      http://deb.debian.org/debian >"$cache/debootstrap.log" 2>&1; then
    tail -5 "$cache/debootstrap.log" >&2
    rm -rf "$root.new"
    skip "debootstrap could not build a Debian 12 root (log: $cache/debootstrap.log)"
  fi
  # No getty or network set-up inside: the container shares the host's network.
  rm -f "$root.new"/etc/systemd/system/getty.target.wants/*
  rm -rf "$root" "$stamp"
  mv "$root.new" "$root"
  echo "$root_packages" >"$stamp"
fi

# --- the package and the run's own files -------------------------------------
bash scripts/package.sh "$build" >/dev/null
deb=$(ls build/package/velnor_*.deb)
work=$(mktemp -d /tmp/velnor-systest.XXXXXX)
cp "$deb" "$work/velnor.deb"
chmod 755 "$work"
client=$PWD/$build/velnor-client

nspawn_pid=""
pid1=""
host_pids=()
cleanup() {
  for p in "${host_pids[@]}"; do kill "$p" 2>/dev/null || true; done
  if [ -n "$nspawn_pid" ] && kill -0 "$nspawn_pid" 2>/dev/null; then
    # nspawn turns SIGTERM into an orderly shutdown of the container.
    kill -TERM "$nspawn_pid" 2>/dev/null || true
    for _ in $(seq 100); do kill -0 "$nspawn_pid" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn_pid" 2>/dev/null || true
    wait "$nspawn_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}
trap cleanup EXIT

inside() {
  nsenter -t "$pid1" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 "$@"
}

# --- boot --------------------------------------------------------------------
step "booting systemd in a container"
systemd-nspawn --quiet --register=no --keep-unit -D "$root" --volatile=overlay \
  --bind-ro="$work:/velnor-test" -b --console=passive >"$work/nspawn.log" 2>&1 &
nspawn_pid=$!
for _ in $(seq 100); do
  pid1=$(pgrep -P "$nspawn_pid" -x systemd || true)
  [ -n "$pid1" ] && break
  kill -0 "$nspawn_pid" 2>/dev/null || break
  sleep 0.2
done
if [ -z "$pid1" ]; then
  sed 's/^/  /' "$work/nspawn.log"
  skip "this machine could not boot a container (systemd-nspawn output above)"
fi
# Until its bus is up systemctl fails at once; then --wait holds until boot ends.
state=""
for _ in $(seq 120); do
  state=$(timeout 120 nsenter -t "$pid1" -a systemctl is-system-running --wait 2>/dev/null || true)
  case "$state" in running | degraded) break ;; esac
  sleep 0.5
done
case "$state" in
  running | degraded) ;;
  *) skip "the container's systemd did not come up (state: ${state:-none})" ;;
esac
[ "$(inside ps -o comm= -p 1)" = systemd ] || fail "PID 1 in the container is not systemd"

# Every "wait until" below is bounded: 300 tries of 0.1 s.
wait_for() {
  for _ in $(seq 300); do "$@" >/dev/null 2>&1 && return 0; sleep 0.1; done
  return 1
}
ping_port() { # port [config] -> 0 on a pong
  local conf=$work/ping-$1.conf
  printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\n' "$1" "$psk" >"$conf"
  "$client" --ping -c "$conf" 2>>"$work/ping.log" | grep -q "^Pong from 127.0.0.1:$1 in"
}
active() { [ "$(inside systemctl is-active "$1" || true)" = "$2" ]; }
exposure() { # unit -> the overall exposure figure of systemd-analyze security
  inside systemd-analyze security --no-pager "$1" 2>/dev/null |
    sed -n 's/^→ Overall exposure level for .*: \([0-9.]*\) .*/\1/p'
}

# --- 1. installation and the main service --------------------------------------
step "install: user, /etc/velnor, first configuration, units"
inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  /velnor-test/velnor.deb >"$work/apt.log" 2>&1 || {
  # The root holds every library today's package needs; a new dependency
  # comes from the archive.
  inside apt-get update -q >>"$work/apt.log" 2>&1
  inside env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    /velnor-test/velnor.deb >>"$work/apt.log" 2>&1 || fail "apt could not install: $(tail -5 "$work/apt.log")"
}
conf=/etc/velnor/velnor-server.conf
inside getent passwd velnor >/dev/null || fail "no user velnor"
[ "$(inside stat -c '%U:%G %a' /etc/velnor)" = "root:velnor 750" ] || fail "/etc/velnor: $(inside stat -c '%U:%G %a' /etc/velnor)"
[ "$(inside stat -c '%U:%G %a' "$conf")" = "root:velnor 640" ] || fail "$conf: $(inside stat -c '%U:%G %a' "$conf")"
for u in velnor-server.service velnor-server.socket velnor-server-activated.service \
         velnor-server@.service velnor-server@.socket velnor-server-activated@.service velnor-client@.service; do
  inside test -f "/usr/lib/systemd/system/$u" || fail "unit $u is missing"
done
port=$(inside sed -n 's/^listen = 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$conf")
psk=$(inside sed -n 's/^psk = //p' "$conf")
[ -n "$port" ] && [ -n "$psk" ] || fail "no port or key in the first configuration"
# The first configuration keeps clients off the host's loopback, where the
# peers below listen: open it as an operator would.
inside grep -qx 'deny-destinations = loopback, unspecified, link-local, private, cgnat' "$conf" ||
  fail "the first configuration does not deny loopback, unspecified, link-local, private and cgnat"
inside sh -c "echo 'allow-destinations = 127.0.0.1' >>$conf"

step "velnor-server.service: its check, readiness, its user, its capabilities, a ping from outside"
inside systemctl start velnor-server.service || fail "systemctl start velnor-server.service failed"
pre=$(inside systemctl show -p ExecStartPre --value velnor-server.service)
case "$pre" in
  *"--check -c $conf"*"code=exited ; status=0 "* | *"--check -c $conf"*"code=exited ; status=0/SUCCESS"*) ;;
  *) fail "the ExecStartPre check did not run and pass: $pre" ;;
esac
main_pid=$(inside systemctl show -p MainPID --value velnor-server.service)
[ "$main_pid" -gt 0 ] || fail "no main process"
[ "$(inside ps -o user= -p "$main_pid")" = velnor ] || fail "the server runs as $(inside ps -o user= -p "$main_pid")"
# CAP_NET_BIND_SERVICE (10), nothing else, and no way back to more: CAP_NET_RAW
# (13) only comes with the documented drop-in for egress-interface.
for set in CapEff CapPrm CapBnd CapAmb; do
  v=$(inside sed -n "s/^$set:\t//p" "/proc/$main_pid/status")
  [ "$v" = 0000000000000400 ] || fail "$set of the server is $v, not the unit's one capability"
done
# Type=notify: start returns once the server has said it serves, so the
# very first connection must be answered, with no retry.
[ "$(inside systemctl show -p Type --value velnor-server.service)" = notify ] || fail "velnor-server.service is not Type=notify"
ping_port "$port" || fail "no pong right after systemctl start returned (port $port): $(tail -3 "$work/ping.log")"

step "systemctl reload: the same process reads its file again; a broken file fails the reload and changes nothing"
inside systemctl reload velnor-server.service || fail "systemctl reload failed"
[ "$(inside systemctl show -p MainPID --value velnor-server.service)" = "$main_pid" ] || fail "reload replaced the process"
inside cp -p "$conf" "$conf.good"
inside sh -c "echo 'no-such-key = 1' >>$conf"
if inside systemctl reload velnor-server.service 2>/dev/null; then fail "a reload of a broken file succeeded"; fi
inside mv "$conf.good" "$conf"
[ "$(inside systemctl show -p MainPID --value velnor-server.service)" = "$main_pid" ] || fail "a refused reload replaced the process"
active velnor-server.service active || fail "the server is not active after a refused reload"
ping_port "$port" || fail "no pong after the reloads: $(tail -3 "$work/ping.log")"

step "systemctl stop: the listener closes at once, an open tunnel finishes within the grace"
python3 "$here/peers.py" tcp-echo "$work/tcp.port" &
host_pids+=($!)
wait_for test -s "$work/tcp.port" || fail "the TCP echo peer did not start"
forward=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\ntunnel = 127.0.0.1:%s=127.0.0.1:%s\n' \
  "$port" "$psk" "$forward" "$(cat "$work/tcp.port")" >"$work/forward.conf"
"$client" -c "$work/forward.conf" 2>"$work/forward-client.log" &
forward_pid=$!
host_pids+=($forward_pid)
wait_for python3 -c "import socket; socket.create_connection(('127.0.0.1', $forward), timeout=1)" ||
  fail "the client's port forward did not open"
python3 "$here/peers.py" hold "$forward" "$work/go" >"$work/hold.out" 2>&1 &
hold_pid=$!
host_pids+=($hold_pid)
wait_for grep -q '^open$' "$work/hold.out" || fail "no tunnel through the forward: $(cat "$work/hold.out")"
inside systemctl stop velnor-server.service &
stop_pid=$!
stopping() { inside journalctl -u velnor-server.service -o cat | grep -q 'Stopping: no new connections'; }
wait_for stopping || fail "the server did not begin its stop"
ping_port "$port" && fail "a new connection was served after the stop began"
touch "$work/go"
wait "$hold_pid" || fail "the open tunnel did not finish: $(cat "$work/hold.out")"
wait "$stop_pid" || fail "systemctl stop failed"
active velnor-server.service inactive || fail "velnor-server.service did not stop"
inside journalctl -u velnor-server.service -o cat | grep -q 'Every tunnel finished' ||
  fail "the server did not end on its last tunnel"
kill "$forward_pid"

step "StateDirectory keeps the replay filter: a stream recorded before a restart is refused after it"
# The unit's state directory holds the file; the key is opt-in. The first
# configuration drains what does not authenticate, which logs each refusal at
# INFO only (one WARN sums them up): INFO shows the replay's own line.
printf 'replay-state = /var/lib/velnor/replay-state\nlog-level = info\n' | inside tee -a "$conf" >/dev/null
inside systemctl start velnor-server.service || fail "velnor-server.service did not start with replay-state"
python3 "$here/peers.py" record "$work/record.port" "$port" "$work/recorded" &
record_pid=$!
host_pids+=($record_pid)
wait_for test -s "$work/record.port" || fail "the recording relay did not start"
ping_port "$(cat "$work/record.port")" || fail "no pong through the recording relay: $(tail -3 "$work/ping.log")"
wait "$record_pid" || fail "the recording relay failed"
[ -s "$work/recorded" ] || fail "nothing was recorded"
inside systemctl restart velnor-server.service || fail "restart failed"
[ "$(inside stat -c '%U %a' /var/lib/velnor/replay-state)" = "velnor 600" ] ||
  fail "replay state file: $(inside stat -c '%U %a' /var/lib/velnor/replay-state 2>&1)"
invocation=$(inside systemctl show -p InvocationID --value velnor-server.service)
got=$(python3 "$here/peers.py" replay "$port" "$work/recorded")
[ "$got" = 0 ] || fail "the replayed stream got $got bytes back after the restart"
refused_replay() {
  inside journalctl _SYSTEMD_INVOCATION_ID="$invocation" -o cat | grep -q 'Duplicated salt detected'
}
wait_for refused_replay || fail "the server after the restart did not refuse the recorded stream"
inside systemctl stop velnor-server.service

# --- 2. socket activation ----------------------------------------------------
step "socket activation: TCP starts velnor-server-activated.service"
inside systemctl stop velnor-server.service
# The documented way to move the socket's port: a drop-in that resets the lists.
inside mkdir -p /etc/systemd/system/velnor-server.socket.d
printf '[Socket]\nListenStream=\nListenDatagram=\nListenStream=%s\nListenDatagram=%s\n' "$port" "$port" |
  inside tee /etc/systemd/system/velnor-server.socket.d/port.conf >/dev/null
inside systemctl daemon-reload
inside systemctl start velnor-server.socket || fail "velnor-server.socket did not start"
active velnor-server-activated.service inactive || fail "the activated service runs before any connection"
ping_port "$port" || fail "no pong through the activated socket: $(tail -3 "$work/ping.log")"
active velnor-server-activated.service active || fail "the first connection did not start velnor-server-activated.service"

step "socket activation: a QUIC init datagram starts the service and is answered"
python3 "$here/peers.py" udp-echo "$work/udp.port" &
host_pids+=($!)
wait_for test -s "$work/udp.port" || fail "the UDP echo peer did not start"
inside systemctl stop velnor-server-activated.service 2>/dev/null
active velnor-server.socket active || fail "stopping the service took its socket"
quic_local=$(python3 -c 'import socket; s=socket.socket(socket.AF_INET, socket.SOCK_DGRAM); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\nquic-tunnel = 127.0.0.1:%s=127.0.0.1:%s\n' \
  "$port" "$psk" "$quic_local" "$(cat "$work/udp.port")" >"$work/quic.conf"
"$client" -c "$work/quic.conf" 2>"$work/quic-client.log" &
host_pids+=($!)
wait_for grep -q "$quic_local" "$work/quic-client.log" || true
python3 "$here/peers.py" quic "$quic_local" | grep -q "^echo ok$" ||
  fail "no QUIC echo through the activated UDP socket: $(tail -3 "$work/quic-client.log")"
active velnor-server-activated.service active || fail "the datagram did not start the service"

step "socket activation: velnor-server@PORT.socket serves its own port"
port2=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
inside sh -c "sed 's/^listen = .*/listen = 0.0.0.0:$port2/' $conf > /etc/velnor/$port2.conf && chown root:velnor /etc/velnor/$port2.conf && chmod 640 /etc/velnor/$port2.conf"
inside systemctl start "velnor-server@$port2.socket" || fail "velnor-server@$port2.socket did not start"
ping_port "$port2" || fail "no pong from velnor-server@$port2.socket: $(tail -3 "$work/ping.log")"
active "velnor-server-activated@$port2.service" active || fail "velnor-server-activated@$port2.service is not running"

step "socket activation: $pings new connections through two restarts, none lost"
(
  ok=0
  for _ in $(seq "$pings"); do
    ping_port "$port" && ok=$((ok + 1))
    echo >>"$work/restart.progress"
  done
  echo "$ok" >"$work/restart.ok"
) &
loop=$!
host_pids+=($loop)
for n in $((pings / 3)) $((2 * pings / 3)); do
  # Restart once a third and once two thirds of the connections have gone by.
  for _ in $(seq 1200); do
    [ "$(grep -c '' "$work/restart.progress" 2>/dev/null || true)" -ge "$n" ] && break
    sleep 0.1
  done
  inside systemctl restart velnor-server-activated.service || fail "restart failed"
done
wait "$loop"
ok=$(cat "$work/restart.ok")
[ "$ok" -eq "$pings" ] || fail "$((pings - ok)) of $pings connections were lost across two restarts: $(tail -3 "$work/ping.log")"

# --- 4. the client's template unit ---------------------------------------------
step "velnor-client@NAME.service serves SOCKS5 from /etc/velnor/NAME.conf"
python3 "$here/peers.py" http "$work/http.port" &
host_pids+=($!)
wait_for test -s "$work/http.port" || fail "the HTTP peer did not start"
socks=$(python3 -c 'import socket; s=socket.socket(); s.bind(("127.0.0.1",0)); print(s.getsockname()[1])')
printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\nsocks5 = 127.0.0.1:%s\n' "$port" "$psk" "$socks" |
  inside sh -c 'cat > /etc/velnor/laptop.conf && chown root:velnor /etc/velnor/laptop.conf && chmod 640 /etc/velnor/laptop.conf'
inside systemctl start velnor-client@laptop.service || fail "velnor-client@laptop.service did not start"
page=""
for _ in $(seq 50); do
  page=$(curl -s --max-time 5 --socks5-hostname "127.0.0.1:$socks" "http://127.0.0.1:$(cat "$work/http.port")/" || true)
  [ -n "$page" ] && break
  sleep 0.1
done
[ "$page" = "velnor system test page" ] || fail "no page through velnor-client@laptop's SOCKS5 port: '$page'"

step "every unit verifies, a template instance with a name as well as one with a port"
for u in velnor-server.service velnor-server.socket velnor-server-activated.service velnor-server@second.service \
         "velnor-server@$port2.socket" "velnor-server-activated@$port2.service" velnor-client@laptop.service; do
  out=$(inside systemd-analyze verify --man=no "$u" 2>&1) || fail "systemd-analyze verify $u: $out"
  [ -z "$out" ] || fail "systemd-analyze verify $u: $out"
done

# --- 5. exposure and the journal ------------------------------------------------
step "systemd-analyze security (online) at most 2.0 for every service; no key in the journal"
for u in velnor-server.service velnor-server-activated.service "velnor-server@second.service" \
         "velnor-server-activated@$port2.service" velnor-client@laptop.service; do
  e=$(exposure "$u")
  [ -n "$e" ] || fail "systemd-analyze security gave no figure for $u"
  python3 -c "import sys; sys.exit(0 if float('$e') <= 2.0 else 1)" || fail "$u is exposed at $e"
  echo "  $u: $e"
done
if inside journalctl --no-pager -o cat | grep -qF "$psk"; then
  fail "the journal holds the key"
fi

# --- 6. removal and purge ------------------------------------------------------
step "remove stops every unit and instance; purge leaves only the user"
inside env DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velnor >>"$work/apt.log" 2>&1 || fail "apt remove failed"
left=$(inside systemctl list-units --all --no-legend --plain 'velnor-server*' 'velnor-client*' |
  awk '$3 != "inactive" {print $1 " (" $3 ")"}')
[ -z "$left" ] || fail "active after the removal: $left"
inside pgrep -u velnor >/dev/null && fail "processes of velnor run after the removal: $(inside pgrep -a -u velnor)"
inside test -f "$conf" || fail "the removal took $conf"
# What the test added as the administrator goes first, as an administrator's would.
inside rm -r /etc/systemd/system/velnor-server.socket.d /etc/velnor/laptop.conf "/etc/velnor/$port2.conf"
inside env DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velnor >>"$work/apt.log" 2>&1 || fail "apt purge failed"
# Debian leaves a system user in place on purge; nothing else may stay.
leftovers=$(inside find / -xdev \( -path /proc -o -path /sys -o -path /var/cache/apt \
  -o -path /run -o -path /velnor-test \) -prune -o -name '*velnor*' -print)
[ -z "$leftovers" ] || fail "the purge left: $leftovers"

echo "system test: OK"
