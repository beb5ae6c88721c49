#!/usr/bin/env bash
# The benchmark's own load: a quick busy run prints its figures with their
# spread and leaves nothing behind, and a busy run ended by a signal, however
# hard, leaves no spinner and no server running.
#
#   busy_load_test.sh path/to/tavmtl_bench
set -uo pipefail

bench=$1
source "$(dirname "$0")/../../tools/tests/loopback.sh"
tavmtl_sides 1
blackhole=$X
tavmtl_sides
sides=$X,$Y,$blackhole

tmp=$(mktemp -d)
# A request lock of the test's own, shared with no other run.
mkdir -m 700 "$tmp/runtime"
export XDG_RUNTIME_DIR=$tmp/runtime
pid=
sessions=()
# Whatever a failing case left running goes with the test.
cleanup() {
  local s
  for s in "${sessions[@]}"; do kill -KILL $(pgrep -s "$s") 2>/dev/null; done
  rm -rf "$tmp"
}
trap cleanup EXIT
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

# Starts the benchmark in a session of its own, so that every process it
# starts can be found by the session id, which is its process id. A
# background job of a script ignores SIGINT; the benchmark gets it back, as
# when it runs in the foreground of a terminal.
start_bench() {
  setsid env --default-signal=INT "$bench" --benchmark_color=false --sides="$sides" "$@" \
    >"$tmp/out" 2>&1 &
  pid=$!
  sessions+=("$pid")
}

# Waits up to 10 s for the benchmark itself to end.
bench_ended() {
  local i
  for i in $(seq 100); do
    kill -0 "$pid" 2>/dev/null || { wait "$pid" 2>/dev/null; return 0; }
    sleep 0.1
  done
  return 1
}

# Waits up to 10 s for the benchmark's session to be empty.
session_ended() {
  local i
  for i in $(seq 100); do
    pgrep -s "$pid" >/dev/null || return 0
    sleep 0.1
  done
  echo "left running:"; ps -o pid,comm,args -s "$pid"
  return 1
}

spinners() { pgrep -s "$pid" -x tavmtl-load | wc -l; }

# A quick busy run: two spinners, the spread of every figure, the targets.
start_bench --quick --rounds=2 --busy=2
wait "$pid" || fail "the quick busy run exited with $?: $(cat "$tmp/out")"
grep -q '^load: 2 spinning processes' "$tmp/out" || fail "the load is not described"
grep -q '^Busy run, 2 rounds' "$tmp/out" || fail "the run does not say it was busy"
for row in 'getConfig round trips .*>= 0.950' \
  'getConfig, 8 threads on one object .*>= 0.900' \
  'getConfig, 4 objects in 4 processes .*>= 0.800'; do
  # median [min, max] for the library, the baseline and the ratio
  grep -Eq "^$row" "$tmp/out" || fail "no row '$row'"
  grep -E "^$row" "$tmp/out" | grep -Eq '(\[[0-9.]+, [0-9.]+\].*){3}' ||
    fail "row '$row' lacks a spread: $(grep -E "^$row" "$tmp/out")"
done
# The lock's part of the process figure, from the server's log; a quick
# round may see no hand-over at all, so only its row is asked for.
grep -Eq '^4 processes: lock unused at hand-overs .*<= 5.000' "$tmp/out" ||
  fail "no row of the lock's hand-overs"
session_ended || fail "the quick busy run left processes"

# A busy run ended mid-way by each signal: the spinners and the server die
# with it, even when it gets no chance to stop them itself.
for signal in INT TERM KILL; do
  start_bench --rounds=50 --busy=2
  for _ in $(seq 100); do
    [ "$(spinners)" -eq 2 ] && break
    sleep 0.1
  done
  if [ "$(spinners)" -ne 2 ]; then
    fail "SIG$signal: the load did not start: $(cat "$tmp/out")"
  fi
  sleep 0.3
  kill -s "$signal" "$pid"
  bench_ended || fail "SIG$signal did not end the benchmark"
  session_ended || fail "SIG$signal left processes running"
done

[ "$failures" -eq 0 ] && echo "all passed"
exit $((failures > 0))
