#!/usr/bin/env bash
# The tools as installed: they start from the prefix (their RPATH finds the
# library there), talk to each other, and come with man pages and the bash
# completions; the "tools" component installs them with the library they
# run with, and nothing for building programs.
# Usage: installed_tools_test.sh CMAKE BUILD_DIR WORK_DIR
set -uo pipefail
cmake=$1 build=$2 work=$3
. "$(dirname "$0")/loopback.sh"
. "$(dirname "$0")/../../scripts/lib/checks.sh"
tavmtl_sides
rm -rf "$work"
mkdir -p "$work/pair"
prefix=$work/prefix

"$cmake" --install "$build" --prefix "$prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; exit 1; }
ctl=$prefix/bin/tavmsctl
sim=$prefix/bin/tavms-sim

"$ctl" --version >"$work/version" 2>&1 || fail "installed tavmsctl does not start: $(cat "$work/version")"
"$sim" --version >/dev/null 2>&1 || fail "installed tavms-sim does not start"
for file in share/man/man1/tavmsctl.1 share/man/man1/tavms-sim.1 \
            share/bash-completion/completions/tavmsctl share/bash-completion/completions/tavms-sim \
            share/tavmtl/wireshark/tavms.lua share/tavmtl/python/tavms_sim.py \
            share/tavmtl/python/tavms_sim_pytest.py; do
    [ -s "$prefix/$file" ] || fail "$file is not installed"
done
grep -q "backup" "$prefix/share/man/man1/tavmsctl.1" 2>/dev/null || fail "the man page does not list the subcommands"

# The completion offers subcommands, their options and option values.
complete_words() {
    COMP_WORDS=("$@")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMPREPLY=()
    _tavmsctl
    echo " ${COMPREPLY[*]} "
}
if . "$prefix/share/bash-completion/completions/tavmsctl"; then
    [[ $(complete_words tavmsctl con) == " connect config " ]] || fail "completion of subcommands"
    [[ $(complete_words tavmsctl config set --c) == *" --config-mode "* ]] || fail "completion of a subcommand's options"
    [[ $(complete_words tavmsctl --progress "") == " auto bar plain none " ]] || fail "completion of option values"
else
    fail "the completion file does not load"
fi
# bash-completion itself finds it there, by the command's name, once the
# prefix's share folder is among XDG_DATA_DIRS (/usr/local/share is by
# default).
if [ -f /usr/share/bash-completion/bash_completion ]; then
    found=$(XDG_DATA_DIRS="$prefix/share" bash --norc -c '
        . /usr/share/bash-completion/bash_completion
        __load_completion tavms-sim && complete -p tavms-sim' 2>&1)
    [[ $found == *"_tavms_sim tavms-sim"* ]] || fail "bash-completion does not load it: $found"
fi

head -c 300000 /dev/urandom >"$work/pair/guest.img"
"$sim" --x "$X" --y "$Y" --dir "$work/pair" --chunk-size 65536 --quiet &
pid=$!
trap 'kill -TERM $pid 2>/dev/null; wait $pid 2>/dev/null' EXIT
tavmtl_wait_listening "$work/pair/server.log" || fail "installed simulator"
"$ctl" --x "$X" --y "$Y" backup --out "$work/copy.img" >/dev/null || fail "installed tavmsctl backup"
cmp -s "$work/pair/guest.img" "$work/copy.img" || fail "the backup differs from the image"

# The tools component on its own: both programs, which start, with their
# pages and completions; the header and the link for linking stay out.
only=$work/tools-only
"$cmake" --install "$build" --prefix "$only" --component tools >/dev/null 2>&1 ||
    fail "cmake --install --component tools"
for program in tavmsctl tavms-sim; do
    "$only/bin/$program" --version >"$work/only-$program" 2>&1 ||
        fail "$program of the tools component does not start: $(cat "$work/only-$program")"
done
[ -s "$only/share/man/man1/tavmsctl.1" ] && [ -s "$only/share/bash-completion/completions/tavms-sim" ] ||
    fail "the tools component lacks the man pages or completions"
[ -e "$only/include/TavMtlComm/TavMsAccess.h" ] && fail "the tools component holds the header"
compgen -G "$only/lib*/libTavMtlComm.so" >/dev/null && fail "the tools component holds the link for linking"

end_checks
