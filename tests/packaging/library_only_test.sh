#!/usr/bin/env bash
# A library-only build (simulator, client, tests and benchmarks left out)
# must look for nothing beyond the compiler and CMake, build, and install
# just the libraries (shared and static), their headers, the pkg-config file
# and the CMake package.
#
# Usage: library_only_test.sh SOURCE_DIR
set -euo pipefail
src=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-libonly-test.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() { echo "FAIL: $*" >&2; exit 1; }

gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
cmake -S "$src" -B "$work/build" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release \
      -DVELKOR_BUILD_SIM=OFF -DVELKOR_BUILD_CLI=OFF -DVELKOR_BUILD_TESTS=OFF -DVELKOR_BUILD_BENCH=OFF \
      >"$work/configure.log" 2>&1 || { cat "$work/configure.log"; fail "configure"; }
# No package of the tools' or tests' dependencies was looked for.
looked=$(grep -E '^(fmt|nlohmann_json|CLI11|GTest|benchmark|asio)_DIR:' "$work/build/CMakeCache.txt" || true)
[ -z "$looked" ] || fail "a library-only configure looked for: $looked"

cmake --build "$work/build" --parallel 2 >"$work/build.log" 2>&1 || { tail -n 30 "$work/build.log"; fail "build"; }
cmake --install "$work/build" --prefix "$work/prefix" >/dev/null || fail "install"
got=$(cd "$work/prefix" && find . -type f -o -type l | sed 's|^\./||' | grep -Ev '^share/doc/velkor-tools/' | sort | tr '\n' ' ')
echo "installed: $got"
for f in $got; do
  case $f in
    include/velkor.h|include/velkor_version.h|lib/libvelkor.so|lib/libvelkor.so.*|lib/libvelkor.a|lib/pkgconfig/velkor.pc|lib/cmake/velkor/*) ;;
    *) fail "a library-only install holds $f" ;;
  esac
done
for f in include/velkor.h lib/libvelkor.so lib/libvelkor.a lib/pkgconfig/velkor.pc lib/cmake/velkor/velkorConfig.cmake; do
  [ -e "$work/prefix/$f" ] || fail "a library-only install lacks $f"
done
echo "PASS"
