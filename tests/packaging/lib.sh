# Shared by the packaging tests: sourced, never run.
#   fail MESSAGE          print FAIL: MESSAGE and exit 1
#   project_version SRC   the version of project(velkor VERSION ...)
#   start_sim EXE LOG     start a simulator of one module (port index 0) on a
#                         loopback address of its own; sets sim_ip, sim_pid
#   stop_sim              stop it (also called on exit by the tests' traps)
#   check_app EXE HOW     run a consumer program against the simulator and
#                         check its one line of output
sim_pid=""
sim_ip=""

fail() { echo "FAIL: $*" >&2; exit 1; }

project_version() {
  sed -n 's/^project(velkor VERSION \([0-9][0-9.]*\).*/\1/p' "$1/CMakeLists.txt"
}

start_sim() {
  local exe=$1 log=$2 i
  sim_ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 2))
  "$exe" --bind "$sim_ip" --ports 0 --no-stdin >"$log" 2>&1 &
  sim_pid=$!
  # Wait for its ready line (or its end), at most 30 s.
  for ((i = 0; i < 300; i++)); do
    grep -q '^listening on' "$log" && return 0
    kill -0 "$sim_pid" 2>/dev/null || break
    sleep 0.1
  done
  cat "$log"
  fail "velkor-sim did not start on $sim_ip"
}

stop_sim() {
  if [ -n "$sim_pid" ]; then
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
    sim_pid=""
  fi
}

check_app() {
  local exe=$1 how=$2 out
  out=$("$exe" "$sim_ip" 2>&1) || fail "app built $how: $out"
  [ "$out" = "velkor $version: port 0 reads A5" ] || fail "app built $how printed '$out'"
  echo "$how: $out"
}
