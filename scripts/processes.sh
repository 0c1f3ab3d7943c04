# Sourced by the shell benchmarks and end-to-end tests. Gives a script a
# scratch folder ($work, named after $VN_WORK_NAME when set) and a list of the
# processes it starts ($pids, and $pid_by_name for those started by `start`):
# when the script ends, every one of those is stopped by its PID and the
# folder is removed. Also a free loopback port and bounded waits for a log
# line or a listening socket.
work=$(mktemp -d "/tmp/${VN_WORK_NAME:-velnor}.XXXXXX")
pids=()
declare -A pid_by_name
started_pid=

# Messages go through the script's own `log` when it has one.
vn_note() {
  if declare -F log >/dev/null; then log "$*"; else echo "$*" >&2; fi
}

# start NAME CMD...: runs CMD in the background with its output in
# $work/NAME.log; the PID is left in started_pid and remembered for cleanup.
start() {
  local name=$1
  shift
  "$@" >"$work/$name.log" 2>&1 &
  started_pid=$!
  pids+=("$started_pid")
  pid_by_name[$name]=$started_pid
}

# stop PID: SIGTERM, up to 5 s of grace, then SIGKILL; reaps the child and
# forgets it.
stop() {
  local pid=$1 i p
  kill -TERM "$pid" 2>/dev/null || true
  for ((i = 0; i < 50; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  local kept=()
  for p in "${pids[@]}"; do [ "$p" = "$pid" ] || kept+=("$p"); done
  pids=("${kept[@]}")
}

vn_cleanup() {
  local pid
  for pid in "${pids[@]}"; do stop "$pid"; done
  rm -rf "$work"
}
trap vn_cleanup EXIT
# An interrupted script stops here rather than going on without its folder.
trap 'exit 130' INT TERM

# A port that is free for both TCP and UDP on 127.0.0.1 right now (the
# kernel's pick; released at once).
free_port() {
  python3 - <<'PY'
import socket
for _ in range(100):
    t = socket.socket(); t.bind(("127.0.0.1", 0)); port = t.getsockname()[1]
    u = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
    try:
        u.bind(("127.0.0.1", port))
    except OSError:
        continue
    finally:
        t.close(); u.close()
    print(port); break
PY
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

# wait_listen PORT tcp|udp PID: until something listens on the port (10 s at
# most); fails early when PID has ended.
wait_listen() {
  local port=$1 proto=$2 pid=$3 i flag=-Hltn
  [ "$proto" = udp ] && flag=-Hlun
  for ((i = 0; i < 200; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      vn_note "process $pid ended before listening on $proto port $port"
      return 1
    fi
    [ -n "$(ss $flag "sport = :$port" 2>/dev/null)" ] && return 0
    sleep 0.05
  done
  vn_note "nothing listens on $proto port $port after 10 s"
  return 1
}
