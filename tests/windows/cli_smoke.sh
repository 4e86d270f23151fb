#!/usr/bin/env bash
# velkor.exe under Wine, stopped by SIGINT (which Wine turns into a console
# Ctrl+C) while it waits: watch and upload on a module that takes the request
# and never answers end at once (well within their ten-minute time-out) with
# exit status 1 and say Ctrl+C stopped them; panel ends with 0, says
# "stopped" and leaves no upload directory behind.
# Usage: cli_smoke.sh WINE_RUN VELKOR_EXE WINEPREFIX PYTHON WORK_DIR
set -u
# shellcheck source=stop.sh
source "$(dirname "${BASH_SOURCE[0]}")/stop.sh"
wine_run=$1 exe=$2 prefix=$3 python=$4 work=$5
rm -rf "$work" && mkdir -p "$work" || exit 1
: >"$work/module.log"
printf ':0100000055AA\r\n:00000001FF\r\n' >"$work/fw.hex"
ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))

# The module: takes connections and requests, answers nothing; "got" once a
# request is in. Appended, so that emptying the log between cases is safe.
"$python" -c '
import socket, sys
s = socket.socket()
s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
s.bind((sys.argv[1], 51936))
s.listen(8)
print("ready", flush=True)
held = []
while True:
    c, _ = s.accept()
    held.append(c)
    if c.recv(64):
        print("got", flush=True)
' "$ip" >>"$work/module.log" 2>&1 &
module=$!
trap 'kill $module 2>/dev/null' EXIT

# Up to `tenths` tenths of a second for a line matching `pattern` in `file`
# while `pid` lives.
wait_for() {
  local file=$1 pattern=$2 pid=$3 tenths=$4 i
  for ((i = 0; i < tenths; i++)); do
    grep -q "$pattern" "$file" && return 0
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  grep -q "$pattern" "$file"
}
wait_for "$work/module.log" '^ready' "$module" 100 || { echo "FAIL: the silent module did not start"; exit 1; }

panel_dirs() { find "$prefix/drive_c/users" -maxdepth 4 -name 'velkor-panel-*' 2>/dev/null | sort; }

failed=0
# name | arguments | what shows it waits | exit status | text of the stop
cases=(
  "watch|--timeout 10m watch|module:^got|1|Ctrl+C stopped the first read"
  "upload|--timeout 10m upload Z:$work/fw.hex|module:^got|1|upload stopped by Ctrl+C"
  "panel|panel --listen $ip:0|out:Ctrl+C to stop|0|^stopped"
)
for c in "${cases[@]}"; do
  IFS='|' read -r name args waits want text <<<"$c"
  before=$(panel_dirs)
  # --exec: the loader takes this pid, so the signal reaches the program once.
  # shellcheck disable=SC2086
  "$wine_run" --exec "$exe" --host "$ip" $args </dev/null >"$work/$name.log" 2>&1 &
  pid=$!
  where=${waits%%:*} pattern=${waits#*:}
  [ "$where" = module ] && file=$work/module.log || file=$work/$name.log
  # Up to 60 s for Wine to start it and the request to arrive.
  if ! wait_for "$file" "$pattern" "$pid" 600; then
    echo "FAIL: $name did not get to its wait"
    failed=1
  fi
  during=$(panel_dirs)
  stop_after_sigint "$pid"
  tr -d '\r' <"$work/$name.log"
  if [ "$rc" -ne "$want" ]; then
    echo "FAIL: $name exited with $rc after SIGINT, not $want"
    failed=1
  elif ! tr -d '\r' <"$work/$name.log" | grep -q "$text"; then
    echo "FAIL: $name does not say \"$text\""
    failed=1
  fi
  if [ "$name" = panel ]; then
    if [ "$during" = "$before" ]; then
      echo "FAIL: panel made no upload directory"
      failed=1
    elif [ "$(panel_dirs)" != "$before" ]; then
      echo "FAIL: panel left its upload directory: $(panel_dirs)"
      failed=1
    fi
  fi
  # The silent module's "got" lines: the next case waits for its own.
  : >"$work/module.log"
done
[ $failed -eq 0 ] && echo "velkor.exe stopped at once on SIGINT in watch, upload and panel"
exit $failed
