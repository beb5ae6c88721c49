#!/usr/bin/env bash
# tavms-sim's command line: version, exit statuses, every option's check,
# strict INI keys, files it cannot use, messages, and a clean stop on
# SIGTERM.  Usage: sim_command_line_test.sh TAVMS_SIM
set -uo pipefail
sim=$1
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-sim-cli.XXXXXX)
trap 'rm -rf "$work"' EXIT

# expect STATUS TEXT -- COMMAND...: the status, and TEXT in stdout+stderr;
# a refusal says so on stderr alone, every line under the program's name.
expect() {
    local status=$1 text=$2
    shift 3
    local out err rc
    # A simulator that starts serving instead of refusing is cut short.
    out=$(timeout 10 "$@" 2>"$work/stderr")
    rc=$?
    err=$(cat "$work/stderr")
    if [ "$rc" -ne "$status" ] || [[ "$out$err" != *"$text"* ]]; then
        fail "$* -> $rc (want $status, with '$text'): $out$err"
    elif [ "$status" -ne 0 ] && { [ -n "$out" ] || grep -qv '^tavms-sim: ' "$work/stderr"; }; then
        fail "$*: a line without the 'tavms-sim: ' prefix, or on stdout: $out$err"
    fi
}

# usage TEXT ARGS...: refused as a wrong command line (2), TEXT in the message.
usage() {
    local text=$1
    shift
    expect 2 "$text" -- "$sim" --x "$X" --y "$Y" --dir "$work" --quiet "$@"
}

# unusable TEXT ARGS...: refused for a file it cannot use (3), before it
# listens.
unusable() {
    local text=$1
    shift
    expect 3 "$text" -- "$sim" --x "$X" --y "$Y" --dir "$work" --quiet "$@"
}

printf 'x = %s\ny = %s\ndir = %s\nstatus-z = 0x55\n' "$X" "$Y" "$work" >"$work/typo.ini"
printf 'x = %s\ny = %s\nport = 0\n' "$X" "$Y" >"$work/port.ini"
expect 0 "tavms-sim 1." -- "$sim" --version
expect 0 "--status-x WORD=0x55" -- "$sim" --help
expect 0 "--status-y WORD=0x23" -- "$sim" --help
expect 2 "status-z" -- "$sim" --config "$work/typo.ini"
expect 2 "--port: '0' is not a number from 1 to 65535" -- "$sim" --config "$work/port.ini"
# A file it cannot use is status 3, an INI file it cannot read too.
expect 3 "--config $work/none.ini: cannot read" -- "$sim" --config "$work/none.ini"

# Every option's value is checked as it will be used.
usage "--x: '1.2.3' is not an IPv4 address" --x 1.2.3
expect 2 "--x and --y: both sides are at $X" -- "$sim" --x "$X" --y "$X" --dir "$work" --quiet
usage "--port: '0' is not a number" --port 0
usage "--port: '65536' is not a number" --port 65536
usage "--port: ' 80' is not a number" --port " 80"
usage "--dead: 'z' is not one of x, y, none" --dead z
usage "--status-x: '-1' is not a number" --status-x -1
usage "--status-y: '0x100000000' is not a number" --status-y 0x100000000
usage "--client-word: '1.5' is not a number" --client-word 1.5
usage "--tail-word: '' is not a number" --tail-word ""
usage "--group: '$(printf 'g%.0s' {1..32})' is longer than the 31 bytes" \
    --group "$(printf 'g%.0s' {1..32})"
usage "--chunk-size: '0' is not a number from 1 to 1048576" --chunk-size 0
usage "--chunk-size: '1048577' is not a number" --chunk-size 1048577
usage "--fail: expected COMMAND:VALUE in 'getConfig'" --fail getConfig
usage "--fail: '-1' in 'getConfig:-1' is not an error code" --fail getConfig:-1
usage "--delay: '-5' in 'getConfig:-5' is not a delay" --delay getConfig:-5
usage "--stall: unknown command 'getConfug'" --stall getConfug
usage "--fault-side: 'z' is not one of x, y, both" --fault-side z
usage "--pieces: '-1' is not a number" --pieces -1
usage "--piece-delay: '-5' is not a number from 0 to 86400000" --piece-delay -5
usage "--piece-delay: '86400001' is not a number" --piece-delay 86400001
usage "--x: given more than once" --x "$X"
usage "--port: a value is missing" --port
usage "not an option or value of tavms-sim: --prot" --prot

# A file or folder it cannot use stops it at start, named with the reason.
mkfifo "$work/fifo"
expect 3 "--dir /nonexistent/dir: no such directory" -- \
    "$sim" --x "$X" --y "$Y" --dir /nonexistent/dir --quiet
# Not quiet, the refusal is the only line: nothing stopped that never ran.
"$sim" --x "$X" --y "$Y" --dir /nonexistent/dir 2>"$work/stderr"
[ "$(cat "$work/stderr")" = "tavms-sim: --dir /nonexistent/dir: no such directory" ] ||
    fail "more than the refusal of --dir: $(cat "$work/stderr")"
unusable "--log-file /nonexistent/x.log: No such file or directory" --log-file /nonexistent/x.log
unusable "--log-file $work: is a directory" --log-file "$work"
unusable "--log-file $work/fifo: is not a regular file" --log-file "$work/fifo"
unusable "--image $work/missing.img: No such file or directory" --image missing.img
unusable "--image $work: is a directory" --image "$work"
unusable "--restore-to /nonexistent/r.img.part: No such file or directory" \
    --restore-to /nonexistent/r.img
unusable "--restore-to $work: is a directory" --restore-to "$work"
unusable "--pcap /nonexistent/x.pcap" --pcap /nonexistent/x.pcap
unusable "--pcap $work: is a directory" --pcap "$work"
[ -e "$work/server.log" ] && grep -q "listening" "$work/server.log" &&
    fail "a refused start listened"
# An earlier capture is left as it was by a simulator that cannot start
# (another one holds its addresses), and replaced by one that listens.
mkdir "$work/first"
head -c 5000 /dev/urandom >"$work/old.pcap"
cp "$work/old.pcap" "$work/kept.pcap"
"$sim" --x "$X" --y "$Y" --dir "$work/first" --quiet &
first=$!
tavmtl_wait_listening "$work/first/server.log" || fail "the simulator did not start"
expect 1 "" -- "$sim" --x "$X" --y "$Y" --dir "$work" --quiet --pcap "$work/old.pcap"
cmp -s "$work/old.pcap" "$work/kept.pcap" ||
    fail "a simulator that did not start changed the capture"
kill -TERM "$first"
wait "$first"
"$sim" --x "$X" --y "$Y" --dir "$work/first" --quiet --pcap "$work/old.pcap" &
first=$!
tavmtl_wait_listening "$work/first/server.log" || fail "the simulator did not start"
# The capture is opened just after the sides listen.
for _ in $(seq 100); do
    [ "$(od -An -tx1 -N4 "$work/old.pcap" | tr -d ' ')" = d4c3b2a1 ] && break
    sleep 0.1
done
kill -TERM "$first"
wait "$first"
[ "$(od -An -tx1 -N4 "$work/old.pcap" | tr -d ' ')" = d4c3b2a1 ] ||
    fail "a simulator that listened did not replace the capture"
rm -rf "$work/first"

# Hex words are taken; the default image may come later.
"$sim" --x "$X" --y "$Y" --dir "$work" --quiet --status-x 0x61 --client-word 0x10 &
pid=$!
tavmtl_wait_listening "$work/server.log" || fail "the simulator did not start"
kill -TERM "$pid"
wait "$pid"
rc=$?
if [ "$rc" -ne 0 ]; then
    fail "SIGTERM ended the simulator with $rc"
fi
grep -q "stopped" "$work/server.log" || fail "no clean stop in the log"

end_checks
