# Installs the Debian packages a script needs when they are missing, for the
# scripts of this folder, which source this file:
#
#   tavmtl_install_missing PACKAGE...
#
# A package is missing unless dpkg reports it installed; packages named
# with :i386 get that architecture added first. apt-get runs without
# prompts, as root or through sudo (which may ask for a password only when
# the script has a terminal). TAVMTL_NO_INSTALL=1 only reports what is
# missing. Returns non-zero, with a message, when anything stays missing.

tavmtl_missing_packages() {
  local p
  for p in "$@"; do
    [ "$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null)" = "install ok installed" ] ||
      printf '%s\n' "$p"
  done
}

tavmtl_install_missing() {
  local missing sudo=()
  mapfile -t missing < <(tavmtl_missing_packages "$@")
  if [ "${#missing[@]}" -eq 0 ]; then
    echo "All packages present"
    return 0
  fi
  echo "Missing packages: ${missing[*]}"
  if [ "${TAVMTL_NO_INSTALL:-0}" = 1 ]; then
    echo "not installing them (TAVMTL_NO_INSTALL=1)" >&2
    return 2
  fi
  command -v apt-get >/dev/null || { echo "no apt-get: install ${missing[*]}" >&2; return 2; }
  if [ "$(id -u)" -ne 0 ]; then
    command -v sudo >/dev/null || { echo "not root and no sudo: install ${missing[*]}" >&2; return 2; }
    if [ -t 0 ]; then sudo=(sudo); else sudo=(sudo -n); fi
  fi
  if [[ " ${missing[*]}" == *:i386* ]] && ! dpkg --print-foreign-architectures | grep -qx i386; then
    "${sudo[@]}" dpkg --add-architecture i386 || { echo "dpkg --add-architecture i386 failed" >&2; return 2; }
  fi
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q </dev/null ||
    { echo "apt-get update failed" >&2; return 2; }
  "${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
    "${missing[@]}" </dev/null || { echo "apt-get install failed" >&2; return 2; }
}
