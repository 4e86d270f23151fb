#!/usr/bin/env bash
# scripts/demo against the build under test: the whole tour passes, and the
# simulator it started is gone afterwards, also when a step fails and when
# the demo is interrupted (SIGINT, as Ctrl+C sends it).
#
# Usage: demo_test.sh BUILD_DIR SOURCE_DIR
set -uo pipefail
set -m  # background jobs keep SIGINT, as a foreground program on a terminal does
build=$1 src=$2
work=$(mktemp -d "${TMPDIR:-/tmp}/velkor-demo-test.XXXXXX")
demo_pid=""
cleanup() {
  [ -n "$demo_pid" ] && kill -KILL "$demo_pid" 2>/dev/null
  exec 5>&- 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
fail() { echo "FAIL: $*" >&2; [ -f "$work/out" ] && sed 's/^/  | /' "$work/out" >&2; exit 1; }

# sim_of OUTPUT: the simulator's pid and address as the demo announced them.
sim_of() { sed -n 's/.*velkor-sim (pid \([0-9]*\)) plays two modules on \([0-9.]*\):.*/\1 \2/p' "$1" | head -n 1; }
# gone PID ADDRESS: no process is left of that simulator.
gone() {
  local pid=$1 addr=$2 i
  for ((i = 0; i < 50; i++)); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  kill -0 "$pid" 2>/dev/null && return 1
  ! pgrep -f -- "velkor-sim .*--bind $addr( |\$)" >/dev/null
}
demo() { timeout -k 10 240 bash "$src/scripts/demo" --no-deps --no-build "$@"; }

# 1. The whole tour, each step as narrated.
demo --build-dir "$build" </dev/null >"$work/out" 2>&1
rc=$?
[ $rc -eq 0 ] || fail "scripts/demo exited with $rc"
for want in "== 1. Which modules answer?" "$ velkor --host" "Firmware upload" \
            "ERROR_BAD_NET_RESP" "77" "ERROR_TIMEOUT" "The tour is over." "stopped)"; do
  grep -qF -- "$want" "$work/out" || fail "the demo's output lacks '$want'"
done
read -r pid addr <<<"$(sim_of "$work/out")"
[ -n "${pid:-}" ] || fail "the demo did not announce its simulator"
gone "$pid" "$addr" || fail "velkor-sim (pid $pid) outlived the demo"
echo "tour: passed, velkor-sim $pid on $addr stopped"

# 2. A step fails: a velkor that fails on "status" stands in for the real one.
mkdir -p "$work/fake/bin"
ln -s "$build/bin/velkor-sim" "$work/fake/bin/velkor-sim"
cat >"$work/fake/bin/velkor" <<EOS
#!/usr/bin/env bash
for a in "\$@"; do [ "\$a" = status ] && { echo "injected failure" >&2; exit 1; }; done
exec "$build/bin/velkor" "\$@"
EOS
chmod +x "$work/fake/bin/velkor"
demo --build-dir "$work/fake" </dev/null >"$work/out" 2>&1
rc=$?
[ $rc -eq 1 ] || fail "a failing step: scripts/demo exited with $rc, expected 1"
grep -q "injected failure" "$work/out" || fail "the failing step did not run"
read -r pid addr <<<"$(sim_of "$work/out")"
[ -n "${pid:-}" ] || fail "the demo did not announce its simulator"
gone "$pid" "$addr" || fail "velkor-sim (pid $pid) outlived the failed demo"
echo "failing step: exit status 1, velkor-sim $pid stopped"

# 3. Ctrl+C while the demo waits at its first pause; SIGINT reaches only the
#    script, so its trap alone must stop the simulator.
mkfifo "$work/stdin"
exec 5<>"$work/stdin"
bash "$src/scripts/demo" --no-deps --no-build --build-dir "$build" --pause <"$work/stdin" >"$work/out" 2>&1 &
demo_pid=$!
for ((i = 0; i < 300; i++)); do
  grep -q "(Enter)" "$work/out" && break
  kill -0 "$demo_pid" 2>/dev/null || break
  sleep 0.1
done
grep -q "(Enter)" "$work/out" || fail "the demo never paused"
read -r pid addr <<<"$(sim_of "$work/out")"
kill -0 "$pid" 2>/dev/null || fail "the simulator is not running during the pause"
kill -INT "$demo_pid" || fail "the demo is gone before the interrupt"
wait "$demo_pid"
rc=$?
demo_pid=""
[ $rc -eq 130 ] || fail "interrupted: scripts/demo exited with $rc, expected 130"
gone "$pid" "$addr" || fail "velkor-sim (pid $pid) outlived the interrupted demo"
echo "Ctrl+C: exit status 130, velkor-sim $pid stopped"
echo "PASS"
