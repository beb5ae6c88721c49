#!/usr/bin/env bash
# tavmsctl's progress bar on a real pseudo-terminal, during backups from the
# simulator slowed down to last a few seconds: the bar fits the window (also
# one that shrinks during the transfer) in whole fields, shows no escape as
# text, is redrawn only a few times a second, and is cleared before the
# message of an interrupt. With a Wine prefix, the
# Windows tavmsctl.exe is the program under test, its console on the
# terminal.  Usage: progress_terminal_test.sh SIM CTL [WINEPREFIX]
set -uo pipefail
sim=$1 ctl=$2
here=$(dirname "$0")
. "$here/loopback.sh"
. "$here/../../scripts/lib/checks.sh"
tavmtl_sides
work=$(mktemp -d /tmp/tavms-progress-terminal.XXXXXX)
pid=
trap '[ -n "$pid" ] && kill -TERM "$pid" 2>/dev/null && wait "$pid" 2>/dev/null; rm -rf "$work"' EXIT

# 96 chunks of 64 KiB, each answered after 30 ms: about three seconds.
head -c $((96 * 65536)) /dev/urandom >"$work/guest.img"
"$sim" --x "$X" --y "$Y" --dir "$work" --quiet --chunk-size 65536 \
    --delay nextBackupGuestOS:30 &
pid=$!
tavmtl_wait_listening "$work/server.log" || exit 1

if [ $# -ge 3 ]; then
    export WINEPREFIX=$3 WINEARCH=win32 WINEDEBUG=-all WINEDLLOVERRIDES=mscoree,mshtml=
    out=$(winepath -w "$work/copy.img")
    backup=(wine "$ctl" --x "$X" --y "$Y" --progress bar backup --out "$out")
    # The console draws the screen its own way, so its redraws are not ours
    # to count; a window resized under it is followed all the same.
    terminal=(python3 "$here/progress_terminal.py" --no-redraw-count)
    for columns in 80 40; do
        "${terminal[@]}" "$columns" -- "${backup[@]}" || fail "$columns columns"
    done
    "${terminal[@]}" --shrink-to 40 120 -- "${backup[@]}" || fail "120 columns, then 40"
    "${terminal[@]}" --interrupt 80 -- "${backup[@]}" || fail "Ctrl-C"
    # No console at all: a carriage return and spaces redraw the line.
    "${backup[@]}" 2>"$work/bar.txt" >/dev/null || fail "the bar into a file"
    if grep -q $'\033' "$work/bar.txt"; then fail "an escape in the file"; fi
    grep -q 'backup \[#*\]' "$work/bar.txt" || fail "no finished bar in the file"
else
    backup=("$ctl" --x "$X" --y "$Y" --progress bar backup --out "$work/copy.img")
    terminal=(python3 "$here/progress_terminal.py")
    "${terminal[@]}" --fills 120 -- "${backup[@]}" || fail "120 columns"
    "${terminal[@]}" 40 -- "${backup[@]}" || fail "40 columns"
    "${terminal[@]}" --shrink-to 40 120 -- "${backup[@]}" || fail "120 columns, then 40"
    "${terminal[@]}" --interrupt 80 -- "${backup[@]}" || fail "Ctrl-C"
fi
# The interrupted backup left nothing; the one before it is whole.
cmp -s "$work/guest.img" "$work/copy.img" || fail "the backup differs"

end_checks
