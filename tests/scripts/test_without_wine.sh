#!/usr/bin/env bash
# scripts/test must fail a Windows target whose Wine loader is missing, and
# report it NOT RUN; only an explicit request turns that into a skip. Each case
# stops before anything is configured or built.
# Usage: test_without_wine.sh PATH/TO/scripts/test
set -u
driver=$1 failures=0
# The caller's own choices must not leak in.
clean=(env -u VELKOR_ALLOW_NOT_RUN -u VELKOR_WINE32 VELKOR_SKIP_DEPS=1)

# expect DESCRIPTION WANTED_EXIT(zero|nonzero) GREP_PATTERN COMMAND...
expect() {
  local what=$1 want=$2 pattern=$3 out rc
  shift 3
  out=$(timeout 60 "$@" 2>&1); rc=$?
  if { [ "$want" = zero ] && [ $rc -ne 0 ]; } || { [ "$want" = nonzero ] && [ $rc -eq 0 ]; } ||
     ! grep -qE "$pattern" <<<"$out" || ! grep -qE '^total: [0-9]+ passed, [0-9]+ failed' <<<"$out"; then
    echo "FAIL: $what: exit code $rc, wanted $want and /$pattern/ in:"; echo "$out" | tail -n 15
    failures=$((failures + 1))
  else
    echo "ok: $what (exit code $rc)"
  fi
}

expect "loader pointed elsewhere" nonzero '^win64: NOT RUN \(Wine loader /nonexistent/wine64 is not installed' \
  "${clean[@]}" VELKOR_WINE64=/nonexistent/wine64 bash "$driver" win64
expect "loader pointed elsewhere, total" nonzero '^total: 0 passed, 1 failed$' \
  "${clean[@]}" VELKOR_WINE64=/nonexistent/wine64 bash "$driver" win64
expect "skip asked for by VELKOR_ALLOW_NOT_RUN" zero '^win64: NOT RUN \(.*skipped on request\)' \
  "${clean[@]}" VELKOR_WINE64=/nonexistent/wine64 VELKOR_ALLOW_NOT_RUN=win64 bash "$driver" win64
expect "skip asked for by --allow-not-run" zero '^win64: NOT RUN \(.*skipped on request\)' \
  "${clean[@]}" VELKOR_WINE64=/nonexistent/wine64 bash "$driver" --allow-not-run win64

# The real lookup: the loader's directory hidden by an empty one, in a mount
# namespace of its own (needs root; skipped where that cannot be had).
if [ -d /usr/lib/wine ] && unshare -m true 2>/dev/null; then
  expect "/usr/lib/wine hidden" nonzero '^win64: NOT RUN \(Wine loader /usr/lib/wine/wine64 is not installed' \
    unshare -m bash -c 'mount -t tmpfs -o size=1m none /usr/lib/wine && exec "$@"' hide \
    env -u VELKOR_WINE64 "${clean[@]}" bash "$driver" win64
else
  echo "note: no mount namespace here, the hidden-directory case was not run"
fi
exit $((failures > 0))
