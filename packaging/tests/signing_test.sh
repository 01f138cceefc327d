#!/usr/bin/env bash
# Signed builds with a throwaway self-signed code-signing certificate.
#   signing_test.sh SOURCE_DIR BUILD_DIR QUELMO_CTL_EXE VERSION_RESOURCE_CHECK_EXE CPACK
# First the refusals of sign.sh, each with its message and no output file;
# then a build of the package in BUILD_DIR given the certificate through
# the cache variables: the exe and the MSI must verify against the
# certificate (and not against another), the MSI and the ZIP must hold the
# signed exe,
# and a wrong password must fail the build with nothing signed left. Last,
# under Wine ($WINEPREFIX, the shared test prefix), the signed exe keeps its
# version resource and still does its job as the service.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 5 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR QUELMO_CTL_EXE VERSION_RESOURCE_CHECK_EXE CPACK" >&2; exit 2; }
SOURCE=$(realpath "$1") BUILD=$2 CTL=$(realpath "$3") VERSION_CHECK=$(realpath "$4") CPACK=$5
ROOT=$SOURCE
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
: "${WINEPREFIX:?set WINEPREFIX to the test prefix}"
export WINEPREFIX WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
unset DISPLAY

SIGN=$SOURCE/packaging/sign.sh
NAME=Quelmo
WAIT_MS=10000
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
PASSWORD='throwaway pass phrase 7'
WORK=$(mktemp -d)
FAILS=0
INSTALLED=0

fail() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); }
die() { echo "FAIL: $*" >&2; FAILS=$((FAILS + 1)); exit 1; }
on_exit service_cleanup

# A self-signed certificate for code signing, as a PFX sealed with the
# password in PASSWORD_FILE, and the certificate alone as PEM.
make_certificate() {  # DIR SUBJECT PASSWORD_FILE
  mkdir -p "$1"
  openssl req -x509 -newkey rsa:2048 -nodes -days 2 -subj "/CN=$2" \
    -addext "extendedKeyUsage=codeSigning" -addext "keyUsage=digitalSignature" \
    -keyout "$1/key.pem" -out "$1/cert.pem" >"$WORK/openssl.txt" 2>&1 || die "openssl req: $(cat "$WORK/openssl.txt")"
  openssl pkcs12 -export -in "$1/cert.pem" -inkey "$1/key.pem" -out "$1/cert.pfx" -passout "file:$3" \
    >"$WORK/openssl.txt" 2>&1 || die "openssl pkcs12: $(cat "$WORK/openssl.txt")"
  rm -f "$1/key.pem"
}

verifies() {  # FILE CERT_PEM
  osslsigncode verify -CAfile "$2" -in "$1" >"$WORK/verify.txt" 2>&1
}

# The certificates live in the build folder, so that a fresh one (a newer
# file) re-signs there.
CERT=$BUILD/certificate
mkdir -p "$CERT"
printf '%s\n' "$PASSWORD" >"$CERT/password.txt"
make_certificate "$CERT" "Quelmo throwaway signing" "$CERT/password.txt"
printf 'another one\n' >"$WORK/other-password.txt"
make_certificate "$WORK/other" "Quelmo other signer" "$WORK/other-password.txt"
printf 'wrong pass phrase\n' >"$WORK/wrong-password.txt"
printf 'not a certificate\n' >"$WORK/garbage.pfx"
mkdir "$WORK/a folder"
# Any Windows program will do for the refusals.
UNSIGNED=$VERSION_CHECK

echo "--- refusals"
# what | file to sign | PFX | password file | timestamp server | phrase of the message
# (nothing listens on the discard port: the server refuses at once)
cases=(
  "missing PFX|$UNSIGNED|$WORK/none.pfx|$CERT/password.txt||cannot read the certificate"
  "PFX is a folder|$UNSIGNED|$WORK/a folder|$CERT/password.txt||cannot read the certificate"
  "PFX is no PKCS#12|$UNSIGNED|$WORK/garbage.pfx|$CERT/password.txt||wrong password, or not a PKCS#12 file"
  "wrong password|$UNSIGNED|$CERT/cert.pfx|$WORK/wrong-password.txt||wrong password, or not a PKCS#12 file"
  "missing password file|$UNSIGNED|$CERT/cert.pfx|$WORK/none.txt||cannot read the password file"
  "password file is a folder|$UNSIGNED|$CERT/cert.pfx|$WORK/a folder||cannot read the password file"
  "missing file to sign|$WORK/none.exe|$CERT/cert.pfx|$CERT/password.txt||cannot read $WORK/none.exe"
  "timestamp server down|$UNSIGNED|$CERT/cert.pfx|$CERT/password.txt|http://127.0.0.1:9/|did not give a timestamp"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r what in pfx password timestamp phrase <<<"$entry"
  out="$WORK/out/signed.exe"
  mkdir -p "$WORK/out"
  # An output of an earlier run must go too.
  printf 'old\n' >"$out"
  rc=0
  "$SIGN" "$in" "$out" "$pfx" "$password" ${timestamp:+"$timestamp"} >"$WORK/sign.txt" 2>&1 || rc=$?
  [ "$rc" -eq 1 ] || fail "$what: exit code $rc, want 1"
  grep -qF -- "$phrase" "$WORK/sign.txt" || fail "$what: the message lacks \"$phrase\": $(cat "$WORK/sign.txt")"
  [ -z "$(ls -A "$WORK/out")" ] || fail "$what: left $(ls -A "$WORK/out")"
  rm -rf "$WORK/out"
done

echo "--- a signed build"
configure() {
  bounded 300 cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQUELMO_BUILD_TESTS=OFF \
    -DQUELMO_SIGN_PFX="$CERT/cert.pfx" -DQUELMO_SIGN_PASSWORD_FILE="$CERT/password.txt" >"$WORK/configure.txt" 2>&1 ||
    die "configure: $(cat "$WORK/configure.txt")"
}
build() {
  BUILD_RC=0
  bounded 600 cmake --build "$BUILD" --target quelmo_msi -j 4 >"$WORK/build.txt" 2>&1 || BUILD_RC=$?
}
configure
build
[ "$BUILD_RC" -eq 0 ] || die "the signed build failed: $(tail -n 20 "$WORK/build.txt")"
MSI=$(find "$BUILD" -maxdepth 1 -name 'quelmo-*-x64.msi')
SIGNED=$BUILD/packaging/signed/quelmo.exe
[ -f "$MSI" ] && [ -f "$SIGNED" ] || die "the build left no signed exe or no MSI"
for file in "$SIGNED" "$MSI"; do
  verifies "$file" "$CERT/cert.pem" || fail "$(basename "$file") does not verify: $(tail -n 5 "$WORK/verify.txt")"
  grep -q 'Message digest algorithm *: SHA256' "$WORK/verify.txt" || fail "$(basename "$file"): not SHA-256"
  ! verifies "$file" "$WORK/other/cert.pem" || fail "$(basename "$file") verifies against another certificate"
done
! verifies "$BUILD/quelmo.exe" "$CERT/cert.pem" || fail "the link output itself was signed"
version=$(msiinfo export "$MSI" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
"$SOURCE/packaging/tests/msi_tables_check.sh" "$MSI" "$version" "$SIGNED" "$SOURCE/packaging/install.cmd" \
  >"$WORK/tables.txt" 2>&1 || fail "the signed package's tables: $(cat "$WORK/tables.txt")"
"$SOURCE/packaging/tests/package_check.sh" "$CPACK" cmake "$BUILD" "$SOURCE" "$SIGNED" >"$WORK/zip.txt" 2>&1 ||
  fail "the signed build's ZIP: $(cat "$WORK/zip.txt")"
for file in "$BUILD/CMakeCache.txt" "$WORK/configure.txt" "$WORK/build.txt"; do
  ! grep -qF "$PASSWORD" "$file" || fail "the password is in $(basename "$file")"
done

echo "--- a wrong password in the build"
printf 'wrong pass phrase\n' >"$CERT/password.txt"
build
[ "$BUILD_RC" -ne 0 ] || fail "the build with a wrong password succeeded"
grep -qF "wrong password, or not a PKCS#12 file" "$WORK/build.txt" ||
  fail "the failed build does not say why: $(tail -n 10 "$WORK/build.txt")"
[ ! -e "$SIGNED" ] && [ ! -e "$MSI" ] || fail "the failed build left a signed exe or an MSI"
printf '%s\n' "$PASSWORD" >"$CERT/password.txt"
build
[ "$BUILD_RC" -eq 0 ] || die "the signed build failed again: $(tail -n 20 "$WORK/build.txt")"

echo "--- the signed exe under Wine"
"$ROOT/tools/wine-run.sh" --up
# The signature lies outside the sections: the resources are the same
# bytes, and the version reads as the program's own.
rsrc() { x86_64-w64-mingw32-objdump -s -j .rsrc "$1" | grep -v 'file format'; }
[ "$(rsrc "$BUILD/quelmo.exe")" = "$(rsrc "$SIGNED")" ] || fail "signing changed the resource section"
run "$WORK/version.txt" "$VERSION_CHECK" "$SIGNED"
[ "$RC" -eq 0 ] || fail "the signed exe's version resource: $(cat "$WORK/version.txt")"
WIN_QUELMO="Z:${SIGNED//\//\\}"
case "$WIN_QUELMO" in *" "*) die "no spaces allowed in $SIGNED" ;; esac
remove_leftover_service
install_service
load_fixture adapter
rm -f "$LOG"
wine_to "$WORK/start.txt" sc start "$NAME" || fail "sc start of the signed exe failed"
ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
[ "$RC" -eq 0 ] || die "the signed service never reached RUNNING: $(cat "$WORK/wait.txt")"
check_job "signed service" A

if [ "$FAILS" -gt 0 ]; then
  echo "$FAILS check(s) failed"
  exit 1
fi
echo "all checks passed"
