#!/usr/bin/env bash
# Replaying captures: a session of tavmsctl against the live simulator is
# captured, by the simulator's --pcap, by the same file converted to pcapng
# with editcap, and by tshark on the loopback interface; each capture is
# replayed and the same session must print the same and back up the same
# image byte for byte. Requests that part from the recorded ones are
# noted in the log; captures the replay cannot use stop it at start.
# Usage: sim_replay_test.sh TAVMS_SIM TAVMSCTL TSHARK
set -uo pipefail
sim=$1 ctl=$2 tshark=$3
editcap=$(dirname "$tshark")/editcap
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-replay.XXXXXX)
pids=()
trap 'for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done; rm -rf "$work"' EXIT

# start_sim LOG OPTION...: a simulator on X and Y logging to LOG.
start_sim() {
    local log=$1
    shift
    rm -f "$log"
    "$sim" --x "$X" --y "$Y" --dir "$work" --log-file "$log" --quiet "$@" &
    sim_pid=$!
    pids+=("$sim_pid")
    tavmtl_wait_listening "$log" || fail "simulator $*"
}
stop_sim() {
    kill -TERM "$sim_pid"
    wait "$sim_pid"
}
# One side at a time, X first, and one client id: the recorded and the
# replayed session log in alike.
ctl() {
    "$ctl" --x "$X" --y "$Y" --mode 1/0 --progress none \
        --client-guid 12345678-9abc-def0-1234-56789abcdef0 "$@"
}

# session OUT: an account added, config get, accounts and a backup, their
# output in OUT.*; the transfer's id is the client's own fresh one in every
# run.
session() {
    ctl account-set --kind 1 --name alice >/dev/null || fail "account-set ($1)"
    ctl config get >"$1.config" 2>&1 || fail "config get ($1)"
    ctl accounts >"$1.accounts" 2>&1 || fail "accounts ($1)"
    ctl backup --out "$work/backup.img" 2>&1 | grep -v '^transfer:' >"$1.backup"
    mv "$work/backup.img" "$1.img" 2>/dev/null
}

# replays CAPTURE WHAT OPTION...: the session against a replay of CAPTURE
# gives what it gave live.
replays() {
    local capture=$1 what=$2
    shift 2
    start_sim "$work/replay.log" --replay "$capture" "$@"
    session "$work/replayed"
    stop_sim
    for part in config accounts backup; do
        cmp -s "$work/live.$part" "$work/replayed.$part" ||
            fail "$what: $part differs: $(diff "$work/live.$part" "$work/replayed.$part")"
    done
    cmp -s "$work/live.img" "$work/replayed.img" || fail "$what: the backed-up image differs"
    grep -q 'replay: ' "$work/replay.log" &&
        fail "$what: the replay noted differences: $(grep 'replay: ' "$work/replay.log")"
}

head -c $((5 * 65536 + 1234)) /dev/urandom >"$work/guest.img"
# Live captures alongside the simulator's own: on lo (Ethernet frames) and
# on "any" (Linux cooked frames), where this machine lets tshark capture.
# A capture counts as running once it has seen a refused connect to X.
captures=() tsharks=()
start_capture() {
    local interface=$1 file=$work/live-$1.pcapng
    "$tshark" -i "$interface" -f "tcp port 34485 and (host $X or host $Y)" -w "$file" -l -P \
        >"$file.seen" 2>"$file.err" &
    local pid=$!
    pids+=("$pid")
    for _ in $(seq 100); do
        (exec 3<>"/dev/tcp/$X/34485") 2>/dev/null
        grep -q 34485 "$file.seen" && break
        kill -0 "$pid" 2>/dev/null || break
        sleep 0.1
    done
    if grep -q 34485 "$file.seen"; then
        captures+=("$file")
        tsharks+=("$pid")
    else
        echo "no live capture on $interface here ($(cat "$file.err")); that case is left out"
    fi
}
start_capture lo
start_capture any
start_sim "$work/live.log" --pcap "$work/session.pcap" --chunk-size 65536 --pieces 5000 \
    --group admins --group guests
session "$work/live"
stop_sim
if [ "${#tsharks[@]}" -gt 0 ]; then
    sleep 1  # tshark writes what it has seen
    for pid in "${tsharks[@]}"; do
        kill -INT "$pid"
        wait "$pid"
    done
fi
grep -q '^count: 1' "$work/live.accounts" || fail "the live session lists no account"

replays "$work/session.pcap" "the simulator's pcap"
"$editcap" -F pcapng "$work/session.pcap" "$work/session.pcapng" || fail "editcap"
replays "$work/session.pcapng" "pcapng from editcap"
for capture in "${captures[@]}"; do
    replays "$capture" "tshark's capture $(basename "$capture")"
done

# A replay on other addresses than the recording: --replay-x names the
# capture's X side.
recorded_x=$X
tavmtl_sides other
replays "$work/session.pcap" "a replay on other addresses" --replay-x "$recorded_x"
grep -q "side X: $recorded_x, 14 requests; side Y: none" "$work/replay.log" ||
    fail "the summary does not name the capture's X side: $(grep replaying "$work/replay.log")"

# Requests that part from the recording: the first command as recorded,
# then a list by another name in the place of getConfig, then one the
# capture never answered.
start_sim "$work/differ.log" --replay "$work/session.pcap" --replay-x "$recorded_x"
ctl account-set --kind 1 --name alice >/dev/null || fail "account-set as recorded"
ctl accounts --selector 1 --name bob --value 1 >/dev/null 2>&1
ctl groups >/dev/null 2>&1 && fail "groups answered, though the capture never answered it"
stop_sim
notes=$(grep 'replay: ' "$work/differ.log")
for expected in \
    'side X: replay: request 4 is getAccounts #1, where the capture has getConfig' \
    'side X: replay: getAccounts #1: its body differs from the recorded one in bytes 0 to 28' \
    'side X: replay: getAllGroups #1 has no recorded answer \(the capture has 0 answers to getAllGroups on this side\): closing the connection'; do
    grep -Eq "$expected" <<<"$notes" || fail "no note '$expected' in: $notes"
done

# Captures it cannot use stop it before it listens, with exit status 3.
printf 'not a capture at all' >"$work/text.pcap"
head -c 100 "$work/session.pcap" >"$work/short.pcap"
for bad in text short missing; do
    "$sim" --x "$X" --y "$Y" --dir "$work" --quiet --replay "$work/$bad.pcap" 2>"$work/err"
    status=$?
    [ "$status" -eq 3 ] && grep -q -- "--replay $work/$bad.pcap" "$work/err" ||
        fail "a $bad capture: status $status, $(cat "$work/err")"
done
"$sim" --x "$X" --y "$Y" --dir "$work" --quiet --replay "$work/session.pcap" \
    --replay-x 10.9.8.7 2>"$work/err"
status=$?
[ "$status" -eq 3 ] && grep -q "none of its servers ($recorded_x)" "$work/err" ||
    fail "--replay-x of no server: status $status, $(cat "$work/err")"

end_checks "all replay checks passed"
