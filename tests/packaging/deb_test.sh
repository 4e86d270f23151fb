#!/usr/bin/env bash
# The Debian packages, made as the deb preset makes them (a build for /usr,
# then cpack): libvelkor1, libvelkor-dev and velkor-tools with their control
# fields and contents, every installed file in exactly one of them, lintian
# without errors, and the three unpacked into a scratch root: a C program
# builds against it (find_package, shared and static; pkg-config) and runs
# against the unpacked velkor-sim, and so does the unpacked velkor.
#
# Usage: deb_test.sh SOURCE_DIR PACKAGING_BUILD_DIR
# The packaging build is kept between runs (only what changed is rebuilt).
set -euo pipefail
src=$1 pb=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-deb-test.XXXXXX")
trap 'stop_sim; rm -rf "$work"' EXIT

version=$(project_version "$src")
arch=$(dpkg --print-architecture)
ma=$(dpkg-architecture -qDEB_HOST_MULTIARCH)

# 1. The packages.
if ! cmake -S "$src" -B "$pb" --preset deb >"$work/configure.log" 2>&1; then
  rm -rf "$pb"   # a build left by an older tree may not reconfigure: start afresh once
  cmake -S "$src" -B "$pb" --preset deb >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
fi
cmake --build "$pb" --parallel 2 >"$work/build.log" 2>&1 || { tail -n 40 "$work/build.log"; fail "build"; }
(cd "$work" && cpack --config "$pb/CPackConfig.cmake" -B "$work/out") >"$work/cpack.log" 2>&1 ||
  { cat "$work/cpack.log"; fail "cpack"; }
packages=(libvelkor1 libvelkor-dev velkor-tools)
declare -A deb
for p in "${packages[@]}"; do
  deb[$p]=$work/out/${p}_${version}_${arch}.deb
  [ -f "${deb[$p]}" ] || fail "no ${p}_${version}_${arch}.deb among: $(cd "$work/out" && ls ./*.deb)"
done
extra=$(cd "$work/out" && ls ./*.deb | grep -vxE "\./(libvelkor1|libvelkor-dev|velkor-tools)_.*\.deb" || true)
[ -z "$extra" ] || fail "cpack made other packages: $extra"
echo "packages: $(cd "$work/out" && ls ./*.deb | tr '\n' ' ')"

# 2. Control fields.
field() { dpkg-deb -f "${deb[$1]}" "$2"; }
for p in "${packages[@]}"; do
  [ "$(field "$p" Version)" = "$version" ] || fail "$p: Version $(field "$p" Version)"
  [ "$(field "$p" Architecture)" = "$arch" ] || fail "$p: Architecture $(field "$p" Architecture)"
  [[ $(field "$p" Maintainer) =~ ^[^\<]+\ \<[^@\>]+@[^@\>]+\>$ ]] || fail "$p: Maintainer '$(field "$p" Maintainer)' has no address"
done
[[ $(field libvelkor1 Depends) == *libc6* ]] || fail "libvelkor1 Depends lacks libc6: $(field libvelkor1 Depends)"
for p in libvelkor-dev velkor-tools; do
  [[ $(field "$p" Depends) == *"libvelkor1 (= $version)"* ]] || fail "$p Depends: $(field "$p" Depends)"
done
[ "$(field libvelkor1 Section)" = libs ] && [ "$(field libvelkor-dev Section)" = libdevel ] ||
  fail "sections: $(field libvelkor1 Section), $(field libvelkor-dev Section)"
dpkg-deb -e "${deb[libvelkor1]}" "$work/control"
grep -qxF "libvelkor 1 libvelkor1 (>= $version)" "$work/control/shlibs" || fail "shlibs: $(cat "$work/control/shlibs")"
grep -qxF "activate-noawait ldconfig" "$work/control/triggers" || fail "libvelkor1 does not trigger ldconfig"
# The trigger alone refreshes the loader's cache: no script calls ldconfig.
for s in postinst postrm; do
  [ ! -e "$work/control/$s" ] || ! grep -q ldconfig "$work/control/$s" || fail "libvelkor1's $s calls ldconfig"
done
# Maintainer and Homepage come from the project's settings.
for p in "${packages[@]}"; do
  [ "$(field "$p" Homepage)" = "https://velkor.example.org/" ] || fail "$p: Homepage '$(field "$p" Homepage)'"
done

# 3. Contents: what each package must hold, and where every installed file went.
declare -A files
for p in "${packages[@]}"; do
  files[$p]=$(dpkg-deb -c "${deb[$p]}" | awk '$1 !~ /^d/ {print substr($6, 2)}' | sort)
done
has() { grep -qxF "$2" <<<"${files[$1]}" || fail "$1 lacks $2"; }
lacks() { ! grep -qE "$2" <<<"${files[$1]}" || fail "$1 holds $(grep -E "$2" <<<"${files[$1]}" | head -1)"; }
L=/usr/lib/$ma
for p in "${packages[@]}"; do has "$p" "/usr/share/doc/$p/copyright"; has "$p" "/usr/share/doc/$p/changelog.gz"; done
has libvelkor1 "$L/libvelkor.so.$version"
has libvelkor1 "$L/libvelkor.so.1"
lacks libvelkor1 '^/usr/(include|bin)/|\.so$|\.a$|pkgconfig|cmake'
for f in /usr/include/velkor.h /usr/include/velkor_version.h "$L/libvelkor.so" "$L/libvelkor.a" \
         "$L/pkgconfig/velkor.pc" "$L/cmake/velkor/velkorConfig.cmake" "$L/cmake/velkor/velkorTargets.cmake"; do
  has libvelkor-dev "$f"
done
lacks libvelkor-dev '\.so\.[0-9]|^/usr/bin/'
has velkor-tools /usr/bin/velkor
has velkor-tools /usr/bin/velkor-sim
D=/usr/share/doc/velkor-tools
for f in README.md CHANGELOG.md docs/cli.md docs/simulator.md docs/panel.md docs/wire.md docs/api.md \
         python/README.md sim/scenarios/side-by-side.json; do
  has velkor-tools "$D/$f"
done
has velkor-tools /usr/share/bash-completion/completions/velkor-sim
# Programs, man pages and completions belong to the tools, whatever the tools bring.
for p in libvelkor1 libvelkor-dev; do lacks "$p" '^/usr/(bin|sbin|share/man|share/bash-completion)/'; done
# A plain install of the same build: each of its files is in exactly one
# package, and the packages hold nothing else but their own doc files.
DESTDIR=$work/full cmake --install "$pb" >/dev/null || fail "cmake --install of the packaging build"
installed=$(cd "$work/full" && find . ! -type d | sed 's|^\.||' | sort)
packaged=$(for p in "${packages[@]}"; do grep -vE "^/usr/share/doc/$p/(copyright|changelog\.gz)$" <<<"${files[$p]}"; done | sort)
dups=$(uniq -d <<<"$packaged")
[ -z "$dups" ] || fail "in more than one package: $dups"
missing=$(comm -23 <(echo "$installed") <(echo "$packaged"))
[ -z "$missing" ] || fail "installed but in no package (an install() without COMPONENT runtime, dev or tools?): $missing"
surplus=$(comm -13 <(echo "$installed") <(echo "$packaged"))
[ -z "$surplus" ] || fail "packaged but not installed: $surplus"

# 4. lintian: no errors; its warnings are printed.
lintian --fail-on error --tag-display-limit 0 "${deb[@]}" >"$work/lintian.log" 2>&1 ||
  { cat "$work/lintian.log"; fail "lintian reports errors"; }
echo "lintian:"; grep -E '^[A-Z]: ' "$work/lintian.log" | sed 's/^/  /' || echo "  (nothing)"
! grep -q 'maintscript-calls-ldconfig' "$work/lintian.log" || fail "lintian: a maintainer script calls ldconfig"

# 5. Unpacked into a scratch root, used as an installed system would be.
root=$work/root
for p in "${packages[@]}"; do dpkg-deb -x "${deb[$p]}" "$root"; done
for b in velkor velkor-sim; do
  ! readelf -d "$root/usr/bin/$b" | grep -qE 'RPATH|RUNPATH' || fail "/usr/bin/$b carries a RUNPATH"
done
# Man pages and the bash completion, once the tools install them.
for m in $(grep '^/usr/share/man/' <<<"${files[velkor-tools]}" || true); do
  [[ $m == *.gz ]] && gzip -t "$root$m" || fail "man page $m is not a valid .gz"
  man -l "$root$m" >/dev/null 2>&1 || fail "man cannot show $m"
done
if grep -qx /usr/share/bash-completion/completions/velkor <<<"${files[velkor-tools]}"; then
  bash -c ". '$root/usr/share/bash-completion/completions/velkor' && complete -p velkor" >/dev/null ||
    fail "the bash completion defines no completion for velkor"
fi
# The static library comes without its debug information.
! objdump -h "$root$L/libvelkor.a" | grep -q '\.debug_' || fail "libvelkor.a in libvelkor-dev holds debug information"
export LD_LIBRARY_PATH=$root$L   # the loader knows nothing of the scratch root
start_sim "$root/usr/bin/velkor-sim" "$work/sim.log"
out=$("$root/usr/bin/velkor" --host "$sim_ip" --json status) || fail "unpacked velkor status: $out"
[[ $out == *'"ok":true'* && $out == *'"firmware"'* ]] || fail "unpacked velkor status printed '$out'"
unset LD_LIBRARY_PATH

cmake -S "$here/consumer" -B "$work/cmake-app" -DCMAKE_PREFIX_PATH="$root/usr" -DVELKOR_EXPECTED_VERSION="$version" \
      >"$work/cmake-app.log" 2>&1 || { cat "$work/cmake-app.log"; fail "find_package(velkor) against the packages"; }
cmake --build "$work/cmake-app" >>"$work/cmake-app.log" 2>&1 || { cat "$work/cmake-app.log"; fail "building against the packages"; }
grep -q "$root$L/cmake/velkor" "$work/cmake-app/CMakeCache.txt" || fail "find_package did not take the unpacked package"
check_app "$work/cmake-app/app-cmake" "against the packages, velkor::velkor"
[ -x "$work/cmake-app/app-static" ] || fail "no velkor::velkor_static in the packages"
! readelf -d "$work/cmake-app/app-static" | grep -q 'NEEDED.*libvelkor' || fail "app-static loads libvelkor"
check_app "$work/cmake-app/app-static" "against the packages, velkor::velkor_static"
PKG_CONFIG_PATH=$root$L/pkgconfig make -s -C "$here/consumer" OUT="$work" CC="${CC:-cc}" "$work/app-pkgconfig" ||
  fail "make with pkg-config against the packages"
check_app "$work/app-pkgconfig" "against the packages, pkg-config"
echo "PASS"
