#!/usr/bin/env bash
# Shows that a release is reproducible: the source tree is copied into two
# folders of different names and depths, the release of the flavours given
# (scripts/release.sh; default gcc) is built in each, at different times,
# under different umasks and time zones, and every archive must be the same
# byte for byte. When one differs, diffoscope (Debian) shows how.
#
#   bash scripts/check-reproducible.sh            the gcc flavour
#   bash scripts/check-reproducible.sh gcc win32  these flavours
#   bash scripts/check-reproducible.sh --library-only gcc
#                                                 the archives of the library
#                                                 alone (no tools): quick
#                                                 enough for the test suite
#
# Environment: TAVMTL_BUILD_ROOT (the two trees go into its folder
# reproducible/), TAVMTL_JOBS, TAVMTL_NO_INSTALL=1 as for scripts/test.sh.
set -euo pipefail

readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_ROOT="$(mkdir -p "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && cd "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && pwd)"
readonly WORK="$BUILD_ROOT/reproducible"
source "$SOURCE_DIR/scripts/lib/packages.sh"
source "$SOURCE_DIR/scripts/lib/source-tree.sh"
source "$SOURCE_DIR/scripts/lib/checks.sh"

# diffoscope only to explain a difference; -minimal leaves out the
# heavy comparators it does not need here.
readonly PACKAGES=(diffoscope-minimal)

# Builds the release of the flavours from the copy in $1/src, with umask
# $2 and time zone $3; its log goes beside it.
release_in() {
  local tree="$1" mask="$2" zone="$3"
  shift 3
  (umask "$mask" && cd "$tree/src" && TZ="$zone" TAVMTL_BUILD_ROOT="$tree/build" \
    bash scripts/release.sh "$@" >"$tree/release.log" 2>&1) ||
    { tail -n 40 "$tree/release.log"; fail_now "the release in $tree failed (log: $tree/release.log)"; }
}

main() {
  if [ "${1:-}" = --library-only ]; then
    export TAVMTL_RELEASE_OPTIONS="-DTAVMTL_BUILD_TOOLS=OFF"
    shift
  fi
  local flavours=("$@")
  [ "${#flavours[@]}" -gt 0 ] || flavours=(gcc)
  tavmtl_install_missing "${PACKAGES[@]}" || echo "(without diffoscope, a difference is only named)"
  # The release's time, as release.sh takes it from a clone: the copies
  # have no history of their own.
  if [ -z "${SOURCE_DATE_EPOCH:-}" ]; then
    SOURCE_DATE_EPOCH="$(git -C "$SOURCE_DIR" log -1 --format=%ct)"
  fi
  export SOURCE_DATE_EPOCH
  rm -rf "$WORK"
  # Both copies first: the tree may change while the first one builds.
  tavmtl_copy_source "$SOURCE_DIR" "$WORK/first/src"
  tavmtl_copy_source "$SOURCE_DIR" "$WORK/second/another-folder/src"
  release_in "$WORK/first" 022 UTC "${flavours[@]}"
  release_in "$WORK/second/another-folder" 002 Pacific/Auckland "${flavours[@]}"
  local first="$WORK/first/build/release" second="$WORK/second/another-folder/build/release"
  local archives=() name differ=0
  mapfile -t archives < <(cd "$first" && find . -maxdepth 1 -type f \( -name '*.tar.gz' -o -name '*.zip' -o -name '*.deb' \) | sort)
  [ "${#archives[@]}" -gt 0 ] || fail_now "the release made no archive"
  for name in "${archives[@]}"; do
    if cmp -s "$first/$name" "$second/$name"; then
      echo "same: ${name#./} ($(sha256sum <"$first/$name" | cut -c1-16))"
    else
      echo "DIFFERENT: ${name#./}"
      differ=1
      if command -v diffoscope >/dev/null; then
        diffoscope --no-progress --text "$WORK/${name#./}.diff" "$first/$name" "$second/$name" \
          </dev/null >/dev/null 2>&1 || true
        head -n 200 "$WORK/${name#./}.diff"
        echo "(diffoscope's whole report: $WORK/${name#./}.diff)"
      fi
    fi
  done
  [ "$differ" = 0 ] || fail_now "two releases of one commit differ"
  echo "${#archives[@]} archives, the same from both folders"
}

main "$@"
