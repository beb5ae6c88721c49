#!/usr/bin/env bash
# The main job: build the simulator and tavmsctl, start a simulated server
# pair on two loopback addresses with its control API, run a scripted
# session through tavmsctl (connect, configuration, accounts and groups,
# backup), make X go standby and Y active through the control API (curl),
# run the rest of the session on Y (connect, restore, server log,
# disconnect), check the images byte for byte, and stop the pair.
#
# Environment: TAVMTL_MAIN_BUILD (build directory), TAVMTL_MAIN_X and
# TAVMTL_MAIN_Y (addresses), TAVMTL_MAIN_CONTROL_PORT (the control API's
# port on X's address), TAVMTL_MAIN_IMAGE_MIB (image size in MiB).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${TAVMTL_MAIN_BUILD:-$root/build/main-job}
x=${TAVMTL_MAIN_X:-127.77.0.1}
y=${TAVMTL_MAIN_Y:-127.77.0.2}
control_port=${TAVMTL_MAIN_CONTROL_PORT:-34580}
image_mib=${TAVMTL_MAIN_IMAGE_MIB:-40}

step() { printf '\n== %s\n' "$*"; }

step "packages"
source "$root/scripts/lib/packages.sh"
source "$root/scripts/lib/simulator.sh"
tavmtl_install_missing cmake ninja-build g++ libasio-dev libcli11-dev nlohmann-json3-dev \
    libboost-dev curl

step "building the simulator and tavmsctl (Release) in $build"
cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release \
    -DTAVMTL_BUILD_TESTS=OFF >/dev/null
cmake --build "$build" --target tavms-sim tavmsctl
sim=$build/tools/tavms-sim
ctl=$build/tools/tavmsctl

work=$(mktemp -d /tmp/tavms-main-job.XXXXXX)
sim_pid=
stop_sim() {
    if [ -n "$sim_pid" ] && kill -0 "$sim_pid" 2>/dev/null; then
        kill -TERM "$sim_pid"
        wait "$sim_pid" || true
    fi
    rm -rf "$work"
}
trap stop_sim EXIT

mkdir -p "$work/sim"
step "creating a guest OS image of $image_mib MiB"
head -c $((image_mib * 1048576)) /dev/urandom >"$work/sim/guest.img"

control=http://$x:$control_port
step "starting the simulator: X $x, Y $y, control API $control"
"$sim" --x "$x" --y "$y" --dir "$work/sim" --quiet --control "$x:$control_port" &
sim_pid=$!
tavmtl_wait_listening "$work/sim/server.log" "$sim_pid" 50 ||
    { echo "main job: the simulator did not start" >&2; exit 1; }

printf 'main-job configuration' >"$work/config.bin"
cat >"$work/session-x.txt" <<SESSION
connect
config get --out $work/config-before.bin
config set --in $work/config.bin --byte 7
config get
account-set --kind 1 --name operator1
accounts
groups
backup --out $work/backup.img
disconnect
SESSION
cat >"$work/session-y.txt" <<SESSION
connect
config get
restore --in $work/backup.img
log --out $work/server-log.txt
disconnect
SESSION

step "running the session through tavmsctl (both sides, one connection)"
"$ctl" --x "$x" --y "$y" --mode 0/0 session --file "$work/session-x.txt" | tee "$work/out-x.txt"

step "failover drill through the control API: X goes standby, Y active"
curl -sSf -X PUT -d '{"status":"0x23"}' "$control/sides/x"
curl -sSf -X PUT -d '{"status":"0x55"}' "$control/sides/y"

step "the rest of the session after the failover: reconnect, restore, server log"
"$ctl" --x "$x" --y "$y" --mode 0/0 session --file "$work/session-y.txt" | tee "$work/out-y.txt"

step "the side chosen before and after the failover"
before=$(sed -n 's/^side: //p' "$work/out-x.txt" | head -n 1)
after=$(sed -n 's/^side: //p' "$work/out-y.txt" | head -n 1)
echo "before: $before, after: $after"
[ "$before" = X ] && [ "$after" = Y ]
echo "logins on each side, from the simulator's journal:"
for side in x y; do
    echo "  $side: $(curl -sSf "$control/journal/count?command=login&side=$side")"
done

step "checking the backup and the restored image byte for byte"
cmp "$work/sim/guest.img" "$work/backup.img"
cmp "$work/sim/guest.img" "$work/sim/restored.img"
echo "backup and restored image are identical to the original ($image_mib MiB)"

step "the end of the saved server log"
tail -n 5 "$work/server-log.txt"

step "main job: every step passed"
