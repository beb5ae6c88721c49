# Sourced by the scripts and tests that start tavms-sim.

# tavmtl_wait_listening LOG [PID [TENTHS]]: waits, a tenth of a second at a
# time and at most TENTHS of them (100 unless given), until the simulator's
# log LOG shows both sides listening. Returns 1, with the log on stderr,
# when the time is up or the simulator of process PID has ended first.
tavmtl_wait_listening() {
  local log=$1 pid=${2:-} tenths=${3:-100} i
  for ((i = 0; i < tenths; i++)); do
    grep -q "side Y listening" "$log" 2>/dev/null && return 0
    [ -z "$pid" ] || kill -0 "$pid" 2>/dev/null || break
    sleep 0.1
  done
  # The last look, after the last nap or the simulator's end.
  grep -q "side Y listening" "$log" 2>/dev/null && return 0
  echo "the simulator did not start; its log:" >&2
  cat "$log" >&2 2>/dev/null
  return 1
}
