#!/usr/bin/env bash
# One release number everywhere: project(VERSION) in CMakeLists.txt, and what
# each thing a user sees says of itself.
#
#   version_test.sh VERSION SOURCE_DIR native VELKOR VELKOR_SIM PC_FILE VERSION_HEADER PYTHON
#   version_test.sh VERSION SOURCE_DIR windows FILE...   (DLL and programs: their version resources)
set -euo pipefail
version=$1 src=$2 kind=$3
shift 3
fail() { echo "FAIL: $*" >&2; exit 1; }
checked=0
same() {  # WHAT TEXT
  [ "$2" = "$version" ] || fail "$1 says '$2', the project $version"
  echo "ok  $1: $2"
  checked=$((checked + 1))
}

# The changelog's newest release is this one.
newest=$(sed -n 's/^## \[\{0,1\}\([0-9][0-9.]*\)\]\{0,1\}.*/\1/p' "$src/CHANGELOG.md" | head -1)
same "CHANGELOG.md's newest release" "$newest"
grep -qE "^## \[?$version\]? .*[0-9]{4}-[0-9]{2}-[0-9]{2}" "$src/CHANGELOG.md" ||
  fail "CHANGELOG.md: the heading of $version has no date (YYYY-MM-DD)"

if [ "$kind" = windows ]; then
  for f in "$@"; do
    # The version resource's strings are UTF-16: FileVersion, then its value.
    res=$(strings -el "$f" | grep -A1 -xE 'FileVersion|ProductVersion' | grep -vxE 'FileVersion|ProductVersion|--' || true)
    [ -n "$res" ] || fail "$(basename "$f") has no version resource"
    while read -r v; do same "$(basename "$f")'s version resource" "$v"; done <<<"$res"
  done
  echo "$checked checks"
  exit 0
fi

velkor=$1 sim=$2 pc=$3 header=$4 python=$5
same "velkor --version" "$("$velkor" --version | sed -n 's/^velkor //p')"
same "velkor-sim --version" "$("$sim" --version | grep -oE '[0-9]+\.[0-9]+\.[0-9]+' | head -1)"
same "velkor.pc" "$(sed -n 's/^Version: //p' "$pc")"
same "velkor_version.h" "$(sed -n 's/^#define VELKOR_VERSION_STRING "\(.*\)"/\1/p' "$header")"
same "velkor.__version__" "$(cd "$src/python" && PYTHONDONTWRITEBYTECODE=1 "$python" -c 'import velkor; print(velkor.__version__)')"
# The wheel's version is read from velkor.__version__.
grep -qE '^version = \{attr = "velkor.__version__"\}' "$src/python/pyproject.toml" ||
  fail "python/pyproject.toml does not take its version from velkor.__version__"
! grep -qE '^version = "' "$src/python/pyproject.toml" || fail "python/pyproject.toml has a version of its own"
echo "$checked checks"
