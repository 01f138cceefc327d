#!/usr/bin/env bash
# Authenticode-signs a Windows file (quelmo.exe, the MSI) with osslsigncode,
# SHA-256, optionally timestamped by an RFC 3161 server.
#   sign.sh IN OUT PFX PASSWORD_FILE [TIMESTAMP_URL]
# The password is only ever read from PASSWORD_FILE (its first line), never
# taken on a command line. OUT appears only when signing worked: an old OUT
# is removed first and the signed file is renamed into place at the end.
set -euo pipefail

if [ $# -lt 4 ] || [ $# -gt 5 ]; then
  echo "usage: sign.sh IN OUT PFX PASSWORD_FILE [TIMESTAMP_URL]" >&2
  exit 2
fi
in=$1 out=$2 pfx=$3 password_file=$4 timestamp=${5:-}

die() { echo "sign: $*" >&2; exit 1; }

rm -f "$out"
# A file we can read: not missing, not a folder, not closed to us.
readable() { [ -f "$1" ] && [ -r "$1" ] && head -c 1 "$1" >/dev/null 2>&1; }
readable "$in" || die "cannot read $in, the file to sign"
readable "$pfx" || die "cannot read the certificate $pfx (QUELMO_SIGN_PFX): give a PKCS#12 (.pfx) file"
readable "$password_file" ||
  die "cannot read the password file $password_file (QUELMO_SIGN_PASSWORD_FILE)"

part="$out.part"
log=$(mktemp)
trap 'rm -f "$part" "$log"' EXIT
args=(sign -pkcs12 "$pfx" -readpass "$password_file" -h sha256)
[ -z "$timestamp" ] || args+=(-ts "$timestamp")
if ! osslsigncode "${args[@]}" -in "$in" -out "$part" >"$log" 2>&1; then
  if grep -q 'PKCS#12' "$log"; then
    echo "sign: cannot open $pfx with the password in $password_file: wrong password, or not a PKCS#12 file" >&2
  elif [ -n "$timestamp" ] && grep -qi 'timestamp' "$log"; then
    echo "sign: the timestamp server $timestamp did not give a timestamp" >&2
  else
    echo "sign: osslsigncode could not sign $in" >&2
  fi
  sed 's/^/  osslsigncode: /' "$log" >&2
  exit 1
fi
mv -f "$part" "$out"
