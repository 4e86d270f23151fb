# Sourced by the Wine smoke tests. stop_after_sigint PID: sends SIGINT, gives
# the program up to 30 s to end (Wine is slow to start and to stop), kills it
# after that, and sets rc to its exit status.
stop_after_sigint() {
  local pid=$1 i
  kill -INT "$pid" 2>/dev/null
  for ((i = 0; i < 300; i++)); do
    kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  kill -KILL "$pid" 2>/dev/null
  wait "$pid"
  rc=$?
}
