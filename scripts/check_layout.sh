#!/usr/bin/env bash
# Checks the include rules between the folders of src/ against the README's
# "Source layout" table, which is the allow-list: every folder has a row, every
# row a folder, and a folder includes only from the folders its row lists in
# "may include from". Also: no circle between folders, and none between the
# tunnel's relay and request modules. Prints the folder graph and every broken
# rule; exits 1 on any.
set -euo pipefail
cd "$(dirname "$0")/.."

# "folder allowed-folder..." for every row of the table (folders in backticks).
table=$(awk '/^## Source layout/ { on = 1; next } /^## / { on = 0 } on && /^\| `[a-z_]+\/` \|/' README.md |
  awk -F'|' '{
    folder = $2; gsub(/[ `\/]/, "", folder)
    allowed = $4; gsub(/[`\/,]/, " ", allowed); gsub(/—/, "", allowed)
    print folder " " allowed
  }')
if [ -z "$table" ]; then
  echo "README.md has no \"Source layout\" table"
  exit 1
fi

cd src
# "from to" for every project include that crosses folders.
edges=$(grep -rEo '^#include "[a-z_]+/' --include='*.h' --include='*.cpp' . |
  sed -E 's#^\./([a-z_]+)/[^:]*:\#include "([a-z_]+)/#\1 \2#' | awk '$1 != $2' | sort -u)
echo "folder includes:"
echo "$edges" | awk '{print "  " $1 " -> " $2}'

status=0
folders=$(find . -mindepth 1 -maxdepth 1 -type d -printf '%f\n' | sort)
rows=$(echo "$table" | awk '{print $1}' | sort)
for f in $(comm -23 <(echo "$folders") <(echo "$rows")); do
  echo "src/$f/ has no row in the README's \"Source layout\" table"
  status=1
done
for f in $(comm -13 <(echo "$folders") <(echo "$rows")); do
  echo "the README's \"Source layout\" table has a row for $f/, which src/ does not have"
  status=1
done

while read -r from to; do
  [ -n "$from" ] || continue
  if ! echo "$table" | awk -v f="$from" -v t="$to" '$1 == f { for (i = 2; i <= NF; i++) if ($i == t) ok = 1 } END { exit !ok }'; then
    echo "$from/ includes from $to/, which its row in the README does not allow:"
    grep -rn "#include \"$to/" "$from" | sed 's/^/  /'
    status=1
  fi
done <<<"$edges"

if ! echo "$edges" | tsort >/dev/null 2>&1; then
  echo "circle between folders:"
  echo "$edges" | tsort 2>&1 >/dev/null | sed 's/^/  /'
  status=1
fi

# The tunnel's modules register callbacks with each other, but the request
# handshake and the relay between the sockets stay one-way.
if grep -q '#include "tunnel/relay.h"' tunnel/request.h tunnel/request.cpp &&
  grep -q '#include "tunnel/request.h"' tunnel/relay.h tunnel/relay.cpp; then
  echo "tunnel/relay and tunnel/request include each other"
  status=1
fi

[ "$status" = 0 ] && echo "layout: ok"
exit "$status"
