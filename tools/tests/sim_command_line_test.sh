#!/usr/bin/env bash
# tavms-sim's command line: version, exit statuses, strict INI keys, and a
# clean stop on SIGTERM.  Usage: sim_command_line_test.sh TAVMS_SIM
set -uo pipefail
sim=$1
. "$(dirname "$0")/loopback.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-sim-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0

# expect STATUS TEXT -- COMMAND...: the status, and TEXT in stdout+stderr.
expect() {
    local status=$1 text=$2
    shift 3
    local out rc
    # A simulator that starts serving instead of refusing is cut short.
    out=$(timeout 10 "$@" 2>&1)
    rc=$?
    if [ "$rc" -ne "$status" ] || [[ "$out" != *"$text"* ]]; then
        echo "FAILED: $* -> $rc (want $status, with '$text'): $out"
        failures=$((failures + 1))
    fi
}

printf 'x = %s\ny = %s\ndir = %s\nstatus-z = 0x55\n' "$X" "$Y" "$work" >"$work/typo.ini"
expect 0 "tavms-sim 1." -- "$sim" --version
expect 2 "status-z" -- "$sim" --config "$work/typo.ini"
expect 2 "--chunk-size" -- "$sim" --chunk-size 0
expect 2 "--dir" -- "$sim" --dir /nonexistent/dir
expect 2 "COMMAND:VALUE in 'getConfig'" -- "$sim" --fail getConfig
expect 3 "/nonexistent/x.pcap" -- "$sim" --x "$X" --y "$Y" --dir "$work" --quiet --pcap /nonexistent/x.pcap
# Both sides on one address: the second cannot listen.
expect 1 "cannot listen on side Y" -- "$sim" --x "$X" --y "$X" --dir "$work" --quiet

"$sim" --x "$X" --y "$Y" --dir "$work" --quiet &
pid=$!
wait_listening "$work/server.log" || failures=$((failures + 1))
kill -TERM "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne 0 ]; then
    echo "FAILED: SIGTERM ended the simulator with $rc"
    failures=$((failures + 1))
fi
grep -q "stopped" "$work/server.log" || { echo "FAILED: no clean stop in the log"; failures=$((failures + 1)); }

[ "$failures" -eq 0 ] && echo "all checks passed"
exit "$failures"
