#!/usr/bin/env bash
# The Windows programs under Wine against the native ones: tavmsctl.exe
# backs up from and restores to the native simulator, and the native
# tavmsctl does the same with tavms-sim.exe, after a failover through its
# control API from a native curl; every image is compared byte for byte.
# tavms-sim.exe refuses what it cannot use as the native one does, stops
# cleanly on SIGTERM, and replays a capture of the native one.
# Usage: windows_tools_test.sh NATIVE_TOOLS WINDOWS_TOOLS WINEPREFIX
set -uo pipefail
native=$1 windows=$2
export WINEPREFIX=$3 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-windows-tools.XXXXXX)
pid=
stopped=
stop() {
    [ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && { wait "$pid" 2>/dev/null; stopped=$?; }
    pid=
}
trap 'stop; rm -rf "$work"' EXIT
win() { winepath -w "$1"; }

# A size that is no whole number of chunks, so the last part is short.
mkdir -p "$work/native-pair" "$work/windows-pair"
head -c $((2 * 1048576 + 4321)) /dev/urandom >"$work/image"
cp "$work/image" "$work/native-pair/guest.img"
cp "$work/image" "$work/windows-pair/guest.img"

echo "== tavmsctl.exe against the native simulator ($X, $Y)"
"$native/tavms-sim" --x "$X" --y "$Y" --dir "$work/native-pair" --quiet &
pid=$!
tavmtl_wait_listening "$work/native-pair/server.log" || fail "native simulator"
ctl=(wine "$windows/tavmsctl.exe" --x "$X" --y "$Y")
"${ctl[@]}" backup --out "$(win "$work/win-copy.img")" || fail "tavmsctl.exe backup"
cmp "$work/image" "$work/win-copy.img" || fail "tavmsctl.exe's backup differs"
"${ctl[@]}" restore --in "$(win "$work/win-copy.img")" --chunk 700000 || fail "tavmsctl.exe restore"
cmp "$work/image" "$work/native-pair/restored.img" || fail "the restore of tavmsctl.exe differs"
"${ctl[@]}" --json accounts | grep -q '"ok":true' || fail "tavmsctl.exe --json accounts"

echo "== tavmsctl.exe --out: folders refused unsent; NUL, a FIFO and a link's target written"
# Connections opened (a line of its own is logged when one ends).
connections() { grep "connection from" "$work/native-pair/server.log" | grep -vc ended; }
before=$(connections)
for folder in 'C:\windows' "$(win "$work")"; do
    "${ctl[@]}" backup --out "$folder" 2>"$work/err"
    status=$?
    [ "$status" -eq 3 ] && grep -q "is a directory" "$work/err" ||
        fail "backup --out $folder: status $status, $(cat "$work/err")"
done
[ "$(connections)" -eq "$before" ] || fail "tavmsctl.exe connected although --out was a folder"
(cd "$work" && "${ctl[@]}" backup --out NUL >/dev/null) || fail "tavmsctl.exe backup --out NUL"
ls "$work" | grep -qi '^nul' && fail "backup --out NUL left a file: $(ls "$work")"
echo old >"$work/target"
ln -s target "$work/link"
"${ctl[@]}" config get --out "$(win "$work/link")" >/dev/null || fail "config get --out LINK"
[ -L "$work/link" ] && [ "$(stat -c %s "$work/target")" -eq 1584 ] ||
    fail "config get --out LINK replaced the link or left its target"
mkfifo "$work/fifo"
timeout 60 cat "$work/fifo" >"$work/from-fifo" &
reader=$!
"${ctl[@]}" backup --out "$(win "$work/fifo")" >/dev/null || fail "tavmsctl.exe backup --out FIFO"
wait "$reader"
[ -p "$work/fifo" ] && cmp -s "$work/image" "$work/from-fifo" ||
    fail "backup --out FIFO: not a FIFO any more, or other bytes read from it"

echo "== tavmsctl.exe: standard streams that fail, - for stdin and stdout"
"${ctl[@]}" connect >/dev/full 2>/dev/null
[ $? -eq 3 ] || fail "connect >/dev/full: not ended with status 3"
"${ctl[@]}" connect >&- 2>/dev/null
[ $? -eq 3 ] || fail "connect >&-: not ended with status 3"
"${ctl[@]}" --mode 2/0 connect 2>&- >"$work/out"
[ $? -eq 3 ] && grep -q "^tavmsctl: stderr: write error" "$work/out" ||
    fail "a refusal with stderr closed: $(cat "$work/out")"
"${ctl[@]}" backup --out - 2>/dev/null | cmp -s - "$work/image" || fail "backup --out -"
cat "$work/image" | "${ctl[@]}" restore --in - --chunk 700000 >/dev/null || fail "restore --in - from a pipe"
cmp -s "$work/image" "$work/native-pair/restored.img" || fail "the restore from a pipe differs"
# An image larger than 32-bit offsets reach, read a part at a time; sparse,
# so it costs no disk on the sending side.
truncate -s 4G "$work/large.img"
"${ctl[@]}" --json restore --in "$(win "$work/large.img")" >"$work/out" ||
    fail "tavmsctl.exe restore of 4 GiB: $(cat "$work/out")"
grep -q '"bytes":4294967296,' "$work/out" && [ "$(stat -c %s "$work/native-pair/restored.img")" = 4294967296 ] ||
    fail "the 4 GiB restore: $(cat "$work/out")"
rm -f "$work/large.img" "$work/native-pair/restored.img"
stop

echo "== tavmsctl.exe says per side why a connect failed"
"${ctl[@]}" --mode 1/0 connect 2>"$work/err"
grep -q "mode 1/0: X $X:34485 refused the connection (nothing listens there), Y $Y:34485 not tried in this mode" "$work/err" ||
    fail "tavmsctl.exe connect to a stopped pair: $(cat "$work/err")"

# The Windows simulator on addresses of its own, so the native one's
# sockets, lingering or not, are never in its way.
tavmtl_sides 1
echo "== native tavmsctl against tavms-sim.exe ($X, $Y)"
wine "$windows/tavms-sim.exe" --x "$X" --y "$Y" --dir "$(win "$work/windows-pair")" --quiet \
    --control "$X:0" &
pid=$!
tavmtl_wait_listening "$work/windows-pair/server.log" || fail "tavms-sim.exe"
ctl=("$native/tavmsctl" --x "$X" --y "$Y")

echo "== tavms-sim.exe's control API to a native curl: a failover"
port=$(sed -n 's|.*control API listening on http://[0-9.]*:\([0-9]*\)/.*|\1|p' \
    "$work/windows-pair/server.log")
api="http://$X:$port"
curl -sSf "$api/state" | grep -q '"mode":"up"' || fail "GET /state from tavms-sim.exe"
curl -sSf -X PUT -d '{"status":"0x23"}' "$api/sides/x" >/dev/null || fail "PUT /sides/x"
curl -sSf -X PUT -d '{"status":"0x55"}' "$api/sides/y" >/dev/null || fail "PUT /sides/y"
"${ctl[@]}" connect | grep -q "side: Y" || fail "the native connect after the failover did not choose Y"
curl -sSf "$api/journal/count?command=login&side=y" | grep -q '"count":1' ||
    fail "tavms-sim.exe's journal: $(curl -s "$api/journal/count")"
curl -sSf -X POST "$api/reset" >/dev/null || fail "POST /reset"
"${ctl[@]}" backup --out "$work/native-copy.img" || fail "native backup from tavms-sim.exe"
cmp "$work/image" "$work/native-copy.img" || fail "the backup from tavms-sim.exe differs"
"${ctl[@]}" restore --in "$work/native-copy.img" --chunk 700000 || fail "native restore to tavms-sim.exe"
"${ctl[@]}" restore --in "$work/native-copy.img" || fail "a second restore replacing the first"
cmp "$work/image" "$work/windows-pair/restored.img" || fail "the restore into tavms-sim.exe differs"
# Wine itself leaves SIGTERM to the kernel, which would end the process
# before it could log its stop.
stop
[ "$stopped" = 0 ] || fail "SIGTERM ended tavms-sim.exe with status $stopped"
grep -q "stopping" "$work/windows-pair/server.log" && grep -q "stopped" "$work/windows-pair/server.log" ||
    fail "tavms-sim.exe did not log its stop after SIGTERM"

echo "== tavms-sim.exe refusals"
# A simulator that serves instead of refusing is cut short.
sim=(timeout 20 wine "$windows/tavms-sim.exe" --x "$X" --y "$Y" --quiet)
"${sim[@]}" --dir "$(win "$work/windows-pair")" --log-file 'C:\nonexistent\x.log' 2>"$work/err"
[ $? -eq 3 ] && grep -q "^tavms-sim: --log-file " "$work/err" || fail "an impossible log file: $(cat "$work/err")"
"${sim[@]}" --dir "$(win "$work/windows-pair")" --piece-delay -5 2>"$work/err"
[ $? -eq 2 ] && grep -q "^tavms-sim: --piece-delay: " "$work/err" || fail "a negative delay: $(cat "$work/err")"

echo "== tavms-sim.exe replays a backup that the native simulator served"
tavmtl_sides 2
mkdir -p "$work/recorded-pair" "$work/replay-pair"
cp "$work/image" "$work/recorded-pair/guest.img"
one=(--mode 1/0 --progress none --client-guid 0a1b2c3d-0000-1111-2222-333344445555)
"$native/tavms-sim" --x "$X" --y "$Y" --dir "$work/recorded-pair" --quiet \
    --pcap "$work/recorded.pcap" &
pid=$!
tavmtl_wait_listening "$work/recorded-pair/server.log" || fail "native simulator with --pcap"
"$native/tavmsctl" --x "$X" --y "$Y" "${one[@]}" backup --out "$work/recorded.img" >/dev/null ||
    fail "the recorded backup"
stop
wine "$windows/tavms-sim.exe" --x "$X" --y "$Y" --dir "$(win "$work/replay-pair")" --quiet \
    --replay "$(win "$work/recorded.pcap")" &
pid=$!
tavmtl_wait_listening "$work/replay-pair/server.log" || fail "tavms-sim.exe --replay"
"$native/tavmsctl" --x "$X" --y "$Y" "${one[@]}" backup --out "$work/replayed.img" >/dev/null ||
    fail "the backup from the replay"
stop
cmp -s "$work/image" "$work/replayed.img" || fail "the replayed backup differs"
grep 'replay: ' "$work/replay-pair/server.log" && fail "tavms-sim.exe noted differences"

end_checks
