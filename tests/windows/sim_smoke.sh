#!/usr/bin/env bash
# velkor-sim.exe under Wine, started as a user starts it: one status request
# from the Linux side, then SIGINT, which Wine turns into a console Ctrl+C.
# The module must answer, and the program print "stopped" and exit with 0.
# Usage: sim_smoke.sh WINE_RUN VELKOR_SIM_EXE LOG
set -u
# shellcheck source=stop.sh
source "$(dirname "${BASH_SOURCE[0]}")/stop.sh"
wine_run=$1 exe=$2 log=$3
ip=127.$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1)).$((RANDOM % 250 + 1))

# --exec: the loader takes this pid, so the signal reaches the program once.
"$wine_run" --exec "$exe" --bind "$ip" --ports 0 --no-stdin </dev/null >"$log" 2>&1 &
pid=$!
for ((i = 0; i < 600; i++)); do  # up to 60 s for Wine to start it
  grep -q '^listening on' "$log" && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
reply=""
if grep -q '^listening on' "$log"; then
  reply=$(exec 3<>"/dev/tcp/$ip/51936" && printf '\x04RSta' >&3 &&
          timeout 10 head -c 46 <&3 | od -An -v -tx1 | tr -d ' \n')
fi
stop_after_sigint "$pid"
tr -d '\r' <"$log"

# Status reply: 45 content bytes, R_OK, layout 1, firmware 1.4, module 0, the
# power-on network settings.
if ! grep -q '^listening on' "$log"; then
  echo "FAIL: velkor-sim.exe did not start listening (exit code $rc)"
elif [ ${#reply} -ne 92 ] || [[ $reply != 2d525f4f4b2801010400c0a80164ffffff00c0a80101* ]]; then
  echo "FAIL: velkor-sim.exe on $ip gave no or a wrong status reply: '$reply'"
elif [ $rc -ne 0 ] || ! grep -q '^stopped' "$log"; then
  echo "FAIL: velkor-sim.exe did not stop cleanly on SIGINT (exit code $rc)"
else
  echo "velkor-sim.exe answered on $ip and stopped on SIGINT"
  exit 0
fi
exit 1
