#!/usr/bin/env bash
# The release archive of a Windows build, packed once without and once with
# a throwaway code-signing certificate:
#   - without one it is still made, says it is unsigned, and is;
#   - with one, its key under a password given in the environment or with
#     no password at all, every .dll and .exe in it carries a SHA-256
#     Authenticode signature that osslsigncode verifies against the
#     certificate and keeps the mode it had unsigned (rwxr-xr-x), and the
#     password is in neither the log nor the archive;
#   - the signed binaries still run under Wine: the test program, placed
#     beside the signed DLL, runs the given parts (the ABI test's load and
#     resources), and every signed program starts (--help).
#
#   signing.sh CPACK_CONFIG PACKAGE_NAME WORK_DIR TEST_PROGRAM|- [PART...] -- EMULATOR...
set -euo pipefail

readonly CPACK_CONFIG="$1" PACKAGE_NAME="$2" WORK_DIR="$3" TEST_PROGRAM="$4"
shift 4
PARTS=()
while [ "$1" != -- ]; do PARTS+=("$1"); shift; done
shift
readonly EMULATOR=("$@")

source "$(dirname "${BASH_SOURCE[0]}")/../../scripts/lib/checks.sh"

rm -rf "$WORK_DIR"
mkdir -p "$WORK_DIR"
cd "$WORK_DIR"

# A self-signed code-signing certificate NAME.pem and its key NAME.key:
# encrypted with a password made up for this run when one is asked for,
# unencrypted (as CI secret stores hold keys) otherwise.
make_certificate() {
  local name="$1" with_password="$2" protection=(-noenc)
  [ "$with_password" = yes ] && protection=(-passout fd:3)
  openssl req -x509 -newkey rsa:2048 -sha256 -days 2 -subj "/CN=libTavMtlComm test signing" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    "${protection[@]}" -keyout "$name.key" -out "$name.pem" 3< <(printf '%s' "$PASSWORD") 2>/dev/null
}

# Packs the archive into the folder $1 (with the environment given after
# it) and unpacks it into $1/unpacked; cpack's output goes to $1.log.
pack() {
  local folder="$1"
  shift
  env "$@" cpack --config "$CPACK_CONFIG" -B "$WORK_DIR/$folder" >"$folder.log" 2>&1 ||
    fail_now "cpack: $(cat "$folder.log")"
  mkdir -p "$folder/unpacked"
  (cd "$folder/unpacked" && cmake -E tar xf "../$PACKAGE_NAME.zip") || fail_now "no archive $folder/$PACKAGE_NAME.zip"
}

windows_binaries() {
  find "$1" -type f \( -iname '*.dll' -o -iname '*.exe' \) | sort
}

check_unsigned() {
  pack unsigned -u TAVMTL_SIGN_CERT
  grep -q 'NOT SIGNED' unsigned.log || fail_now "the unsigned archive does not say so: $(cat unsigned.log)"
  local file
  while IFS= read -r file; do
    osslsigncode verify -in "$file" >/dev/null 2>&1 && fail_now "$file is signed, though no certificate was given"
  done < <(windows_binaries unsigned/unpacked)
  echo "unsigned archive made, and says it is unsigned"
}

# The mode of each Windows binary under the folder, by its path there.
binary_modes() {
  (cd "$1" && find . -type f \( -iname '*.dll' -o -iname '*.exe' \) -printf '%m %p\n' | sort -k2)
}

# Packs with the certificate NAME; the key's password, if any, comes in the
# environment.
check_signed() {
  local name="$1" password=()
  [ -n "$2" ] && password=(TAVMTL_SIGN_KEY_PASS="$2")
  pack "$name" TAVMTL_SIGN_CERT="$PWD/$name.pem" TAVMTL_SIGN_KEY="$PWD/$name.key" "${password[@]}"
  local file count=0 report
  while IFS= read -r file; do
    report="$(osslsigncode verify -CAfile "$name.pem" -in "$file" 2>&1)" ||
      fail_now "$file does not verify: $report"
    grep -q '^Message digest algorithm *: SHA256' <<<"$report" || fail_now "$file is not signed with SHA-256: $report"
    count=$((count + 1))
  done < <(windows_binaries "$name/unpacked")
  [ "$count" -gt 0 ] || fail_now "the $name archive has no Windows binaries"
  [ "$(binary_modes "$name/unpacked")" = "$(binary_modes unsigned/unpacked)" ] ||
    fail_now "signing changed the binaries' modes: $(binary_modes "$name/unpacked")"
  grep -rqF "$PASSWORD" "$name.log" "$name" && fail_now "the key's password is in the log or the archive"
  echo "$count Windows binaries of the $name archive verify and keep their modes"
}

check_signed_binaries_run() {
  local bin=signed-with-password/unpacked/$PACKAGE_NAME/bin program
  if [ "$TEST_PROGRAM" != - ]; then
    cp -- "$TEST_PROGRAM" "$bin/"
    (cd "$bin" && TAVMTL_TRACE=1 "${EMULATOR[@]}" "./$(basename "$TEST_PROGRAM")" "${PARTS[@]}") ||
      fail_now "$(basename "$TEST_PROGRAM") ${PARTS[*]} fails beside the signed DLL"
  fi
  for program in "$bin"/tavm*.exe; do
    [ -f "$program" ] || continue
    (cd "$bin" && "${EMULATOR[@]}" "./$(basename "$program")" --help >/dev/null) ||
      fail_now "the signed $(basename "$program") does not start"
  done
  echo "the signed binaries run under Wine"
}

PASSWORD="$(openssl rand -hex 16)"
make_certificate signed-with-password yes
make_certificate signed-without-password no
check_unsigned
[ "$(binary_modes unsigned/unpacked | cut -d' ' -f1 | sort -u)" = 755 ] ||
  fail_now "the unsigned binaries are not all rwxr-xr-x: $(binary_modes unsigned/unpacked)"
check_signed signed-with-password "$PASSWORD"
check_signed signed-without-password ""
check_signed_binaries_run
