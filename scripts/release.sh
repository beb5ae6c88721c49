#!/usr/bin/env bash
# Builds the release archive of every flavour in one command:
#
#   bash scripts/release.sh             all: gcc (Linux .tar.gz), win32 and msvc
#                                       (ZIPs), deb (the Debian packages)
#   bash scripts/release.sh win32       only these flavours
#
# Each flavour builds without its tests in build/release/<flavour>; the
# archives, named with the version and the flavour (for example
# libTavMtlComm-1.0.0-linux-x86_64.tar.gz, libTavMtlComm-1.0.0-win32-mingw.zip,
# libTavMtlComm-1.0.0-win32-msvc.zip), each with its symbols archive
# (<name>-symbols.tar.gz or .zip: the debug files of its stripped binaries),
# and the Debian packages (scripts/debian-packages.sh, lintian-checked) are
# collected in build/release/. Two runs of one commit give the same bytes,
# wherever the clone is: every time in them is SOURCE_DATE_EPOCH, the
# commit's time unless the environment sets it.
#
# The Windows binaries of the win32 and msvc archives are signed with
# Authenticode (SHA-256) before they are packed, when a certificate is
# given; otherwise the archives hold unsigned binaries and the summary says
# so. Options (each overrides its variable in the environment):
#   --sign-cert FILE       TAVMTL_SIGN_CERT, the code-signing certificate (PEM)
#   --sign-key FILE        TAVMTL_SIGN_KEY, its private key
#   --sign-pass-file FILE  TAVMTL_SIGN_KEY_PASS_FILE, a file with the key's
#                          password (or TAVMTL_SIGN_KEY_PASS, the password)
#   --timestamp URL        TAVMTL_SIGN_TIMESTAMP, an RFC 3161 timestamp server
#
# Environment:
#   TAVMTL_BUILD_ROOT   where the build directories go (default: build)
#   TAVMTL_JOBS         parallel build jobs (default: nproc)
#   TAVMTL_RELEASE_OPTIONS  extra CMake options of the archive flavours, such
#                       as -DTAVMTL_BUILD_TOOLS=OFF (the library alone)
#
# Needs the packages that scripts/test.sh installs.
set -euo pipefail

readonly ALL_FLAVOURS=(gcc win32 msvc deb)
readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_ROOT="$(mkdir -p "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && cd "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && pwd)"
readonly OUT_DIR="$BUILD_ROOT/release"
readonly JOBS="${TAVMTL_JOBS:-$(nproc)}"

die() { printf 'release.sh: %s\n' "$*" >&2; exit 2; }

# Builds one flavour and copies its archives into OUT_DIR.
release_flavour() {
  local flavour="$1" dir="$OUT_DIR/$1"
  printf '\n=== %s (%s)\n' "$flavour" "$dir"
  if [ "$flavour" = deb ]; then
    TAVMTL_BUILD_ROOT="$dir" bash "$SOURCE_DIR/scripts/debian-packages.sh" --build-only
    cp -- "$dir"/debian/*.deb "$OUT_DIR"/
    return 0
  fi
  local options=()
  read -r -a options <<<"${TAVMTL_RELEASE_OPTIONS:-}"
  cmake --preset "$flavour" -S "$SOURCE_DIR" -B "$dir" -DTAVMTL_BUILD_TESTS=OFF "${options[@]}" >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # Only this build's archive: none left from an earlier version.
  rm -f "$dir"/packages/*.tar.gz "$dir"/packages/*.zip "$dir"/packages/*.part
  cmake --build "$dir" --target package
  local archives
  mapfile -t archives < <(find "$dir/packages" -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' \))
  [ "${#archives[@]}" -gt 0 ] || die "$flavour made no archive"
  cp -- "${archives[@]}" "$OUT_DIR"/
}

# An option's file, as an absolute path: CPack signs from another folder.
absolute_file() {
  [ -f "$2" ] || die "$1: $2 is not a file"
  realpath -- "$2"
}

readonly NO_TIMESTAMP_WARNING="WARNING: signing without a timestamp server (--timestamp or TAVMTL_SIGN_TIMESTAMP): the signatures stop verifying when the certificate expires"

# What the summary says of the Windows archives' signatures.
signing_summary() {
  if [ -n "${TAVMTL_SIGN_CERT:-}" ]; then
    echo "Windows binaries signed with $(openssl x509 -in "$TAVMTL_SIGN_CERT" -noout -subject)"
    [ -n "${TAVMTL_SIGN_TIMESTAMP:-}" ] || echo "$NO_TIMESTAMP_WARNING"
  else
    echo "Windows binaries NOT SIGNED: no certificate given (--sign-cert or TAVMTL_SIGN_CERT)"
  fi
}

main() {
  local flavours=() f
  while [ "$#" -gt 0 ]; do
    case "$1" in
      -h | --help) sed -n '2,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
      --sign-cert) TAVMTL_SIGN_CERT="$(absolute_file "$1" "${2:-}")"; shift ;;
      --sign-key) TAVMTL_SIGN_KEY="$(absolute_file "$1" "${2:-}")"; shift ;;
      --sign-pass-file) TAVMTL_SIGN_KEY_PASS_FILE="$(absolute_file "$1" "${2:-}")"; shift ;;
      --timestamp) TAVMTL_SIGN_TIMESTAMP="${2:?--timestamp needs a URL}"; shift ;;
      -*) die "unknown option $1 (see --help)" ;;
      *) flavours+=("$1") ;;
    esac
    shift
  done
  [ "${#flavours[@]}" -gt 0 ] || flavours=("${ALL_FLAVOURS[@]}")
  for f in "${flavours[@]}"; do
    [[ " ${ALL_FLAVOURS[*]} " == *" $f "* ]] || die "unknown flavour $f (flavours: ${ALL_FLAVOURS[*]})"
  done
  command -v cmake >/dev/null && command -v cpack >/dev/null ||
    die "cmake and cpack are missing: run bash scripts/test.sh once, which installs them"
  if [ -n "${TAVMTL_SIGN_CERT:-}" ]; then
    local variable
    for variable in TAVMTL_SIGN_CERT TAVMTL_SIGN_KEY TAVMTL_SIGN_KEY_PASS_FILE; do
      [ -z "${!variable:-}" ] || export "$variable=$(absolute_file "$variable" "${!variable}")"
    done
    export TAVMTL_SIGN_KEY_PASS TAVMTL_SIGN_TIMESTAMP
    # A wrong certificate, key or password stops here, before any build.
    bash "$SOURCE_DIR/scripts/sign-windows.sh" --check
    [ -n "${TAVMTL_SIGN_TIMESTAMP:-}" ] || echo "$NO_TIMESTAMP_WARNING" >&2
  elif [ -n "${TAVMTL_SIGN_KEY:-}${TAVMTL_SIGN_KEY_PASS_FILE:-}${TAVMTL_SIGN_KEY_PASS:-}" ]; then
    die "a signing key or password is given, but no certificate (--sign-cert or TAVMTL_SIGN_CERT)"
  fi
  # Every time inside the archives and packages: the commit's.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$SOURCE_DIR" log -1 --format=%ct 2>/dev/null)" ||
      die "not a git clone: set SOURCE_DATE_EPOCH to the release's time"
  fi
  export SOURCE_DATE_EPOCH
  mkdir -p "$OUT_DIR"
  for f in "${flavours[@]}"; do
    release_flavour "$f"
  done
  printf '\n=== Archives in %s\n' "$OUT_DIR"
  (cd "$OUT_DIR" && shopt -s nullglob && sha256sum -- *.tar.gz *.zip *.deb)
  [[ " ${flavours[*]} " =~ " win32 "|" msvc " ]] && signing_summary
  return 0
}

main "$@"
