#!/usr/bin/env bash
# Velkor inside another CMake project: add_subdirectory of the source tree,
# and FetchContent of a source archive from a local path (no network). Each
# way the project builds only the library, offers velkor::velkor and
# velkor::velkor_static, adds nothing to the outer project's install, and a C
# program linked each way runs against the simulator.
#
# Usage: subproject_test.sh SOURCE_DIR VELKOR_SIM
set -euo pipefail
src=$1 sim=$2
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
. "$here/lib.sh"
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-subproject-test.XXXXXX")
trap 'stop_sim; rm -rf "$work"' EXIT

version=$(project_version "$src")
gen=()
command -v ninja >/dev/null && gen=(-G Ninja)
start_sim "$sim" "$work/sim.log"

# What a release archive holds: the source tree without builds or history.
tar -C "$src" --exclude=./build --exclude=./.git -czf "$work/velkor-src.tar.gz" .
sha=$(sha256sum "$work/velkor-src.tar.gz" | cut -d' ' -f1)

for how in subdirectory fetchcontent; do
  b=$work/$how
  case $how in
    subdirectory) args=(-DVELKOR_SOURCE="$src") ;;
    fetchcontent) args=(-DVELKOR_SOURCE="file://$work/velkor-src.tar.gz" -DVELKOR_SHA256="$sha") ;;
  esac
  cmake -S "$here/subproject" -B "$b" "${gen[@]}" -DCMAKE_BUILD_TYPE=Release -DVELKOR_HOW=$how "${args[@]}" \
        >"$work/$how-configure.log" 2>&1 || { cat "$work/$how-configure.log"; fail "$how: configure"; }
  # Only the library: none of the programs' or tests' packages looked for.
  looked=$(grep -E '^(fmt|nlohmann_json|CLI11|GTest|benchmark|asio)_DIR:' "$b/CMakeCache.txt" || true)
  [ -z "$looked" ] || fail "$how: the subproject looked for: $looked"
  cmake --build "$b" --parallel 2 >"$work/$how-build.log" 2>&1 || { tail -n 40 "$work/$how-build.log"; fail "$how: build"; }
  built=$(find "$b" -type f -not -path '*/_deps/*-src/*' \( -name velkor-sim -o -name velkor -o -name 'velkor_*tests' -o -name velkor_bench \) || true)
  [ -z "$built" ] || fail "$how: a subproject build made programs: $built"

  readelf -d "$b/app-shared" | grep -q 'NEEDED.*\[libvelkor\.so\.1\]' || fail "$how: app-shared does not load libvelkor.so.1"
  ! readelf -d "$b/app-static" | grep -q 'NEEDED.*libvelkor' || fail "$how: app-static loads libvelkor"
  check_app "$b/app-shared" "$how, velkor::velkor"
  check_app "$b/app-static" "$how, velkor::velkor_static"

  # The outer project installs what it chooses: nothing of Velkor's.
  cmake --install "$b" --prefix "$work/$how-prefix" >/dev/null || fail "$how: cmake --install"
  installed=$( (cd "$work/$how-prefix" 2>/dev/null && find . -type f) || true)
  [ -z "$installed" ] || fail "$how: the outer project's install holds Velkor's files: $installed"
done
echo "PASS"
