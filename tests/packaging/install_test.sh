#!/usr/bin/env bash
# Installs the build into a temporary prefix, checks what a user gets, and
# builds a small C program against it the two ways a C developer finds a
# library (pkg-config from a Makefile, find_package from CMake); both run
# against the installed simulator on a loopback address of their own.
#
# Usage: install_test.sh BUILD_DIR SOURCE_DIR
set -euo pipefail
build=$1 src=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-install-test.XXXXXX")
sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then kill "$sim_pid" 2>/dev/null || true; wait "$sim_pid" 2>/dev/null || true; fi
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

version=$(sed -n 's/^project(velkor VERSION \([0-9][0-9.]*\).*/\1/p' "$src/CMakeLists.txt")
[ -n "$version" ] || fail "no project version in CMakeLists.txt"
# The newest release in CHANGELOG.md (below any "Unreleased" section) is this version.
top=$(grep '^## ' "$src/CHANGELOG.md" | grep -vi '^## Unreleased' | head -n 1 || true)
[[ $top == "## $version"* ]] || fail "CHANGELOG.md's newest release is '$top', not the project version $version"

prefix=$work/prefix
cmake --install "$build" --prefix "$prefix" >"$work/install.log" || { cat "$work/install.log"; fail "cmake --install"; }

expect=(include/velkor.h include/velkor_version.h
        lib/libvelkor.so "lib/libvelkor.so.${version%%.*}" "lib/libvelkor.so.$version"
        lib/libvelkor.a lib/pkgconfig/velkor.pc lib/cmake/velkor/velkorConfig.cmake lib/cmake/velkor/velkorConfigVersion.cmake
        lib/cmake/velkor/velkorTargets.cmake bin/velkor-sim
        share/doc/velkor-tools/README.md share/doc/velkor-tools/CHANGELOG.md share/doc/velkor-tools/LICENSE
        share/doc/velkor-tools/docs/simulator.md share/doc/velkor-tools/docs/panel.md
        share/doc/velkor-tools/docs/api.md share/doc/velkor-tools/sim/scenarios/side-by-side.json)
[ -e "$build/bin/velkor" ] && expect+=(bin/velkor share/man/man1/velkor.1.gz share/man/man1/velkor-sim.1.gz
                                        share/bash-completion/completions/velkor
                                        share/bash-completion/completions/velkor-sim)
[ -e "$build/bin/velkor-gateway" ] && expect+=(bin/velkor-gateway share/man/man8/velkor-gateway.8.gz
                                                share/velkor/gateway.example.yaml lib/sysusers.d/velkor-gateway.conf)
for f in "${expect[@]}"; do
  [ -e "$prefix/$f" ] || fail "cmake --install did not install $f"
done
grep -q '^#define VELKOR_VERSION_STRING "'"$version"'"' "$prefix/include/velkor_version.h" ||
  fail "installed velkor_version.h does not carry $version"
# Nothing of the build's own (tests, benchmarks, GoogleTest) is installed.
extra=$(cd "$prefix" && find . -type f | grep -Ev '^\./(include/velkor(_version)?\.h|lib/libvelkor\.so\.[0-9.]+|lib/libvelkor\.a|lib/pkgconfig/velkor\.pc|lib/cmake/velkor/.*|bin/velkor(-sim|-gateway)?|share/man/man8/velkor-gateway\.8\.gz|share/velkor/gateway\.example\.yaml|lib/sysusers\.d/velkor-gateway\.conf|lib/systemd/system/velkor-gateway\.service|share/doc/velkor-tools/.*|share/velkor/velkor\.lua|share/man/man1/velkor(-sim)?\.1(\.gz)?|share/bash-completion/completions/velkor(-sim)?)$' || true)
[ -z "$extra" ] || fail "unexpected files installed: $extra"

# Every relative link of the installed documents leads to an installed file.
docdir=$prefix/share/doc/velkor-tools
while IFS= read -r doc; do
  while IFS= read -r target; do
    target=${target%%#*}
    [ -z "$target" ] && continue
    [ -e "$(dirname "$doc")/$target" ] || fail "installed ${doc#"$docdir"/} links to $target, which is not installed"
  done < <(grep -oE '\]\([^)# ]*(#[^) ]*)?\)' "$doc" | sed -E 's/^\]\(//; s/\)$//' | grep -vE '^[a-z]+:' || true)
done < <(find "$docdir" -name '*.md')
# The programs' help and manual pages name installed documents.
for page in "$prefix"/share/man/man1/*.1.gz; do
  [ -e "$page" ] || continue
  for path in $(zcat "$page" | grep -oE '/[^ ]*/share/doc/velkor-tools/[^ ]*\.md' | sort -u); do
    [ -e "$prefix/share/doc/velkor-tools/${path#*/share/doc/velkor-tools/}" ] || fail "$(basename "$page") names $path, not installed"
  done
done

ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))
"$prefix/bin/velkor-sim" --bind "$ip" --ports 0 --no-stdin >"$work/sim.log" 2>&1 &
sim_pid=$!
for ((i = 0; i < 300; i++)); do
  grep -q '^listening on' "$work/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q '^listening on' "$work/sim.log" || { cat "$work/sim.log"; fail "velkor-sim did not start on $ip"; }

# 1. A Makefile with pkg-config.
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
pc_version=$(pkg-config --modversion velkor)
[ "$pc_version" = "$version" ] || fail "pkg-config says version '$pc_version', expected $version"
make -s -C "$here/consumer" OUT="$work" CC="${CC:-cc}" "$work/app-pkgconfig" || fail "make with pkg-config"
out=$("$work/app-pkgconfig" "$ip") || fail "app built with pkg-config: $out"
[ "$out" = "velkor $version: port 0 reads A5" ] || fail "app built with pkg-config printed '$out'"
echo "pkg-config: $out"

# The pkg-config file finds its prefix from its own place: a moved tree works.
mv "$prefix" "$work/moved"
prefix=$work/moved
export PKG_CONFIG_PATH=$prefix/lib/pkgconfig
[ "$(cd "$(pkg-config --variable=includedir velkor)" && pwd -P)" = "$(cd "$prefix/include" && pwd -P)" ] ||
  fail "velkor.pc of a moved tree points to $(pkg-config --variable=includedir velkor)"

# 2. A CMake project with find_package.
cmake -S "$here/consumer" -B "$work/cmake-app" -DCMAKE_PREFIX_PATH="$prefix" \
      -DVELKOR_EXPECTED_VERSION="$version" >"$work/cmake-app.log" 2>&1 ||
  { cat "$work/cmake-app.log"; fail "find_package(velkor) project did not configure"; }
cmake --build "$work/cmake-app" >>"$work/cmake-app.log" 2>&1 ||
  { cat "$work/cmake-app.log"; fail "find_package(velkor) project did not build"; }
out=$("$work/cmake-app/app-cmake" "$ip") || fail "app built with find_package: $out"
[ "$out" = "velkor $version: port 0 reads A5" ] || fail "app built with find_package printed '$out'"
echo "find_package: $out"
# The static library: nothing of libvelkor.so is loaded.
[ -x "$work/cmake-app/app-static" ] || fail "find_package gave no velkor::velkor_static"
! readelf -d "$work/cmake-app/app-static" | grep -q 'NEEDED.*libvelkor' || fail "app-static loads libvelkor"
out=$("$work/cmake-app/app-static" "$ip") || fail "app built with velkor::velkor_static: $out"
[ "$out" = "velkor $version: port 0 reads A5" ] || fail "app built with velkor::velkor_static printed '$out'"
echo "find_package, static: $out"
echo "PASS"
