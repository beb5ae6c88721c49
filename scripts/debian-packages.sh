#!/usr/bin/env bash
# Builds the Debian packages of the library and the tools from debian/, and
# checks them as Debian would:
#
#   bash scripts/debian-packages.sh              build, lintian, install test
#   bash scripts/debian-packages.sh --build-only build and lintian only
#
# libtavmtlcomm1 (the shared library), libtavmtlcomm-dev (header, CMake
# package, pkg-config file) and tavms-tools (tavmsctl, tavms-sim, their man
# pages and completions, the dissector) land in $TAVMTL_BUILD_ROOT/debian/.
# lintian must report no error. The install test makes a clean Debian
# (debootstrap, minbase, with only g++ and pkg-config added) in
# $TAVMTL_BUILD_ROOT/debian/root, installs the three packages there with
# `apt-get install ./*.deb`, runs the tools, builds and runs a program and
# the README's example with pkg-config's flags, then purges the packages
# and checks that nothing of them is left.
#
# Environment:
#   TAVMTL_BUILD_ROOT     where the packages and the clean system go (default: build)
#   TAVMTL_JOBS           parallel build jobs (default: nproc)
#   TAVMTL_DEBIAN_MIRROR  the archive debootstrap installs from (default:
#                         the first Debian archive this machine's apt uses)
#   TAVMTL_NO_INSTALL=1   never install this script's own packages
set -euo pipefail

readonly SOURCE_DIR="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
readonly BUILD_ROOT="$(mkdir -p "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && cd "${TAVMTL_BUILD_ROOT:-$SOURCE_DIR/build}" && pwd)"
readonly OUT_DIR="$BUILD_ROOT/debian"
readonly ROOT="$OUT_DIR/root"
readonly JOBS="${TAVMTL_JOBS:-$(nproc)}"
# The first archive of the machine's apt sources (deb822 .sources files or
# one-line sources.list entries) that carries Debian's main suite, so the
# clean system comes from wherever this machine's packages come from.
apt_mirror() {
  cat /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^URIs:/ {print $2}' | grep -v -- '-security' | head -n 1 && return
  grep -hE '^deb ' /etc/apt/sources.list /etc/apt/sources.list.d/*.list 2>/dev/null |
    sed -E 's/^deb (\[[^]]*\] )?([^ ]+).*/\2/' | grep -v -- '-security' | head -n 1
}
readonly MIRROR="${TAVMTL_DEBIAN_MIRROR:-$(apt_mirror)}"
readonly BINARY_PACKAGES=(libtavmtlcomm1 libtavmtlcomm-dev tavms-tools)
source "$SOURCE_DIR/scripts/lib/packages.sh"
source "$SOURCE_DIR/scripts/lib/source-tree.sh"
source "$SOURCE_DIR/scripts/lib/checks.sh"

# What building and checking the packages needs, beyond debian/control's
# Build-Depends (which scripts/test.sh installs).
readonly PACKAGES=(debhelper dpkg-dev lintian debootstrap)

log() { printf '\n=== %s\n' "$*"; }
die() { printf 'debian-packages.sh: %s\n' "$*" >&2; exit 2; }
build_packages() {
  local version source
  version="$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)"
  source="$OUT_DIR/libtavmtlcomm-$version"
  log "Building the packages $version in $source"
  rm -f "$OUT_DIR"/*.deb "$OUT_DIR"/*.ddeb "$OUT_DIR"/*.changes "$OUT_DIR"/*.buildinfo
  rm -rf "$source"
  tavmtl_copy_source "$SOURCE_DIR" "$source"
  (cd "$source" && DEB_BUILD_OPTIONS="parallel=$JOBS nocheck" \
    dpkg-buildpackage -b -us -uc >"$OUT_DIR/build.log" 2>&1) ||
    { tail -n 80 "$OUT_DIR/build.log"; fail_now "dpkg-buildpackage failed (log: $OUT_DIR/build.log)"; }
  local package
  for package in "${BINARY_PACKAGES[@]}"; do
    compgen -G "$OUT_DIR/${package}_${version}_*.deb" >/dev/null || fail_now "no package $package was built"
  done
  (cd "$OUT_DIR" && ls -l -- *.deb)
}

run_lintian() {
  log "lintian"
  lintian --fail-on error "$OUT_DIR"/*.changes || fail_now "lintian reports errors"
  echo "lintian: no errors"
}

# --- The install test in a clean system ---------------------------------------

in_root() { chroot "$ROOT" /usr/bin/env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin HOME=/root LC_ALL=C.UTF-8 "$@"; }

unmount_root() {
  if mountpoint -q "$ROOT/proc"; then umount "$ROOT/proc"; fi
}

make_clean_system() {
  local suite
  suite="$(. /etc/os-release && echo "$VERSION_CODENAME")"
  log "A clean Debian $suite in $ROOT"
  unmount_root
  rm -rf "$ROOT"
  [ -n "$MIRROR" ] || fail_now "no Debian archive in apt's sources: set TAVMTL_DEBIAN_MIRROR"
  debootstrap --variant=minbase --include=g++,pkg-config "$suite" "$ROOT" "$MIRROR" \
    >"$OUT_DIR/debootstrap.log" 2>&1 || { tail -n 30 "$OUT_DIR/debootstrap.log"; fail_now "debootstrap failed"; }
  mount -t proc proc "$ROOT/proc"
  trap unmount_root EXIT
}

# The README's C++ example, as written: the block after the first ```cpp.
readme_example() {
  awk '/^```cpp$/ {on = 1; next} on && /^```/ {exit} on {print}' "$SOURCE_DIR/README.md"
}

check_installed() {
  local multiarch="$1" file
  for file in \
      "/usr/lib/$multiarch/libTavMtlComm.so.1" \
      "/usr/lib/$multiarch/libTavMtlComm.so" \
      "/usr/lib/$multiarch/pkgconfig/TavMtlComm.pc" \
      "/usr/lib/$multiarch/cmake/TavMtlComm/TavMtlCommConfig.cmake" \
      /usr/include/TavMtlComm/TavMsAccess.h \
      /usr/bin/tavmsctl /usr/bin/tavms-sim \
      /usr/share/man/man1/tavmsctl.1.gz /usr/share/man/man1/tavms-sim.1.gz \
      /usr/share/bash-completion/completions/tavmsctl \
      /usr/share/bash-completion/completions/tavms-sim \
      /usr/share/doc/libtavmtlcomm1/copyright /usr/share/doc/tavms-tools/copyright; do
    [ -e "$ROOT$file" ] || fail_now "$file is not installed"
  done
  in_root tavmsctl --version | grep -q "$(dpkg-parsechangelog -l "$SOURCE_DIR/debian/changelog" -S Version)" ||
    fail_now "tavmsctl --version does not give the package's version"
  in_root tavms-sim --help >/dev/null || fail_now "tavms-sim --help fails"
  echo "the files are in Debian's places, and the tools run"
}

check_consumers() {
  mkdir -p "$ROOT/tmp/consumer"
  cp "$SOURCE_DIR/tests/package/main.cpp" "$ROOT/tmp/consumer/consumer.cpp"
  readme_example >"$ROOT/tmp/consumer/readme-example.cpp"
  grep -q 'TavMsAccess access' "$ROOT/tmp/consumer/readme-example.cpp" || fail_now "no C++ example in the README"
  in_root sh -ec 'cd /tmp/consumer
    for program in consumer readme-example; do
      c++ -std=c++17 -Wall -Werror $program.cpp $(pkg-config --cflags --libs TavMtlComm) -o $program
    done
    ./consumer
    ! ldd readme-example | grep "not found"' || fail_now "a program built with pkg-config's flags fails"
  echo "a program and the README's example build with pkg-config's flags; the program runs"
}

install_test() {
  make_clean_system
  log "apt-get install ./*.deb"
  rm -rf "$ROOT/tmp/debs"
  mkdir -p "$ROOT/tmp/debs"
  local package
  for package in "${BINARY_PACKAGES[@]}"; do
    cp "$OUT_DIR/${package}"_*.deb "$ROOT/tmp/debs/"
  done
  (cd "$ROOT/tmp/debs" && ls -- *.deb) | sed 's|^|./|' >"$ROOT/tmp/debs/list"
  in_root sh -c 'cd /tmp/debs && apt-get install -y --no-install-recommends $(cat list)' \
    >"$OUT_DIR/install.log" 2>&1 || { tail -n 30 "$OUT_DIR/install.log"; fail_now "apt-get install failed"; }
  local multiarch
  multiarch="$(dpkg-architecture -qDEB_HOST_MULTIARCH)"
  check_installed "$multiarch"
  check_consumers
  in_root apt-get purge -y "${BINARY_PACKAGES[@]}" >>"$OUT_DIR/install.log" 2>&1 || fail_now "apt-get purge failed"
  local left
  left="$(find "$ROOT/usr" \( -iname '*tavmtlcomm*' -o -iname 'tavms*' \) -print)"
  [ -z "$left" ] || fail_now "purged, yet left: $left"
  echo "purged, and nothing of the packages is left"
}

main() {
  local build_only=0
  case "${1:-}" in
    --build-only) build_only=1 ;;
    -h | --help) sed -n '2,/^set /s/^# \{0,1\}//p' "${BASH_SOURCE[0]}"; exit 0 ;;
    "") ;;
    *) die "unknown option $1 (see --help)" ;;
  esac
  [ "$(id -u)" -eq 0 ] || [ "$build_only" = 1 ] || die "the install test needs root (chroot)"
  tavmtl_install_missing "${PACKAGES[@]}" || die "the packages above are missing"
  mkdir -p "$OUT_DIR"
  build_packages
  run_lintian
  [ "$build_only" = 1 ] || install_test
  log "Debian packages in $OUT_DIR: all checks passed"
}

main "$@"
