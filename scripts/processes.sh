# Sourced by the shell benchmarks and end-to-end tests. Gives a script a
# scratch folder ($work) and a list of the processes it starts ($pids): when
# the script ends, every one of those is ended by its PID and the folder is
# removed. Also a free loopback port and a bounded wait for a log line.
work=$(mktemp -d)
pids=()
vn_cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap vn_cleanup EXIT
# An interrupted script stops here rather than going on without its folder.
trap 'exit 130' INT TERM

# A free loopback TCP port (the kernel's pick; released at once).
free_port() {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# wait_for FILE TEXT [TENTHS]: waits at most TENTHS tenths of a second
# (default 150) until FILE holds TEXT; on timeout prints the file and fails.
wait_for() {
  local _
  for _ in $(seq "${3:-150}"); do
    grep -q -- "$2" "$1" 2>/dev/null && return 0
    sleep 0.1
  done
  echo "timed out waiting for '$2' in $1:" >&2
  cat "$1" >&2
  return 1
}
