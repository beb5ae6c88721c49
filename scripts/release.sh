#!/usr/bin/env bash
# Builds the release archive of every flavour in one command:
#
#   bash scripts/release.sh             all: gcc (Linux .tar.gz), win32 (ZIP)
#   bash scripts/release.sh win32       only these flavours
#
# Each flavour builds without its tests in build/release/<flavour>; the
# archives, named with the version and the flavour (for example
# libTavMtlComm-1.0.0-linux-x86_64.tar.gz, libTavMtlComm-1.0.0-win32-mingw.zip),
# are collected in build/release/.
#
# Environment:
#   TAVMTL_BUILD_ROOT   where the build directories go (default: build)
#   TAVMTL_JOBS         parallel build jobs (default: nproc)
#
# Needs the packages that scripts/test.sh installs.
set -euo pipefail

readonly ALL_FLAVOURS=(gcc win32)
readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_ROOT="$(mkdir -p "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && cd "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && pwd)"
readonly OUT_DIR="$BUILD_ROOT/release"
readonly JOBS="${TAVMTL_JOBS:-$(nproc)}"

die() { printf 'release.sh: %s\n' "$*" >&2; exit 2; }

# Builds one flavour and copies its archive into OUT_DIR.
release_flavour() {
  local flavour="$1" dir="$OUT_DIR/$1"
  printf '\n=== %s (%s)\n' "$flavour" "$dir"
  cmake --preset "$flavour" -S "$SOURCE_DIR" -B "$dir" -DTAVMTL_BUILD_TESTS=OFF >/dev/null
  cmake --build "$dir" -j "$JOBS"
  # Only this build's archive: none left from an earlier version.
  rm -f "$dir"/packages/*.tar.gz "$dir"/packages/*.zip
  cmake --build "$dir" --target package
  local archives
  mapfile -t archives < <(find "$dir/packages" -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' \))
  [ "${#archives[@]}" -gt 0 ] || die "$flavour made no archive"
  cp -- "${archives[@]}" "$OUT_DIR"/
}

main() {
  local flavours=("$@") f
  case "${1:-}" in
    -h | --help) sed -n '2,16s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
  esac
  [ "${#flavours[@]}" -gt 0 ] || flavours=("${ALL_FLAVOURS[@]}")
  for f in "${flavours[@]}"; do
    [[ " ${ALL_FLAVOURS[*]} " == *" $f "* ]] || die "unknown flavour $f (flavours: ${ALL_FLAVOURS[*]})"
  done
  command -v cmake >/dev/null && command -v cpack >/dev/null ||
    die "cmake and cpack are missing: run bash scripts/test.sh once, which installs them"
  mkdir -p "$OUT_DIR"
  for f in "${flavours[@]}"; do
    release_flavour "$f"
  done
  printf '\n=== Archives in %s\n' "$OUT_DIR"
  (cd "$OUT_DIR" && shopt -s nullglob && sha256sum -- *.tar.gz *.zip)
}

main "$@"
