#!/usr/bin/env bash
# Runs a command against the native simulator of the server pair, on a
# loopback pair of the test's own.
#
#   with-simulator.sh SIMULATOR WORK_DIR NAME [--compare-restore] -- COMMAND...
#
# The pair comes from NAME and TAVMTL_TEST_SALT, so tests and runs of other
# flavours never share it; the command finds it in TAVMTL_SIM_X and
# TAVMTL_SIM_Y. The simulator serves a guest image of a few MiB from
# WORK_DIR. With --compare-restore, the image the command restored must
# equal that one byte for byte.
set -uo pipefail
source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/simulator.sh"
simulator="$1" work="$2" name="$3"
shift 3
compare=0
[ "${1:-}" = --compare-restore ] && { compare=1; shift; }
[ "${1:-}" = -- ] && shift

# 127.1-250.0-255.2-241 from an FNV-1a hash of the name, the Y side next.
hash=2166136261
key="$name#${TAVMTL_TEST_SALT:-}"
for ((i = 0; i < ${#key}; i++)); do
  printf -v byte '%d' "'${key:i:1}"
  hash=$(( ((hash ^ byte) * 16777619) & 0xFFFFFFFF ))
done
x="127.$((1 + hash % 250)).$(((hash >> 8) & 255)).$((2 + 2 * ((hash >> 16) % 120)))"
y="${x%.*}.$(( ${x##*.} + 1 ))"
export TAVMTL_SIM_X="$x" TAVMTL_SIM_Y="$y"

rm -rf "$work" && mkdir -p "$work" || exit 1
head -c $((3 * 1048576 + 4321)) /dev/urandom >"$work/guest.img"
"$simulator" --x "$x" --y "$y" --dir "$work" --quiet >"$work/simulator.out" 2>&1 &
sim=$!
stop() { kill "$sim" 2>/dev/null; wait "$sim" 2>/dev/null; }
trap stop EXIT
if ! tavmtl_wait_listening "$work/server.log" "$sim"; then
  echo "the simulator did not start on $x and $y:"
  cat "$work/simulator.out"
  exit 1
fi

"$@"
status=$?
if [ "$status" -eq 0 ] && [ "$compare" = 1 ] &&
  ! cmp "$work/guest.img" "$work/restored.img"; then
  echo "the restored image differs from the one backed up"
  status=1
fi
[ "$status" -eq 0 ] || { echo "--- server log"; tail -n 40 "$work/server.log"; }
exit "$status"
