#!/usr/bin/env bash
# Signs Windows binaries with Authenticode (osslsigncode, SHA-256):
#
#   bash scripts/sign-windows.sh DIR...     every .dll and .exe under DIR, in place
#   bash scripts/sign-windows.sh --check    only checks the certificate and key
#
# Environment:
#   TAVMTL_SIGN_CERT           the code-signing certificate (PEM, with its chain)
#   TAVMTL_SIGN_KEY            its private key (PEM or DER)
#   TAVMTL_SIGN_KEY_PASS_FILE  a file holding the key's password, or
#   TAVMTL_SIGN_KEY_PASS       the password itself
#   TAVMTL_SIGN_TIMESTAMP      an RFC 3161 timestamp server's URL (optional)
#
# The password reaches openssl and osslsigncode through a pipe, never on a
# command line (which ps shows) and never in a file. Release archives call
# this from CPack once the files are staged, so they are packed signed.
set -euo pipefail

die() { printf 'sign-windows.sh: %s\n' "$*" >&2; exit 2; }

# True when a password is given for the key. A key without one gets no
# password option at all: OpenSSL 3 fails to read an empty password from a
# pipe, so an unencrypted key would be refused.
has_password() {
  [ -n "${TAVMTL_SIGN_KEY_PASS_FILE:-}" ] || [ -n "${TAVMTL_SIGN_KEY_PASS:-}" ]
}

# Runs the command with the key's password readable at /dev/fd/3; the
# command names that file only when has_password.
with_password() {
  if [ -n "${TAVMTL_SIGN_KEY_PASS_FILE:-}" ]; then
    "$@" 3<"$TAVMTL_SIGN_KEY_PASS_FILE"
  else
    "$@" 3< <(printf '%s' "${TAVMTL_SIGN_KEY_PASS:-}")
  fi
}

readable_file() {
  [ -f "$2" ] && [ -r "$2" ] || die "$1 $2 is not a readable file"
}

# The certificate, the key and the password are tried before anything is
# signed, so a wrong one stops the release before any binary is touched.
check_credentials() {
  [ -n "${TAVMTL_SIGN_CERT:-}" ] || die "TAVMTL_SIGN_CERT names no certificate"
  [ -n "${TAVMTL_SIGN_KEY:-}" ] || die "TAVMTL_SIGN_KEY names no key for $TAVMTL_SIGN_CERT"
  readable_file certificate "$TAVMTL_SIGN_CERT"
  readable_file key "$TAVMTL_SIGN_KEY"
  [ -z "${TAVMTL_SIGN_KEY_PASS_FILE:-}" ] || readable_file "password file" "$TAVMTL_SIGN_KEY_PASS_FILE"
  command -v osslsigncode >/dev/null || die "osslsigncode is missing (Debian: osslsigncode)"
  openssl x509 -in "$TAVMTL_SIGN_CERT" -noout 2>/dev/null ||
    die "$TAVMTL_SIGN_CERT is not a PEM certificate"
  local passin=()
  if has_password; then
    passin=(-passin fd:3)
  elif grep -q 'ENCRYPTED' -- "$TAVMTL_SIGN_KEY"; then
    die "the key $TAVMTL_SIGN_KEY is encrypted, but no password is given"
  fi
  with_password openssl pkey -in "$TAVMTL_SIGN_KEY" "${passin[@]}" -noout 2>/dev/null </dev/null ||
    die "the key $TAVMTL_SIGN_KEY cannot be read (wrong password?)"
}

# Signs one file into a new file beside it, which then takes its place
# with the original's mode (osslsigncode creates it with the umask's).
sign_file() {
  local file="$1" signed="$1.signing" timestamp=() readpass=()
  [ -f "$file" ] && [ ! -L "$file" ] || die "$file is not a regular file: not signed"
  [ -n "${TAVMTL_SIGN_TIMESTAMP:-}" ] && timestamp=(-ts "$TAVMTL_SIGN_TIMESTAMP")
  has_password && readpass=(-readpass /dev/fd/3)
  rm -f -- "$signed"
  if ! with_password osslsigncode sign -certs "$TAVMTL_SIGN_CERT" -key "$TAVMTL_SIGN_KEY" \
      "${readpass[@]}" -h sha256 -n libTavMtlComm "${timestamp[@]}" \
      -in "$file" -out "$signed" >/dev/null </dev/null ||
      ! chmod --reference="$file" -- "$signed"; then
    rm -f -- "$signed"
    die "signing $file failed"
  fi
  mv -f -- "$signed" "$file"
  echo "signed: $file"
}

main() {
  [ "$#" -gt 0 ] || die "usage: sign-windows.sh DIR... | --check"
  check_credentials
  [ "$1" = --check ] && return 0
  local files
  mapfile -t files < <(find "$@" -type f \( -iname '*.dll' -o -iname '*.exe' \) | sort)
  [ "${#files[@]}" -gt 0 ] || die "no .dll or .exe under $*"
  local file
  for file in "${files[@]}"; do
    sign_file "$file"
  done
  echo "${#files[@]} Windows binaries signed (SHA-256) with $(openssl x509 -in "$TAVMTL_SIGN_CERT" -noout -subject)"
}

main "$@"
