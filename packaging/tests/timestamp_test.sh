#!/usr/bin/env bash
# Timestamped signatures with a throwaway RFC 3161 server (openssl ts
# behind a local HTTP server on 127.0.0.1), no Wine:
# - sign.sh with the server gives a signature whose timestamp verifies
#   against the timestamp authority's root (packaging/verify.sh);
# - verify.sh refuses it against another timestamp root, where plain
#   osslsigncode verify -CAfile still says "Succeeded";
# - tools/release.sh, in a copy of the tree, builds, signs with the
#   server one file at a time, verifies and lists the two files to ship.
#   timestamp_test.sh SOURCE_DIR WORK_DIR ANY_WINDOWS_EXE
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR ANY_WINDOWS_EXE" >&2; exit 2; }
SOURCE=$(realpath "$1") BASE=$2 EXE=$(realpath "$3")
rm -rf "$BASE"
mkdir -p "$BASE"
WORK=$(mktemp -d)
# shellcheck source=tests/test-lib.sh
. "$SOURCE/tests/test-lib.sh"
# shellcheck source=packaging/tests/signing-lib.sh
. "$SOURCE/packaging/tests/signing-lib.sh"

RESPONDER=""
cleanup() {
  [ -z "$RESPONDER" ] || { kill "$RESPONDER" 2>/dev/null; wait "$RESPONDER" 2>/dev/null || true; }
  rm -rf "$WORK"
}
trap cleanup EXIT

# The signer's chain in a PFX; its password file ends with a newline, as an
# editor leaves it.
make_chain "$WORK/code" "Quelmo timestamp test" || die "cannot make the signer's chain"
printf 'pass phrase\n' >"$WORK/password.txt"
openssl pkcs12 -export -in "$WORK/code/signer.pem" -inkey "$WORK/code/signer.key" -out "$WORK/code/cert.pfx" \
  -passout "file:$WORK/password.txt" >"$WORK/openssl.txt" 2>&1 || die "openssl pkcs12: $(cat "$WORK/openssl.txt")"
# The timestamp authority: a root and a key usable only for timestamping.
# Valid from a day back for ten years: the answer does not depend on today.
tsa=$WORK/tsa
mkdir -p "$tsa"
{
  openssl req -x509 -newkey rsa:2048 -nodes -days 3650 -subj "/CN=Quelmo test TSA root" \
    -addext "basicConstraints=critical,CA:TRUE" -addext "keyUsage=critical,keyCertSign,cRLSign" \
    -keyout "$tsa/root.key" -out "$tsa/root.pem" &&
    openssl req -newkey rsa:2048 -nodes -subj "/CN=Quelmo test TSA" -keyout "$tsa/tsa.key" -out "$tsa/tsa.csr" &&
    printf 'basicConstraints=critical,CA:FALSE\nkeyUsage=critical,digitalSignature\nextendedKeyUsage=critical,timeStamping\n' \
      >"$tsa/tsa.ext" &&
    openssl x509 -req -in "$tsa/tsa.csr" -CA "$tsa/root.pem" -CAkey "$tsa/root.key" -set_serial 7 -days 3650 \
      -extfile "$tsa/tsa.ext" -out "$tsa/tsa.pem"
} >"$WORK/openssl.txt" 2>&1 || die "the timestamp authority: $(cat "$WORK/openssl.txt")"
echo 01 >"$tsa/serial"
cat >"$tsa/ts.cnf" <<CNF
[ tsa ]
default_tsa = tsa_config
[ tsa_config ]
dir = $tsa
serial = \$dir/serial
signer_cert = \$dir/tsa.pem
signer_key = \$dir/tsa.key
signer_digest = sha256
default_policy = 1.3.6.1.4.1.4146.2.3
digests = sha256, sha384, sha512, sha1
accuracy = secs:1
ess_cert_id_alg = sha256
CNF

python3 "$SOURCE/packaging/tests/tsa_responder.py" "$tsa/ts.cnf" "$WORK/port" 2>"$WORK/responder.txt" &
RESPONDER=$!
# Waits for the port file the server writes once it listens, about 10 s at most.
for _ in $(seq 200); do [ -f "$WORK/port" ] || ! kill -0 "$RESPONDER" 2>/dev/null || sleep 0.05; done
[ -f "$WORK/port" ] || die "the timestamp server did not start: $(cat "$WORK/responder.txt")"
URL="http://127.0.0.1:$(cat "$WORK/port")/"

echo "--- sign.sh with the timestamp server"
printf '%s\n' "pfx=$WORK/code/cert.pfx" "password-file=$WORK/password.txt" "timestamp=$URL" "name=Quelmo" \
  "intermediates=$WORK/code/intermediate.pem" \
  >"$WORK/settings.txt"
"$SOURCE/packaging/sign.sh" "$EXE" "$WORK/signed.exe" "$WORK/settings.txt" >"$WORK/sign.txt" 2>&1 ||
  die "sign.sh with a timestamp: $(cat "$WORK/sign.txt")"
"$SOURCE/packaging/verify.sh" "$WORK/signed.exe" "$WORK/code/root.pem" "$tsa/root.pem" >"$WORK/verify.txt" 2>&1 ||
  fail "the timestamped signature does not verify: $(cat "$WORK/verify.txt")"

echo "--- verify.sh against another timestamp root"
# The code-signing root stands in for a wrong timestamp root.
if "$SOURCE/packaging/verify.sh" "$WORK/signed.exe" "$WORK/code/root.pem" "$WORK/code/root.pem" \
  >"$WORK/verify.txt" 2>&1; then
  fail "verify.sh took a timestamp from an authority it was not given"
fi
# The trap verify.sh avoids: osslsigncode itself still says Succeeded.
osslsigncode verify -CAfile "$WORK/code/root.pem" -in "$WORK/signed.exe" >"$WORK/plain.txt" 2>&1 || true
grep -qx 'Timestamp Server Signature verification: failed' "$WORK/plain.txt" &&
  grep -qx 'Succeeded' "$WORK/plain.txt" ||
  echo "note: plain -CAfile no longer says Succeeded with a failed timestamp"

echo "--- tools/release.sh in a copy of the tree"
mkdir "$BASE/src"
(cd "$SOURCE" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$BASE/src" && tar -xf -)
rc=0
timeout -k 5 600 "$BASE/src/tools/release.sh" --ca-file "$WORK/code/root.pem" --tsa-ca-file "$tsa/root.pem" \
  -DQUELMO_SIGN_PFX="$WORK/code/cert.pfx" -DQUELMO_SIGN_PASSWORD_FILE="$WORK/password.txt" \
  -DQUELMO_SIGN_INTERMEDIATES="$WORK/code/intermediate.pem" -DQUELMO_SIGN_TIMESTAMP_URL="$URL" \
  >"$WORK/release.txt" 2>&1 || rc=$?
[ "$rc" -eq 0 ] || fail "release.sh exited with $rc: $(tail -n 15 "$WORK/release.txt")"
shipped=$(sed -n '/^release: verified/,$p' "$WORK/release.txt" | awk 'NF == 2 { print $2 }' | LC_ALL=C sort)
[[ $shipped =~ ^quelmo-[0-9.]+-win64\.zip$'\n'quelmo-[0-9.]+-x64\.msi$ ]] ||
  fail "release.sh lists [$shipped], want the ZIP and the MSI"
[ -z "$(find "$BASE/src/build/release" -maxdepth 3 -name '*-test.msi')" ] || fail "the release build made test packages"
# Its build signs one file at a time too (a fresh folder: its .ninja_log
# holds that build alone).
check_signing_pool "release.sh's build" "$BASE/src/build/release"
check_signed_in_turn "release.sh's build" "$BASE/src/build/release"
rc=0
"$BASE/src/tools/release.sh" --ca-file "$WORK/code/root.pem" -DQUELMO_SIGN_PFX="$WORK/code/cert.pfx" \
  -DQUELMO_SIGN_PASSWORD_FILE="$WORK/password.txt" >"$WORK/release.txt" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -q 'a release is timestamped' "$WORK/release.txt" ||
  fail "release.sh without a timestamp server: exit code $rc, $(tail -n 3 "$WORK/release.txt")"

if [ "$FAILS" -gt 0 ]; then exit 1; fi
rm -rf "$BASE"
echo "all checks passed"
