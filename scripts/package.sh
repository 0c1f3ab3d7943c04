#!/usr/bin/env bash
# Builds the Debian package velnor_<version>_<arch>.deb from a Release build.
# Usage: scripts/package.sh [build dir] (default build/release, built first
# when it does not exist). Output: build/package/velnor_<version>_<arch>.deb,
# then lintian's verdict on it (any error fails the script).
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/deps.sh

build=${1:-build/release}
[ -f "$build/build.ninja" ] || bash scripts/build.sh release
cmake --build "$build" --target velnor-server velnor-client >/dev/null

out=build/package
root=$out/root
rm -rf "$out"
mkdir -p "$root/DEBIAN"

DESTDIR=$PWD/$root cmake --install "$build" --prefix /usr --strip >/dev/null
# What Debian's own packaging strips besides the symbols: the compiler's
# version notes.
strip --remove-section=.comment --remove-section=.note "$root/usr/bin/velnor-server" "$root/usr/bin/velnor-client"

version=$(sed -n 's/^CMAKE_PROJECT_VERSION:STATIC=//p' "$build/CMakeCache.txt")
arch=$(dpkg --print-architecture)
doc=$root/usr/share/doc/velnor

# Debian's documentation layout: compressed man pages and changelog, a copyright file.
find "$root/usr/share/man" -type f -exec gzip -9n {} +
licenses=""
for f in "$doc"/licenses/*.txt; do
  licenses+="$(basename "$f" .txt):"$'\n\n'"$(cat "$f")"$'\n\n'
done
rm -r "$doc/licenses"
# velnor's own licence (MIT) heads the copyright file, which Debian keeps
# instead of a licence file of its own.
rm "$doc/LICENSE"
python3 - "$doc/copyright" "$licenses" <<'PY'
import sys
template = open("packaging/debian/copyright.in").read()
own = open("LICENSE").read().rstrip()
text = template.replace("@LICENSE@", own).replace("@LICENSES@", sys.argv[2].rstrip() + "\n")
open(sys.argv[1], "w").write(text)
PY
sed -e "s/@VERSION@/$version/" -e "s/@DATE@/$(date -R -u -d @"${SOURCE_DATE_EPOCH:-$(git log -1 --format=%ct 2>/dev/null || date +%s)}")/" \
  packaging/debian/changelog | gzip -9n > "$doc/changelog.gz"
gzip -9n "$doc/README.md" "$doc"/docs/*.md

for script in postinst prerm postrm; do
  install -m 0755 "packaging/debian/$script" "$root/DEBIAN/$script"
done

# Shared-library dependencies as dpkg-shlibdeps finds them in the binaries.
shlib_dir=$(mktemp -d)
trap 'rm -rf "$shlib_dir"' EXIT
mkdir -p "$shlib_dir/debian"
printf 'Source: velnor\n\nPackage: velnor\nArchitecture: any\n' > "$shlib_dir/debian/control"
depends=$(cd "$shlib_dir" && dpkg-shlibdeps -O "$OLDPWD/$root/usr/bin/velnor-server" \
  "$OLDPWD/$root/usr/bin/velnor-client" | sed -n 's/^shlibs:Depends=//p')
size=$(du -sk --exclude=DEBIAN "$root" | cut -f1)
sed -e "s/@VERSION@/$version/" -e "s/@ARCH@/$arch/" -e "s/@SIZE@/$size/" -e "s/@DEPENDS@/$depends/" \
  packaging/debian/control.in > "$root/DEBIAN/control"
(cd "$root" && find . -type f ! -path './DEBIAN/*' -printf '%P\0' | sort -z | xargs -0 md5sum) \
  > "$root/DEBIAN/md5sums"

deb=$out/velnor_${version}_${arch}.deb
dpkg-deb --root-owner-group --build "$root" "$deb" >/dev/null
echo "$deb"

# lintian as root needs to be told that this is fine.
lintian_args=(--fail-on error)
[ "$(id -u)" -ne 0 ] || lintian_args+=(--allow-root)
lintian "${lintian_args[@]}" "$deb"
