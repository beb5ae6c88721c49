#!/usr/bin/env bash
# The tools' man pages and bash completions against the programs' own
# command line: every subcommand and option that --help shows is in the
# page under its subcommand, the page renders with man without warnings and
# has its sections, and the completion, run by bash, offers each
# subcommand's options, option values, and file names the way readline
# wants them (a directory completes to "dir/", not "dir ").
# Usage: reference_test.sh TAVMSCTL TAVMS_SIM PAGE_DIR COMPLETION_DIR VERSION WORK_DIR
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib/checks.sh"
ctl=$(realpath "$1") sim=$(realpath "$2") pages=$(realpath "$3") completions=$(realpath "$4")
version=$5 work=$6
rm -rf "$work"
mkdir -p "$work"

# --- What the parser knows, read from --help ---------------------------------

# The subcommands that `TOOL PATH... --help` lists.
help_subcommands() {
    "$@" --help | awk '/^Subcommands:/ {listing = 1; next} /^[^ ]/ {listing = 0} listing && /^  [a-z]/ {print $1}'
}

# The option names (-o and --out alike) that `TOOL PATH... --help` lists.
help_options() {
    "$@" --help | awk '/^ +-/ {print $1}' | tr ',' '\n' | grep -E '^-'
}

# Every subcommand path of a tool, the tool itself first (as "").
command_paths() {
    local tool=$1 path=${2:-} sub
    echo "$path"
    for sub in $(help_subcommands "$tool" $path); do
        command_paths "$tool" "${path:+$path }$sub"
    done
}

# --- The man pages --------------------------------------------------------------

render() { MANWIDTH=200 man --warnings -E ascii -l "$1" 2>"$work/warnings" | col -bx; }

# The rendered text under a subcommand's heading (indented by three), or
# the OPTIONS section for the tool itself.
page_block() {
    local page=$1 path=$2
    if [ -z "$path" ]; then
        awk '/^OPTIONS$/ {inside = 1; next} /^[A-Z]/ {inside = 0} inside' "$page"
    else
        awk -v heading="   $path" '$0 == heading {inside = 1; next} /^   [^ ]/ || /^[A-Z]/ {inside = 0} inside' "$page"
    fi
}

check_page() {
    local tool=$1 name=$2 summary=$3 page="$pages/$2.1" text="$work/$2.txt" path option
    shift 3
    [ -s "$page" ] || { fail "$page is missing"; return; }
    render "$page" >"$text"
    [ -s "$work/warnings" ] && fail "$name.1 renders with warnings: $(head -3 "$work/warnings")"
    grep -qx "       $name - $summary" "$text" || fail "$name.1: NAME is not '$name - $summary'"
    tail -n 1 "$text" | grep -Eq "^libTavMtlComm $version +[0-9]{4}-[0-9]{2}-[0-9]{2} +${name^^}\(1\)$" ||
        fail "$name.1: footer is '$(tail -n 1 "$text")'"
    local section
    for section in SYNOPSIS DESCRIPTION OPTIONS "EXIT STATUS" ENVIRONMENT FILES EXAMPLES "$@"; do
        grep -qx "$section" "$text" || fail "$name.1 has no section $section"
    done
    while IFS= read -r path; do
        page_block "$text" "$path" >"$work/block"
        [ -n "$path" ] && [ ! -s "$work/block" ] && { fail "$name.1 does not describe '$path'"; continue; }
        for option in $(help_options "$tool" $path); do
            [ -n "$path" ] && [[ $option == -h || $option == --help ]] && continue
            grep -Eq -- "(^|[ ,])$option([ ,=]|\$)" "$work/block" ||
                fail "$name.1: '${path:-$name}' lacks $option"
        done
    done < <(command_paths "$tool")
}

check_page "$ctl" tavmsctl "command-line client of the management server pair" COMMANDS "SESSION SCRIPTS"
grep -q "TAVMTL_TRACE" "$work/tavmsctl.txt" || fail "tavmsctl.1 does not name TAVMTL_TRACE"
check_page "$sim" tavms-sim "simulator of the management server pair"

# --- The completions, as bash runs them -----------------------------------------

# Completes a command line given as one string (a trailing space starts an
# empty word) and prints the offers sorted, one line.
complete_line() {
    local line=$1 function=$2
    read -r -a COMP_WORDS <<<"$line"
    [[ $line == *" " ]] && COMP_WORDS+=("")
    COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
    COMP_LINE=$line COMP_POINT=${#line}
    COMPREPLY=()
    "$function" 2>/dev/null
    printf '%s\n' "${COMPREPLY[@]}" | sort | tr '\n' ' '
}

# Each case: the line, "=" for exactly these offers or "~" for at least
# these, and the offers.
completion_cases=(
    "tavmsctl con|=|config connect"
    "tavmsctl config |=|get set"
    "tavmsctl config set --c|=|--client-guid --config-mode"
    "tavmsctl accounts --|~|--name --out --selector --value --json --x --timeouts"
    "tavmsctl accounts --selector |=|0 1"
    "tavmsctl --progress |=|auto bar none plain"
    "tavmsctl --json domain set --n|=|--name"
    "tavms-sim --d|=|--dead --delay --dir"
    "tavms-sim --dead |=|none x y"
    "tavms-sim --fault-side |=|both x y"
    "tavms-sim --quiet --fault-side x --p|=|--pcap --piece-delay --pieces --port"
)
run_completion_cases() {
    local case line kind want got w
    for case in "${completion_cases[@]}"; do
        IFS='|' read -r line kind want <<<"$case"
        case ${line%% *} in
            tavmsctl) got=$(complete_line "$line" _tavmsctl) ;;
            tavms-sim) got=$(complete_line "$line" _tavms_sim) ;;
        esac
        if [ "$kind" = "=" ]; then
            [ "$got" = "$(tr ' ' '\n' <<<"$want" | sort | tr '\n' ' ')" ] ||
                fail "completing '$line' offers '$got', not '$want'"
        else
            for w in $want; do
                [[ " $got" == *" $w "* ]] || fail "completing '$line' does not offer $w (offers '$got')"
            done
        fi
    done
}
if . "$completions/tavmsctl" && . "$completions/tavms-sim"; then
    run_completion_cases
else
    fail "the completion files do not load"
fi

# File and directory names through readline itself: an interactive bash on
# a terminal, a line typed with a tab.
typed_completion() {
    local script=$1 line=$2
    mkdir -p "$work/tree/subdir"
    (cd "$work/tree" &&
        { printf 'source %q\n%s\t' "$script" "$line"; sleep 1; printf '\025exit\n'; sleep 0.3; } |
        TERM=dumb INPUTRC=/dev/null timeout 20 script -qfec "bash --norc --noprofile -i" /dev/null) |
        tr -d '\r'
}
for typed in "tavmsctl:tavmsctl backup --out sub" "tavmsctl:tavmsctl session --file=sub" \
             "tavms-sim:tavms-sim --dir sub" "tavms-sim:tavms-sim --pcap sub"; do
    tool=${typed%%:*} line=${typed#*:}
    typed_completion "$completions/$tool" "$line" | grep -aq "${line}dir/" ||
        fail "typing '$line<TAB>' does not complete to '${line}dir/'"
done

end_checks
