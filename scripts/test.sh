#!/usr/bin/env bash
# The one test command: installs what the build needs (apt, non-interactive),
# then builds every flavour and runs its test suite.
#
#   bash scripts/test.sh                 all flavours: gcc clang asan tsan win32 msvc
#   bash scripts/test.sh win32 asan      only these flavours
#   bash scripts/test.sh --busy [...]    the test suites run with every core
#                                        kept busy by a load of the script's
#                                        own: one spinning process per usable
#                                        CPU, as the benchmark's busy mode
#   TAVMTL_FLAVOURS="gcc" bash scripts/test.sh
#
# Environment:
#   TAVMTL_FLAVOURS     flavours to run when none are given as arguments
#   TAVMTL_BUILD_ROOT   where the build directories go (default: build), one
#                       directory per flavour, named as its CMake preset
#   TAVMTL_JOBS         parallel build and test jobs (default: nproc)
#   TAVMTL_NO_INSTALL=1 never install packages, only report what is missing
#   TAVMTL_TEST_SALT    moves the tests to other loopback addresses, for two
#                       runs on one machine at once
#
# Exits non-zero when anything is missing or any flavour fails.
set -uo pipefail

readonly ALL_FLAVOURS=(gcc clang asan tsan win32 msvc)
readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_ROOT="$(mkdir -p "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && cd "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && pwd)"
readonly JOBS="${TAVMTL_JOBS:-$(nproc)}"
source "$SOURCE_DIR/scripts/lib/packages.sh"

# Debian packages the flavours need; wine32 and libwine-dev (Wine's Windows
# headers and import libraries, for the msvc flavour) are i386 packages.
readonly PACKAGES=(
  cmake ninja-build g++ clang binutils pkg-config
  googletest libgtest-dev libbenchmark-dev libasio-dev libcli11-dev
  nlohmann-json3-dev libboost-dev curl python3 tshark rsyslog man-db groff-base bsdextrautils bsdutils
  bash-completion
  g++-mingw-w64-i686 binutils-mingw-w64-i686 wine wine32:i386
  clang-14 lld-14 llvm-14 libwine-dev:i386
  devscripts python3-pefile osslsigncode openssl node-spdx-license-ids node-spdx-exceptions
  python3-pytest python3-pytest-xdist
)

log() { printf '\n=== %s\n' "$*"; }
die() { printf 'test.sh: %s\n' "$*" >&2; exit 2; }

usage() {
  sed -n '2,23s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"
}

# --- Packages ----------------------------------------------------------------

install_packages() {
  log "Packages"
  tavmtl_install_missing "${PACKAGES[@]}" || die "the packages above are missing"
}

# --- Checks of the built libraries --------------------------------------------

# The exported names of a shared library, mangled, one a line.
linux_exports() { nm -D --defined-only "$1" | awk '{print $3}'; }
dll_exports() {
  i686-w64-mingw32-objdump -p "$1" |
    sed -n '/\[Ordinal\/Name Pointer\] Table/,/^$/s/^[[:space:]]*\[ *[0-9]*\] //p'
}

# Every exported symbol must belong to the class TAV::MTL::TavMsAccess.
check_exports() {
  local library="$1" names foreign
  names="$("$2" "$library")" || { echo "listing the exports of $library failed"; return 1; }
  [ -n "$names" ] || { echo "$library exports nothing"; return 1; }
  foreign="$(printf '%s\n' "$names" | c++filt |
    grep -Ev '^((vtable|typeinfo|typeinfo name) for )?TAV::MTL::TavMsAccess(::|$)')"
  if [ -n "$foreign" ]; then
    printf '%s exports more than the class:\n%s\n' "$library" "$foreign"
    return 1
  fi
  echo "$library: $(printf '%s\n' "$names" | wc -l) exports, all of TAV::MTL::TavMsAccess"
}

check_linux_library() {
  local so="$1/libTavMtlComm.so" soname
  [ -L "$so" ] || { echo "$so is missing"; return 1; }
  soname="$(readelf -d "$so" | sed -n 's/.*(SONAME).*\[\(.*\)\]/\1/p')"
  [[ "$soname" =~ ^libTavMtlComm\.so\.[0-9]+$ ]] || { echo "$so has no versioned soname"; return 1; }
  echo "$(basename "$(readlink -f "$so")"): soname $soname"
  check_exports "$so" linux_exports
}

# The exports of a DLL in Microsoft's C++ ABI: every one must be a member of
# TAV::MTL::TavMsAccess under Microsoft's mangling, which llvm-undname reads.
check_msvc_exports() {
  local dll="$1" names demangled foreign
  names="$(llvm-readobj-14 --coff-exports "$dll" | sed -n 's/^ *Name: \(..*\)$/\1/p')" ||
    { echo "listing the exports of $dll failed"; return 1; }
  [ -n "$names" ] || { echo "$dll exports nothing"; return 1; }
  # llvm-undname prints each name, its meaning and an empty line.
  demangled="$(printf '%s\n' "$names" | llvm-undname-14 2>&1 | awk 'NR % 3 == 2')"
  foreign="$(printf '%s\n' "$demangled" |
    grep -Ev '^(public|protected|private): .*TAV::MTL::TavMsAccess::')"
  if [ -n "$foreign" ]; then
    printf '%s exports more than the class:\n%s\n' "$dll" "$foreign"
    return 1
  fi
  echo "$dll: $(printf '%s\n' "$names" | wc -l) exports, all of TAV::MTL::TavMsAccess (Microsoft's mangling)"
}

# Windows DLLs a binary may import: the system's, and the library itself;
# the msvc flavour's binaries also use the C runtime DLL Visual C++ programs
# use (the mingw ones link theirs statically).
readonly SYSTEM_DLLS='kernel32|user32|advapi32|msvcrt|version|ws2_32|mswsock|rpcrt4|ntdll|shell32|ole32|oleaut32|bcrypt|iphlpapi|secur32|crypt32|api-ms-win-.*|libtavmtlcomm'
system_dlls_pattern() {
  case "$1" in
    msvc) echo "^($SYSTEM_DLLS|ucrtbase)\.dll\$" ;;
    *) echo "^($SYSTEM_DLLS)\.dll\$" ;;
  esac
}

check_windows_binaries() {
  local dir="$1" flavour="$2" dll="$1/libTavMtlComm.dll" status=0 file bad allowed
  allowed="$(system_dlls_pattern "$flavour")"
  [ -f "$dll" ] || { echo "$dll is missing"; return 1; }
  if [ "$flavour" = msvc ]; then
    for file in libTavMtlComm.lib libTavMtlComm.pdb; do
      [ -f "$dir/$file" ] || { echo "$file is missing"; status=1; }
    done
  else
    compgen -G "$dir/*libTavMtlComm.dll.a" >/dev/null || { echo "the import library is missing"; status=1; }
  fi
  local headers
  headers="$(i686-w64-mingw32-objdump -f -p "$dll")" || { echo "objdump cannot read $dll"; return 1; }
  grep -q '(PE32)' <<<"$headers" || { echo "$dll is not PE32"; status=1; }
  grep -q 'architecture: i386' <<<"$headers" || { echo "$dll is not for Intel 80386"; status=1; }
  grep -qx $'\tDLL' <<<"$headers" || { echo "$dll is not marked as a DLL"; status=1; }
  [ "$status" -eq 0 ] && echo "$(basename "$dll"): PE32 DLL for Intel 80386"
  if [ "$flavour" = msvc ]; then
    check_msvc_exports "$dll" || status=1
    grep -qi 'DLL Name: ucrtbase.dll' <<<"$headers" ||
      { echo "$dll does not use the C runtime DLL ucrtbase.dll"; status=1; }
  else
    check_exports "$dll" dll_exports || status=1
  fi
  while IFS= read -r file; do
    bad="$(i686-w64-mingw32-objdump -p "$file" | awk '/DLL Name:/ {print $3}' |
      tr 'A-Z' 'a-z' | grep -Ev "$allowed")"
    if [ -n "$bad" ]; then
      echo "$file needs DLLs beyond the system's:" $bad
      status=1
    fi
  done < <(find "$dir" \( -path "$dir/wineprefix" -o -name CMakeFiles \) -prune -o -type f \( -name '*.exe' -o -name '*.dll' \) -print)
  [ "$status" -eq 0 ] && echo "every .exe and .dll needs only system DLLs"
  return "$status"
}

# The hardening of the binaries the release archive ships, checked on a
# copy installed by the same rules CPack packs from. One line per failed
# rule, and a summary per rule at the end.
check_hardening() {
  local dir="$1" flavour="$2" stage="$BUILD_ROOT/hardening-stage/$2"
  rm -rf "$stage"
  cmake --install "$dir" --prefix "$stage" >/dev/null || { echo "installing into $stage failed"; return 1; }
  "$SOURCE_DIR/scripts/check-binaries.py" --flavour "$flavour" "$stage"
}

# The release's own checks, once: two releases of the library from two
# folders are the same bytes, and the Debian packages build, pass lintian
# and install into a clean system (which takes root; otherwise they are
# only built and checked).
release_checks() {
  local status=0 debian=()
  [ "$(id -u)" -eq 0 ] || debian=(--build-only)
  step gcc reproducible bash "$SOURCE_DIR/scripts/check-reproducible.sh" --library-only gcc || status=1
  step gcc debian bash "$SOURCE_DIR/scripts/debian-packages.sh" "${debian[@]}" || status=1
  return "$status"
}

# --- One flavour ----------------------------------------------------------------

declare -A RESULT SECONDS_TAKEN TESTS_RUN

# Runs one step with its output in a log; shows the log's end on failure.
step() {
  local flavour="$1" name="$2" logfile="$BUILD_ROOT/logs/$1-$2.log"
  shift 2
  if "$@" >"$logfile" 2>&1 </dev/null; then
    echo "  $name: ok"
    return 0
  fi
  echo "  $name: FAILED (log: $logfile)"
  show_failure "$name" "$logfile" | head -n 300 | sed 's/^/    | /'
  return 1
}

# The part of a failed step's log worth reading: for tests, the output of
# each failed test and ctest's list of failures; otherwise the log's end.
show_failure() {
  if [ "$1" = tests ]; then
    awk '/\*\*\*Failed|\*\*\*Exception|\*\*\*Timeout|\*\*\*Not Run| Failed +[0-9.]+ sec/ {show = 1}
         /^ *[0-9]+\/[0-9]+ Test .* Passed / || /^ +Start +[0-9]+: / {show = 0}
         /tests passed, .* failed/ {show = 1}
         show' "$2"
  else
    tail -n 120 "$2"
  fi
}

# --- The busy load -------------------------------------------------------------

BUSY=0
LOAD_PIDS=()

# One spinning process per CPU this script may run on, at the script's own
# priority, so the tests meet a machine whose every core is taken whatever
# else runs on it. Each spinner ends by itself once the script is gone,
# also when the script is killed.
start_busy_load() {
  local cpus i
  cpus="$(nproc)"
  for ((i = 0; i < cpus; i++)); do
    bash -c 'while kill -0 "$1" 2>/dev/null; do :; done' tavmtl-load $$ </dev/null >/dev/null 2>&1 &
    LOAD_PIDS+=("$!")
  done
  echo "  load: $cpus spinning processes (one per usable CPU)"
}

stop_busy_load() {
  [ "${#LOAD_PIDS[@]}" -eq 0 ] && return 0
  kill "${LOAD_PIDS[@]}" 2>/dev/null
  wait "${LOAD_PIDS[@]}" 2>/dev/null
  LOAD_PIDS=()
}
trap stop_busy_load EXIT

run_tests() {
  local dir="$1" flavour="$2"
  (cd "$dir" && TAVMTL_TEST_SALT="${TAVMTL_TEST_SALT:-}$flavour" \
    UBSAN_OPTIONS="print_stacktrace=1${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}" \
    ctest -j "$JOBS" --output-on-failure --no-tests=error)
}

# The test step, under the busy load when asked for: the builds before it
# run at the machine's own pace.
test_step() {
  local flavour="$1" dir="$2" status=0
  [ "$BUSY" = 1 ] && start_busy_load
  step "$flavour" tests run_tests "$dir" "$flavour" || status=1
  stop_busy_load
  return "$status"
}

stop_wine() {
  # The prefix's server lingers a few seconds after the last program; wait
  # for it so the run ends clean.
  WINEPREFIX="$1/wineprefix" wineserver --wait 2>/dev/null || true
}

# Windows flavours test their programs against the native tools (and the
# native tools against theirs), so they get the native build's tools folder:
# the gcc flavour's, built here (tools only) when that flavour has not run.
readonly NATIVE_TOOLS_DIR="$BUILD_ROOT/gcc/tools"

build_native_tools() {
  [ -x "$NATIVE_TOOLS_DIR/tavms-sim" ] && [ -x "$NATIVE_TOOLS_DIR/tavmsctl" ] && return 0
  cmake --preset gcc -S "$SOURCE_DIR" -B "$BUILD_ROOT/gcc" &&
    cmake --build "$BUILD_ROOT/gcc" -j "$JOBS" --target tavms-sim tavmsctl
}

# Extra configure arguments of a flavour.
flavour_options() {
  case "$1" in
    gcc) printf '%s\n' "-DTAVMTL_BUILD_BENCH=ON" ;;
    win32 | msvc) printf '%s\n' "-DTAVMTL_NATIVE_TOOLS=$NATIVE_TOOLS_DIR" ;;
  esac
}

run_flavour() {
  local flavour="$1" dir="$BUILD_ROOT/$1" start=$SECONDS ok=1 options
  log "Flavour $flavour ($dir)"
  mapfile -t options < <(flavour_options "$flavour")
  if [[ "$flavour" = win32 || "$flavour" = msvc ]]; then
    step "$flavour" native-tools build_native_tools || ok=0
  fi
  [ "$ok" = 1 ] && { step "$flavour" configure cmake --preset "$flavour" -S "$SOURCE_DIR" -B "$dir" "${options[@]}" || ok=0; }
  [ "$ok" = 1 ] && { step "$flavour" build cmake --build "$dir" -j "$JOBS" || ok=0; }
  if [ "$ok" = 1 ]; then
    case "$flavour" in
      gcc | clang) step "$flavour" exports check_linux_library "$dir" || ok=0 ;;
      win32 | msvc) step "$flavour" exports check_windows_binaries "$dir" "$flavour" || ok=0 ;;
    esac
    [ -f "$BUILD_ROOT/logs/$flavour-exports.log" ] && sed 's/^/    /' "$BUILD_ROOT/logs/$flavour-exports.log"
    if step "$flavour" hardening check_hardening "$dir" "$flavour"; then
      sed 's/^/    /' "$BUILD_ROOT/logs/$flavour-hardening.log"
    else
      ok=0
    fi
    test_step "$flavour" "$dir" || ok=0
    TESTS_RUN[$flavour]="$(sed -n 's/.*tests failed out of \([0-9]*\).*/\1 tests/p' \
      "$BUILD_ROOT/logs/$flavour-tests.log")"
    grep -E 'tests passed|tests failed' "$BUILD_ROOT/logs/$flavour-tests.log" | sed 's/^/    /'
    [[ "$flavour" = win32 || "$flavour" = msvc ]] && stop_wine "$dir"
    [ "$flavour" = gcc ] && { release_checks || ok=0; }
  fi
  SECONDS_TAKEN[$flavour]=$((SECONDS - start))
  if [ "$ok" = 1 ]; then RESULT[$flavour]=PASS; else RESULT[$flavour]=FAIL; fi
}

# --- Main ---------------------------------------------------------------------

main() {
  local flavours=() f
  for f in "$@"; do
    case "$f" in
      -h | --help) usage; exit 0 ;;
      --busy) BUSY=1 ;;
      -*) die "unknown option $f (see --help)" ;;
      *) flavours+=("$f") ;;
    esac
  done
  if [ "${#flavours[@]}" -eq 0 ]; then
    read -r -a flavours <<<"${TAVMTL_FLAVOURS:-${ALL_FLAVOURS[*]}}"
  fi
  for f in "${flavours[@]}"; do
    [[ " ${ALL_FLAVOURS[*]} " == *" $f "* ]] || die "unknown flavour $f (flavours: ${ALL_FLAVOURS[*]})"
  done

  install_packages
  mkdir -p "$BUILD_ROOT/logs"
  local total_start=$SECONDS
  for f in "${flavours[@]}"; do
    run_flavour "$f"
  done

  local load=""
  [ "$BUSY" = 1 ] && load=", tests under a busy load"
  log "Summary ($JOBS cores$load, $((SECONDS - total_start)) s in all)"
  local failed=0
  for f in "${flavours[@]}"; do
    printf '  %-6s %s  %4d s  %s\n' "$f" "${RESULT[$f]}" "${SECONDS_TAKEN[$f]}" "${TESTS_RUN[$f]:-}"
    [ "${RESULT[$f]}" = PASS ] || failed=1
  done
  if [ "$failed" = 1 ]; then
    echo "FAILED"
    exit 1
  fi
  echo "ALL PASSED"
}

main "$@"
