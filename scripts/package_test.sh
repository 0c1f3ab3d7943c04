#!/usr/bin/env bash
# Installs the Debian package on this machine, checks what it created, runs
# the installed server from its unit's command line as the service user,
# pings it through a tunnel with the installed client, then removes and
# purges the package. Needs root (CI runs it on a throwaway machine); as
# another user it only builds and lints the package.
# Usage: scripts/package_test.sh [build dir] (default build/release).
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:-build/release}

bash scripts/package.sh "$build"
deb=$(ls build/package/velnor_*.deb)

# The packaged programs carry the build's hardening: PIE, stack protector,
# checked libc calls, full RELRO. Debian 12's C start files (crt1.o, crti.o)
# carry no IBT/SHSTK note, so no program linked here can show one although
# ours is compiled with -fcf-protection: that one check is left out.
unpacked=$(mktemp -d)
dpkg-deb -x "$deb" "$unpacked"
hardening-check --nocfprotection "$unpacked/usr/bin/velnor-server" "$unpacked/usr/bin/velnor-client" ||
  { rm -rf "$unpacked"; echo "package test: FAILED: hardening-check" >&2; exit 1; }
rm -rf "$unpacked"
if [ "$(id -u)" -ne 0 ]; then
  echo "package test: not root, the package was built and linted but not installed"
  exit 0
fi

# One package test at a time on a machine; apt waits for other dpkg users.
exec 9>/tmp/velnor-package-test.lock
flock -w 600 9
apt_get() { DEBIAN_FRONTEND=noninteractive apt-get -qq -o DPkg::Lock::Timeout=300 "$@" >/dev/null; }

fail() { echo "package test: FAILED: $*" >&2; exit 1; }
work=$(mktemp -d)
server_pid=""
cleanup() {
  [ -z "$server_pid" ] || kill "$server_pid" 2>/dev/null || true
  dpkg-query -W -f='${Status}' velnor 2>/dev/null | grep -q 'ok installed\|config-files' && apt_get purge -y velnor
  rm -rf "$work"
}
trap cleanup EXIT

conf=/etc/velnor/velnor-server.conf
[ ! -e "$conf" ] || fail "$conf exists before the installation"
apt_get install -y "./$deb"

# Files, the user, the configuration created with a random port and key.
for f in /usr/bin/velnor-server /usr/bin/velnor-client /usr/share/man/man8/velnor-server.8.gz \
         /usr/lib/systemd/system/velnor-server.service /usr/share/doc/velnor/copyright; do
  [ -e "$f" ] || fail "$f is missing"
done
grep -q "^MIT License" /usr/share/doc/velnor/copyright || fail "the copyright file lacks velnor's MIT licence"
grep -q "^libuv:" /usr/share/doc/velnor/copyright || fail "the copyright file lacks the third-party notices"
getent passwd velnor >/dev/null || fail "no user velnor"
[ "$(stat -c '%U:%G %a' /etc/velnor)" = "root:velnor 750" ] || fail "/etc/velnor: $(stat -c '%U:%G %a' /etc/velnor)"
[ "$(stat -c '%U:%G %a' "$conf")" = "root:velnor 640" ] || fail "$conf: $(stat -c '%U:%G %a' "$conf")"
port=$(sed -n 's/^listen = 0\.0\.0\.0:\([0-9]*\)$/\1/p' "$conf")
psk=$(sed -n 's/^psk = //p' "$conf")
[ -n "$port" ] && [ "$port" -ge 10000 ] && [ "$port" -le 49999 ] || fail "no random port in $conf"
[ "${#psk}" -eq 31 ] || fail "no 31-character key in $conf"
runuser -u velnor -- velnor-server --check -c "$conf" >/dev/null 2>&1 || fail "--check refuses $conf"
runuser -u nobody -- test -r "$conf" && fail "$conf is readable by other users"

# The unit's own command line, as the unit's user.
read -r -a exec_start <<<"$(sed -n 's/^ExecStart=//p' /usr/lib/systemd/system/velnor-server.service)"
[ "${exec_start[*]}" = "/usr/bin/velnor-server -c $conf" ] || fail "unexpected ExecStart: ${exec_start[*]}"
runuser -u velnor -- "${exec_start[@]}" 2>"$work/server.log" &
server_pid=$!
for _ in $(seq 300); do
  grep -q 'Start velnor quic proxy server' "$work/server.log" && break
  kill -0 "$server_pid" 2>/dev/null || fail "the server ended: $(cat "$work/server.log")"
  sleep 0.1
done
grep -q 'Start velnor quic proxy server' "$work/server.log" || fail "the server never got ready"
# The first configuration's key and mode are not weak.
! grep -q 'psk is\|holds a key' "$work/server.log" || fail "weak key reported: $(cat "$work/server.log")"

printf '[velnor-client]\nserver = 127.0.0.1:%s\npsk = %s\n' "$port" "$psk" > "$work/client.conf"
velnor-client --ping -c "$work/client.conf" >"$work/ping.out" 2>"$work/client.log" || true
grep -q "^Pong from 127.0.0.1:$port in" "$work/ping.out" || fail "no pong: $(cat "$work/ping.out" "$work/client.log")"
kill "$server_pid"
wait "$server_pid" 2>/dev/null || true
server_pid=""

# Removing keeps the configuration, purging removes it.
apt_get remove -y velnor
[ ! -e /usr/bin/velnor-server ] || fail "the program survived the removal"
[ -f "$conf" ] || fail "the removal took $conf"
apt_get purge -y velnor
[ ! -e "$conf" ] && [ ! -e /etc/velnor ] || fail "the purge left /etc/velnor"
echo "package test: OK ($deb)"
