#!/usr/bin/env bash
# The README's by-hand build and install, run as written (only the build
# folder and the prefixes moved into the test's own folder): configure,
# build the two tool targets, install; then docs/tools.md's install of the
# tools component alone. The installed tools must start and come with their
# man pages and completions.
# Usage: documented_build_test.sh SOURCE_DIR WORK_DIR
set -uo pipefail
. "$(dirname "$0")/../../scripts/lib/checks.sh"
source=$1 work=$2
rm -rf "$work"
mkdir -p "$work"

# The commands of a document that start with `cmake --install` or, in its
# fenced sh blocks, with `cmake`, in order.
documented_commands() {
    awk '/^```sh$/ {block = 1; next} /^```$/ {block = 0}
         block && /^cmake / {print; next}
         !block { while (match($0, /`cmake --install [^`]*`/)) {
                      print substr($0, RSTART + 1, RLENGTH - 2); $0 = substr($0, RSTART + RLENGTH) } }' "$1"
}

# Runs a command as documented, from the source folder, with build/native
# and the /opt prefixes moved into the work folder.
run_documented() {
    local command=$1
    command=${command//build\/native/$work/native}
    command=${command//\/opt\//$work/opt/}
    echo "+ $command"
    (cd "$source" && eval "$command") >>"$work/commands.log" 2>&1 ||
        { fail "'$1' failed:"; tail -n 20 "$work/commands.log"; return 1; }
}

readme=$(documented_commands "$source/README.md" | grep -E '^cmake (-S|--build .* --target|--install build/native --prefix /opt/tavmtl$)')
[ "$(wc -l <<<"$readme")" -eq 3 ] || fail "the README's configure, build and install commands are not found: $readme"
component=$(documented_commands "$source/docs/tools.md" | grep -- '--component tools' | head -n 1)
[ -n "$component" ] || fail "docs/tools.md shows no install of the tools component"

# Both programs start from the prefix with their pages and completions.
check_prefix() {
    local prefix=$1 tool
    for tool in tavmsctl tavms-sim; do
        "$prefix/bin/$tool" --version >"$work/version" 2>&1 ||
            fail "$prefix/bin/$tool does not start: $(cat "$work/version")"
        [ -s "$prefix/share/man/man1/$tool.1" ] || fail "$prefix lacks the man page of $tool"
        [ -s "$prefix/share/bash-completion/completions/$tool" ] || fail "$prefix lacks the completion of $tool"
    done
}

export CMAKE_BUILD_PARALLEL_LEVEL=${CMAKE_BUILD_PARALLEL_LEVEL:-4}
ok=1
while IFS= read -r command; do
    run_documented "$command" || { ok=0; break; }
done <<<"$readme"
[ "$ok" = 1 ] && check_prefix "$work/opt/tavmtl"
if [ "$ok" = 1 ] && [ -n "$component" ] && run_documented "$component"; then
    check_prefix "$(sed -n 's/.*--prefix \([^ ]*\).*/\1/p' <<<"${component//\/opt\//$work/opt/}")"
fi

end_checks
