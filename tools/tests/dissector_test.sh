#!/usr/bin/env bash
# The Wireshark dissector through tshark (and sharkd, which opens files the
# way Wireshark does), on captures that the simulator writes: a whole
# session with names, decoded bodies, matched requests and responses,
# converted codes, transfer parts, cancels and messages that arrive in many
# segments; answers of a size the library rejects; an answer cut by a
# close; the capture of a killed simulator; a second file opened after a
# first; and the tshark commands of the documentation as written.
# Usage: dissector_test.sh TSHARK TAVMS_SIM TAVMSCTL TAVMS_LUA
set -uo pipefail
tshark=$1 sim=$2 ctl=$3 lua=$4
sharkd=$(dirname "$tshark")/sharkd
editcap=$(dirname "$tshark")/editcap
source_dir=$(cd "$(dirname "$lua")/../.." && pwd)
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-dissector.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# start_sim CAPTURE OPTION...: a simulator on X and Y writing CAPTURE; its
# log starts as a copy of the file $seed_log when that is set.
start_sim() {
    local capture=$1
    shift
    rm -f "$work/server.log"
    [ -z "${seed_log:-}" ] || cp "$seed_log" "$work/server.log"
    "$sim" --x "$X" --y "$Y" --dir "$work" --quiet --pcap "$capture" "$@" &
    pid=$!
    tavmtl_wait_listening "$work/server.log" || fail "simulator $*"
}
stop_sim() {
    kill -TERM "$pid"
    wait "$pid"
    pid=
}
ctl() { "$ctl" --x "$X" --y "$Y" --mode 1/0 --progress none "$@"; }

# One line per message of CAPTURE with the fields asked for; tshark must
# read the file without an error.
fields() {
    local capture=$1
    shift
    "$tshark" -X lua_script:"$lua" -r "$capture" -Y tavms -T fields -E separator='|' \
        -E occurrence=a -E aggregator=, "$@" 2>"$work/tshark.err"
    local status=$?
    [ "$status" -eq 0 ] || fail "tshark exits $status on $capture: $(cat "$work/tshark.err")"
}

# has TABLE PATTERN WHAT: some line matches the extended regular expression.
has() { grep -Eq "$2" <<<"$1" || fail "$3"; }

# Three and a bit chunks of 64 KiB, and a server log of two; every answer
# in pieces of 1000 bytes, so the dissector has to reassemble nearly every
# message.
head -c $((3 * 65536 + 100)) /dev/urandom >"$work/guest.img"
yes 'an earlier line of the server log' | head -c $((2 * 65536)) >"$work/seed.log"
session=$work/session.pcap
seed_log=$work/seed.log start_sim "$session" --chunk-size 65536 --pieces 1000 \
    --fail getPingResult:2
ctl session >/dev/null <<SESSION || fail "the session"
connect
account-set --kind 1 --name alice
accounts
groups
backup --out $work/copy.img
backup --out $work/part.img --cancel-after 1
restore --in $work/copy.img --chunk 80000
restore --in $work/copy.img --chunk 80000 --cancel-after 1
log --out $work/server-copy.log --cancel-after 1
SESSION
ctl ping >/dev/null 2>&1 && fail "ping should fail"
stop_sim

table=$(fields "$session" -e tavms.command -e tavms.direction -e tavms.request_in \
    -e tavms.library_code -e tavms.login.account_text -e tavms.accounts.name \
    -e tavms.groups.name -e tavms.transfer.part -e tavms.raw_size -e tavms.data_size)
[ -n "$table" ] || { echo "tshark decoded nothing"; exit 1; }

has "$table" '^login\|request\|\|\|tavmsctl\|' "the login's account, decoded"
has "$table" '^setAccount\|request\|\|\|\|alice\|' "the account update's name, decoded"
has "$table" '^getAccounts\|response\|[0-9]+\|SUCCESS 0x8000005400000000\|\|alice\|' \
    "the account list, decoded"
has "$table" '^getAllGroups\|response\|.*administrators,operators,auditors' "the group names"
has "$table" '^nextBackupGuestOS\|response\|.*\|1/4\|65536\|' "the first backup part"
has "$table" '^nextBackupGuestOS\|response\|.*\|4/4\|100\|' "the last, short backup part"
has "$table" '^nextRestoreGuestOS\|request\|.*\|3/3\|' "the restore parts"
# A cancel and its answer are named after the cancel, although the answer
# carries no cancel flag, and the answer shows no part of its own.
for cancel in cancelBackupGuestOS cancelRestoreGuestOS cancelSaveServerLog; do
    has "$table" "^$cancel\|request\|" "the $cancel request by name"
    has "$table" "^$cancel\|response\|[0-9]+\|SUCCESS 0x8000005400000000\|\|\|\|\|\|" \
        "the $cancel response by name, with no part"
done
has "$table" '^getPingResult\|response\|[0-9]+\|SERVER_CODE_2 0x800000540000000f\|.*\|6176$' \
    "the refused ping: the library's code, and its 6176-byte body reassembled"
# Every response is matched with its request.
unmatched=$(grep -E '^[^|]*\|response\|\|' <<<"$table")
[ -z "$unmatched" ] || fail "responses without their request: $unmatched"
# Each message shows once: as many requests as responses.
requests=$(grep -c '|request|' <<<"$table")
responses=$(grep -c '|response|' <<<"$table")
[ "$requests" -eq "$responses" ] || fail "$requests requests but $responses responses"
# A sound session draws no expert note of the dissector's.
notes=$(fields "$session" -e tavms.command -e _ws.expert.message | grep -E '\|.+')
[ -z "$notes" ] || fail "notes on a sound session: $notes"
[ "$failures" -eq 0 ] || printf '%s\n' "$table"

# Answers whose size the library rejects, each from a simulator of its
# own: the tavmsctl command, the command spoilt, and the note expected on it.
# Backup chunks are small, so that the whole spoilt answer is on its way
# before the client, which stops reading at the header, closes.
bad_sizes=(
    "connect|login|dataSize 585: the library expects exactly 584"
    "config get|getConfig|dataSize 1593: the library expects exactly 1592"
    "operation --text x|requestOperation|dataSize 1: the library expects exactly 0"
    "accounts|getAccounts|dataSize 1: the library expects a whole number of 328-byte records"
    "groups|getAllGroups|dataSize 193: the library expects a whole number of 64-byte records"
    "backup --out $work/bad.img|nextBackupGuestOS|dataSize 25: the library expects exactly 24"
)
for case in "${bad_sizes[@]}"; do
    IFS='|' read -r args command note <<<"$case"
    start_sim "$work/bad-size.pcap" --bad-size "$command" --chunk-size 4096
    # shellcheck disable=SC2086  # the arguments are split as written
    ctl $args >/dev/null 2>&1 && fail "$args should fail on a bad size"
    stop_sim
    notes=$(fields "$work/bad-size.pcap" -e tavms.command -e tavms.direction -e _ws.expert.message)
    has "$notes" "^$command\|response\|$note$" "the note on $command's bad size: $notes"
done

# An answer cut by a close: the server's FIN is flagged with the message
# it cut, in one pass; and in two, that note is the only one, since the
# capture goes on past the closed connection.
start_sim "$work/close.pcap" --close-mid getPingResult --pieces 1000
ctl ping >/dev/null 2>&1 && fail "ping should fail when the answer is cut"
ctl config get >/dev/null || fail "config get after the cut ping"
stop_sim
ends=$(fields "$work/close.pcap" -e tcp.flags.fin -e ip.src -e tavms.incomplete -e _ws.expert.message)
has "$ends" "^1\|$X\|the server closed the connection within a 6240-byte getPingResult response begun in frame [0-9]+\|" \
    "the server's FIN flagged with the cut answer: $ends"
notes=$("$tshark" -2 -X lua_script:"$lua" -r "$work/close.pcap" -Y tavms.incomplete -T fields \
    -e tavms.incomplete 2>"$work/tshark.err")
[ "$(grep -c . <<<"$notes")" -eq 1 ] && grep -q '^the server closed the connection within' <<<"$notes" ||
    fail "a closed connection flagged once, at its FIN: $notes"

# A simulator killed in the middle of an answer leaves a capture that ends
# on a packet boundary; read in two passes, its last frame is flagged.
killed=$work/killed.pcap
start_sim "$killed" --pieces 1000 --piece-delay 100
ctl backup --out "$work/killed.img" >/dev/null 2>&1 &
client=$!
for _ in $(seq 100); do
    [ "$(stat -c %s "$killed" 2>/dev/null || echo 0)" -gt 8192 ] && break
    sleep 0.1
done
kill -KILL "$pid"
wait "$pid" 2>/dev/null
pid=
wait "$client"
ends=$("$tshark" -2 -X lua_script:"$lua" -r "$killed" -Y tavms.incomplete -T fields \
    -e tavms.incomplete 2>"$work/tshark.err")
status=$?
[ "$status" -eq 0 ] || fail "tshark exits $status on a killed simulator's capture: $(cat "$work/tshark.err")"
has "$ends" '^the capture ends within a [0-9]+-byte nextBackupGuestOS response begun in frame [0-9]+$' \
    "the killed capture's last frame flagged: $ends"

# A second file opened after the first, as Wireshark does it: sharkd loads
# the session, then the same capture cut after the backup's cancel request.
# The request's link to its answer shows in the first file only.
cancel_frame=$(fields "$session" -e frame.number -e tavms.command -e tavms.direction |
    grep -m1 '|cancelBackupGuestOS|request' | cut -d'|' -f1)
"$editcap" -r "$session" "$work/cut.pcap" "1-$cancel_frame" >/dev/null
mkdir -p "$work/home/.local/lib/wireshark/plugins"
cp "$lua" "$work/home/.local/lib/wireshark/plugins/"
opened=$(HOME=$work/home timeout 120 "$sharkd" - 2>/dev/null <<REQUESTS
{"jsonrpc":"2.0","id":1,"method":"load","params":{"file":"$session"}}
{"jsonrpc":"2.0","id":2,"method":"frame","params":{"frame":$cancel_frame,"proto":true}}
{"jsonrpc":"2.0","id":3,"method":"load","params":{"file":"$work/cut.pcap"}}
{"jsonrpc":"2.0","id":4,"method":"frame","params":{"frame":$cancel_frame,"proto":true}}
REQUESTS
)
first=$(grep '"id":2,' <<<"$opened")
second=$(grep '"id":4,' <<<"$opened")
grep -q 'cancelBackupGuestOS request' <<<"$second" || fail "sharkd did not show the cut file's frame"
grep -q '"Response in: [0-9]*"' <<<"$first" || fail "no response link in the first file opened"
grep -q '"Response in' <<<"$second" && fail "a stale response link in the second file opened"

# The commands of the documentation, as written but for tshark's path and
# the capture's; the one that lists the responses of requests shows a
# response for every request.
documented=$(awk '/^## / { section = ($0 == "## The Wireshark dissector") }
    section && /^```/ { code = !code; next }
    section && code && /^tshark / { print }' "$source_dir/docs/tools.md")
[ -n "$documented" ] || fail "no tshark command in the documentation"
while IFS= read -r line; do
    command=${line//\/tmp\/pair\/session.pcap/$session}
    output=$(cd "$source_dir" && eval "\"$tshark\" ${command#tshark }" 2>"$work/tshark.err")
    status=$?
    [ "$status" -eq 0 ] || fail "$line: exit $status: $(cat "$work/tshark.err")"
    [ -n "$output" ] || fail "$line: no output"
    if [[ $line == *"-e tavms.response_in"* ]]; then
        linked=$(grep -Ec '[0-9]$' <<<"$output")
        [ "$linked" -eq "$requests" ] || fail "$line: $linked of $requests requests linked: $output"
    fi
done <<<"$documented"
grep -q -- '-e tavms.response_in' <<<"$documented" || fail "no documented command for the response links"

end_checks "all checks passed ($requests exchanges)"
