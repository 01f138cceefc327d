#!/usr/bin/env bash
# Authenticode-signs a Windows file (quelmo.exe, the MSI) with osslsigncode,
# SHA-256, with a key in a PKCS#12 file or on a PKCS#11 token.
#   sign.sh IN OUT SETTINGS
#   sign.sh --check IN STAMP SETTINGS
# --check tries the key once before a build signs anything: it signs a
# throwaway copy of IN (no timestamp), the same login as a signing, and
# writes STAMP when that worked. A token that locks its PIN after a few
# wrong tries then loses one try to a wrong PIN, not one for each file.
# SETTINGS is a file of name=value lines (the build writes it from its
# QUELMO_SIGN_* variables):
#   pfx, password-file                 a PKCS#12 file and a file holding
#                                      only its password (a trailing
#                                      newline allowed)
#   pkcs11-module, key, cert, pin-file a PKCS#11 module (.so), the key's
#                                      PKCS#11 URI, its certificate (PEM or
#                                      DER) and a file holding only the
#                                      token's PIN
#   intermediates                      optional: the certificates between
#                                      the signer's and the root (PEM)
#   timestamp                          optional: an RFC 3161 server
#   name                               optional: the product name shown in
#                                      the signature
# The password and the PIN are only ever read from their files, never taken
# on a command line or from the URI. OUT appears only when signing worked:
# an old OUT is removed first and the signed file is renamed into place at
# the end.
set -euo pipefail

check=0
if [ "${1:-}" = --check ]; then
  check=1
  shift
fi
if [ $# -ne 3 ]; then
  echo "usage: sign.sh [--check] IN OUT SETTINGS" >&2
  exit 2
fi
in=$1 out=$2 settings_file=$3

die() { echo "sign: $*" >&2; exit 1; }

rm -f "$out"
# A file we can read: not missing, not a folder, not closed to us.
readable() { [ -f "$1" ] && [ -r "$1" ] && head -c 1 "$1" >/dev/null 2>&1; }
readable "$settings_file" || die "cannot read the signing settings $settings_file"

declare -A setting=()
while IFS= read -r line || [ -n "$line" ]; do
  [ -n "$line" ] || continue
  name=${line%%=*}
  case "$name" in
    pfx | password-file | pkcs11-module | key | cert | pin-file | intermediates | timestamp | name)
      setting[$name]=${line#*=} ;;
    *) die "unknown setting \"$name\" in $settings_file" ;;
  esac
done <"$settings_file"
get() { echo "${setting[$1]:-}"; }

readable "$in" || die "cannot read $in, the file to sign"
args=(sign -h sha256)
if [ -n "$(get pfx)" ] && [ -n "$(get pkcs11-module)" ]; then
  die "give either a PKCS#12 file (QUELMO_SIGN_PFX) or a PKCS#11 module (QUELMO_SIGN_PKCS11_MODULE), not both"
elif [ -n "$(get pfx)" ]; then
  pfx=$(get pfx) secret=$(get password-file)
  readable "$pfx" || die "cannot read the certificate $pfx (QUELMO_SIGN_PFX): give a PKCS#12 (.pfx) file"
  readable "$secret" || die "cannot read the password file $secret (QUELMO_SIGN_PASSWORD_FILE)"
  args+=(-pkcs12 "$pfx" -readpass "$secret")
elif [ -n "$(get pkcs11-module)" ]; then
  module=$(get pkcs11-module) key=$(get key) cert=$(get cert) secret=$(get pin-file)
  readable "$module" || die "cannot read the PKCS#11 module $module (QUELMO_SIGN_PKCS11_MODULE)"
  [[ $key == pkcs11:* ]] ||
    die "the key \"$key\" (QUELMO_SIGN_PKCS11_KEY) is not a PKCS#11 URI such as pkcs11:token=NAME;object=LABEL;type=private"
  case "$key" in
    *pin-value=* | *pin-source=*)
      die "the key's URI holds a PIN: give the PIN in a file (QUELMO_SIGN_PIN_FILE) and leave it out of the URI" ;;
  esac
  readable "$cert" || die "cannot read the certificate $cert (QUELMO_SIGN_CERT)"
  readable "$secret" || die "cannot read the PIN file $secret (QUELMO_SIGN_PIN_FILE)"
  args+=(-pkcs11module "$module" -key "$key" -certs "$cert" -readpass "$secret")
else
  die "no key: give QUELMO_SIGN_PFX, or QUELMO_SIGN_PKCS11_MODULE and the rest of the token's settings"
fi
intermediates=$(get intermediates) timestamp=$(get timestamp) product=$(get name)
if [ -n "$intermediates" ]; then
  readable "$intermediates" || die "cannot read the intermediate certificates $intermediates (QUELMO_SIGN_INTERMEDIATES)"
  args+=(-ac "$intermediates")
fi
[ -z "$product" ] || args+=(-n "$product")
# The check asks no timestamp server: it is about the key alone.
[ -z "$timestamp" ] || [ "$check" -eq 1 ] || args+=(-ts "$timestamp")

part="$out.part"
log=$(mktemp)
trap 'rm -f "$part" "$log"' EXIT
if ! osslsigncode "${args[@]}" -in "$in" -out "$part" >"$log" 2>&1; then
  # osslsigncode exits 255 for every failure; its log says which.
  if grep -q 'PKCS#12' "$log"; then
    echo "sign: cannot open $pfx with the password in $secret: wrong password, or not a PKCS#12 file" >&2
  elif grep -q "load 'pkcs11' engine" "$log"; then
    echo "sign: OpenSSL's PKCS#11 engine is missing (Debian package libengine-pkcs11-openssl)" >&2
  elif grep -q 'Unable to load PKCS#11 module' "$log"; then
    echo "sign: cannot load the PKCS#11 module $module" >&2
  elif grep -q 'PIN incorrect' "$log"; then
    echo "sign: the token refused the PIN in $secret: wrong PIN" >&2
  elif grep -q 'PIN locked' "$log"; then
    echo "sign: the token's PIN is locked" >&2
  elif grep -q 'key values mismatch' "$log"; then
    echo "sign: the certificate $cert does not match the key $key" >&2
  elif grep -q 'object not found' "$log"; then
    echo "sign: no private key on the token matches $key" >&2
  elif [ -n "$timestamp" ] && grep -qi 'timestamp' "$log"; then
    echo "sign: the timestamp server $timestamp did not give a timestamp" >&2
  else
    echo "sign: osslsigncode could not sign $in" >&2
  fi
  sed 's/^/  osslsigncode: /' "$log" >&2
  [ "$check" -eq 0 ] || echo "sign: the key was tried once, before any file was signed; nothing was signed" >&2
  exit 1
fi
if [ "$check" -eq 1 ]; then
  rm -f "$part"
  printf 'the key signed a throwaway copy of %s\n' "$in" >"$out"
else
  mv -f "$part" "$out"
fi
