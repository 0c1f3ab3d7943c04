#!/usr/bin/env bash
# Checks the include rules between the folders of src/ (README, "Source
# layout"): no circle between folders, none between the tunnel's relay and
# request modules, and the lower folders never reach up into a program.
# Prints the folder graph and every broken rule; exits 1 on any.
set -euo pipefail
cd "$(dirname "$0")/../src"

# "from to" for every project include that crosses folders.
edges=$(grep -rEo '^#include "[a-z_]+/' --include='*.h' --include='*.cpp' . |
  sed -E 's#^\./([a-z_]+)/[^:]*:\#include "([a-z_]+)/#\1 \2#' | awk '$1 != $2' | sort -u)
echo "folder includes:"
echo "$edges" | awk '{print "  " $1 " -> " $2}'

status=0
if ! echo "$edges" | tsort >/dev/null 2>&1; then
  echo "circle between folders:"
  echo "$edges" | tsort 2>&1 >/dev/null | sed 's/^/  /'
  status=1
fi

# Folders that must not include from the programs' folders.
forbid() { # folder, forbidden folders...
  local from=$1
  shift
  for to in "$@"; do
    if echo "$edges" | grep -qx "$from $to"; then
      echo "$from/ includes from $to/:"
      grep -rn "#include \"$to/" "$from" | sed 's/^/  /'
      status=1
    fi
  done
}
for low in common crypto dns obfs udp quic wire guard; do
  forbid "$low" app tunnel client
done
forbid wire dns udp quic
forbid client app tunnel udp quic guard
forbid guard crypto obfs dns wire udp quic

# The tunnel's modules register callbacks with each other, but the request
# handshake and the relay between the sockets stay one-way.
if grep -q '#include "tunnel/relay.h"' tunnel/request.h tunnel/request.cpp &&
  grep -q '#include "tunnel/request.h"' tunnel/relay.h tunnel/relay.cpp; then
  echo "tunnel/relay and tunnel/request include each other"
  status=1
fi

[ "$status" = 0 ] && echo "layout: ok"
exit "$status"
