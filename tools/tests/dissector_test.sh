#!/usr/bin/env bash
# The Wireshark dissector through tshark, on a capture that the simulator
# writes of a whole session: names, decoded bodies, matched requests and
# responses, converted codes, transfer parts, and messages that arrive in
# many segments.  Usage: dissector_test.sh TSHARK TAVMS_SIM TAVMSCTL TAVMS_LUA
set -uo pipefail
tshark=$1 sim=$2 ctl=$3 lua=$4
. "$(dirname "$0")/loopback.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-dissector.XXXXXX)
trap 'rm -rf "$work"' EXIT
failures=0
fail() { echo "FAILED: $*"; failures=$((failures + 1)); }

# Three and a bit chunks of 64 KiB; every answer in pieces of 1000 bytes,
# so the dissector has to reassemble nearly every message.
head -c $((3 * 65536 + 100)) /dev/urandom >"$work/guest.img"
"$sim" --x "$X" --y "$Y" --dir "$work" --quiet --pcap "$work/session.pcap" \
    --chunk-size 65536 --pieces 1000 --fail getPingResult:2 &
pid=$!
wait_listening "$work/server.log" || fail "simulator"
"$ctl" --x "$X" --y "$Y" --mode 1/0 session >/dev/null <<SESSION || fail "the session"
connect
account-set --kind 1 --name alice
accounts
groups
backup --out $work/copy.img
backup --out $work/part.img --cancel-after 1
restore --in $work/copy.img --chunk 80000
SESSION
"$ctl" --x "$X" --y "$Y" --mode 1/0 ping >/dev/null 2>&1 && fail "ping should fail"
kill -TERM "$pid"
wait "$pid"

# One line per message: command, direction, request frame, then the rest.
fields() {
    "$tshark" -X lua_script:"$lua" -r "$work/session.pcap" -Y tavms -T fields -E separator='|' \
        -E occurrence=a -E aggregator=, "$@" 2>/dev/null
}
table=$(fields -e tavms.command -e tavms.direction -e tavms.request_in -e tavms.library_code \
    -e tavms.login.account_text -e tavms.accounts.name -e tavms.groups.name \
    -e tavms.transfer.part -e tavms.raw_size -e tavms.data_size)
[ -n "$table" ] || { echo "tshark decoded nothing"; exit 1; }

# has PATTERN WHAT: some line matches the extended regular expression.
has() { grep -Eq "$1" <<<"$table" || fail "$2"; }

has '^login\|request\|\|\|tavmsctl\|' "the login's account, decoded"
has '^setAccount\|request\|\|\|\|alice\|' "the account update's name, decoded"
has '^getAccounts\|response\|[0-9]+\|SUCCESS 0x8000005400000000\|\|alice\|' "the account list, decoded"
has '^getAllGroups\|response\|.*administrators,operators,auditors' "the group names"
has '^nextBackupGuestOS\|response\|.*\|1/4\|65536\|' "the first backup part"
has '^nextBackupGuestOS\|response\|.*\|4/4\|100\|' "the last, short backup part"
has '^cancelBackupGuestOS\|request\|' "the backup's cancel by name"
has '^nextRestoreGuestOS\|request\|.*\|3/3\|' "the restore parts"
has '^getPingResult\|response\|[0-9]+\|SERVER_CODE_2 0x800000540000000f\|.*\|6176$' \
    "the refused ping: the library's code, and its 6176-byte body reassembled"
# Every response is matched with its request.
unmatched=$(grep -E '^[^|]*\|response\|\|' <<<"$table")
[ -z "$unmatched" ] || fail "responses without their request: $unmatched"
# Each message shows once: as many requests as responses.
requests=$(grep -c '|request|' <<<"$table")
responses=$(grep -c '|response|' <<<"$table")
[ "$requests" -eq "$responses" ] || fail "$requests requests but $responses responses"

[ "$failures" -eq 0 ] && echo "all checks passed ($requests exchanges)"
[ "$failures" -eq 0 ] || printf '%s\n' "$table"
exit "$failures"
