#!/usr/bin/env bash
# cpack makes the Debian package a user downloads: its control fields, its
# contents, the licence where Debian keeps it, and a pkg-config file that
# works from the unpacked tree.
#
# Usage: deb_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-deb-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(velkor VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
(cd "$work" && cpack --config "$build/CPackConfig.cmake" -G DEB -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack -G DEB"; }
deb=$(find "$work/out" -maxdepth 1 -name "velkor_${version}_*.deb")
[ -n "$deb" ] && [ -f "$deb" ] || fail "no velkor_${version}_<arch>.deb in $(ls "$work/out")"
echo "package: ${deb##*/}"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = velkor ] || fail "Package: $(field Package)"
[ "$(field Version)" = "$version" ] || fail "Version: $(field Version), expected $version"
[ "$(field Architecture)" = "$(dpkg --print-architecture)" ] || fail "Architecture: $(field Architecture)"
[[ $(field Depends) == *libc6* ]] || fail "Depends lacks libc6: $(field Depends)"
[ -n "$(field Description)" ] || fail "no Description"

contents=$(dpkg-deb -c "$deb" | awk '{print $6}')
for f in ./usr/include/velkor.h ./usr/include/velkor_version.h "./usr/lib/libvelkor.so.$version" \
         ./usr/lib/pkgconfig/velkor.pc ./usr/lib/cmake/velkor/velkorConfig.cmake ./usr/bin/velkor-sim \
         ./usr/share/velkor/simulator.md ./usr/share/doc/velkor/copyright ./usr/share/doc/velkor/LICENSE; do
  grep -qxF "$f" <<<"$contents" || fail "the package lacks $f"
done
[ -x "$build/bin/velkor" ] && { grep -qxF ./usr/bin/velkor <<<"$contents" || fail "the package lacks /usr/bin/velkor"; }

dpkg-deb -x "$deb" "$work/root"
grep -q '^License: MIT' "$work/root/usr/share/doc/velkor/copyright" || fail "copyright file names no MIT licence"
PKG_CONFIG_PATH=$work/root/usr/lib/pkgconfig pkg-config --exists "velkor = $version" ||
  fail "unpacked velkor.pc does not give velkor $version"
echo "PASS"
