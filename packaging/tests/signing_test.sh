#!/usr/bin/env bash
# Signed builds with a throwaway certificate chain (root, intermediate,
# code-signing certificate) in a PKCS#12 file.
#   signing_test.sh SOURCE_DIR BUILD_DIR QUELMO_CTL_EXE VERSION_RESOURCE_CHECK_EXE CPACK
# First the refusals of sign.sh, each with its message and no output file.
# Then, in BUILD_DIR, an unsigned build and the same tree given the
# certificate through the cache variables: every shipped file (the MSI and
# the ZIP) must hold that build's exe, and after the signed build the exe,
# the MSI and the exe inside each package must verify against the root
# alone (the intermediate travels in the signature) and not against
# another. A wrong password must fail the build with nothing signed and no
# package left, and unsigned again, the packages hold the link output. Last, under Wine ($WINEPREFIX, the shared test prefix), the
# signed exe keeps its version resource and still does its job as the
# service.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 5 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR QUELMO_CTL_EXE VERSION_RESOURCE_CHECK_EXE CPACK" >&2; exit 2; }
SOURCE=$(realpath "$1") BUILD=$2 CTL=$(realpath "$3") VERSION_CHECK=$(realpath "$4") CPACK=$5
ROOT=$SOURCE
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

NAME=Quelmo
WAIT_MS=10000
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
PASSWORD='throwaway pass phrase 7'
WORK=$(mktemp -d)
INSTALLED=0

on_exit service_cleanup
# shellcheck source=packaging/tests/signing-lib.sh
. "$SOURCE/packaging/tests/signing-lib.sh"

# The chain's signer as a PFX sealed with the password in PASSWORD_FILE.
make_pfx() {  # DIR CN PASSWORD_FILE
  make_chain "$1" "$2" || die "cannot make a certificate chain"
  openssl pkcs12 -export -in "$1/signer.pem" -inkey "$1/signer.key" -out "$1/cert.pfx" -passout "file:$3" \
    >"$WORK/openssl.txt" 2>&1 || die "openssl pkcs12: $(cat "$WORK/openssl.txt")"
  rm -f "$1/signer.key"
}

# The certificates live in the build folder, so that a fresh one (a newer
# file) re-signs there.
CERT=$BUILD/certificate
mkdir -p "$CERT"
printf '%s\n' "$PASSWORD" >"$CERT/password.txt"
make_pfx "$CERT" "Quelmo throwaway" "$CERT/password.txt"
printf 'another one\n' >"$WORK/other-password.txt"
make_pfx "$WORK/other" "Quelmo other" "$WORK/other-password.txt"
printf 'wrong pass phrase\n' >"$WORK/wrong-password.txt"
printf 'not a certificate\n' >"$WORK/garbage.pfx"
mkdir "$WORK/a folder"
# Any Windows program will do for the refusals.
UNSIGNED=$VERSION_CHECK

echo "--- refusals"
# what | file to sign | phrase of the message | settings...
# (nothing listens on the discard port: a timestamp server there refuses at once)
PFX="pfx=$CERT/cert.pfx"
SECRET="password-file=$CERT/password.txt"
cases=(
  "missing PFX|$UNSIGNED|cannot read the certificate|pfx=$WORK/none.pfx|$SECRET"
  "PFX is a folder|$UNSIGNED|cannot read the certificate|pfx=$WORK/a folder|$SECRET"
  "PFX is no PKCS#12|$UNSIGNED|wrong password, or not a PKCS#12 file|pfx=$WORK/garbage.pfx|$SECRET"
  "wrong password|$UNSIGNED|wrong password, or not a PKCS#12 file|$PFX|password-file=$WORK/wrong-password.txt"
  "missing password file|$UNSIGNED|cannot read the password file|$PFX|password-file=$WORK/none.txt"
  "password file is a folder|$UNSIGNED|cannot read the password file|$PFX|password-file=$WORK/a folder"
  "missing file to sign|$WORK/none.exe|cannot read $WORK/none.exe|$PFX|$SECRET"
  "missing intermediates|$UNSIGNED|cannot read the intermediate certificates|$PFX|$SECRET|intermediates=$WORK/none.pem"
  "timestamp server down|$UNSIGNED|did not give a timestamp|$PFX|$SECRET|timestamp=http://127.0.0.1:9/"
  "a PFX and a token|$UNSIGNED|not both|$PFX|$SECRET|pkcs11-module=/usr/lib/softhsm/libsofthsm2.so"
  "no key at all|$UNSIGNED|no key|name=Quelmo"
  "unknown setting|$UNSIGNED|unknown setting \"pin\"|$PFX|$SECRET|pin=1234"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r -a field <<<"$entry"
  expect_refusal "${field[0]}" "${field[1]}" "${field[2]}" "${field[@]:3}"
done
rc=0
"$SOURCE/packaging/sign.sh" "$UNSIGNED" "$WORK/signed.exe" "$WORK/none.txt" >"$WORK/sign.txt" 2>&1 || rc=$?
[ "$rc" -eq 1 ] && grep -qF "cannot read the signing settings" "$WORK/sign.txt" && [ ! -e "$WORK/signed.exe" ] ||
  fail "missing settings file: exit code $rc, $(cat "$WORK/sign.txt")"

configure() {  # CACHE_ARGUMENTS...
  bounded 300 cmake -S "$SOURCE" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64-x86_64.cmake" \
    -DCMAKE_BUILD_TYPE=Release -DQUELMO_BUILD_TESTS=OFF "$@" >"$WORK/configure.txt" 2>&1 ||
    die "configure: $(cat "$WORK/configure.txt")"
}
# The whole default build, as the release page's command runs it.
build() {
  BUILD_RC=0
  bounded 600 cmake --build "$BUILD" -j 4 >"$WORK/build.txt" 2>&1 || BUILD_RC=$?
}

echo "--- an unsigned build"
configure -DQUELMO_SIGN_PFX= -DQUELMO_SIGN_PASSWORD_FILE= -DQUELMO_SIGN_INTERMEDIATES=
build
[ "$BUILD_RC" -eq 0 ] || die "the unsigned build failed: $(tail -n 20 "$WORK/build.txt")"
check_shipped "unsigned build" "$BUILD" "$BUILD"

echo "--- the same tree, signed"
configure -DQUELMO_SIGN_PFX="$CERT/cert.pfx" -DQUELMO_SIGN_PASSWORD_FILE="$CERT/password.txt" \
  -DQUELMO_SIGN_INTERMEDIATES="$CERT/intermediate.pem"
build
[ "$BUILD_RC" -eq 0 ] || die "the signed build failed: $(tail -n 20 "$WORK/build.txt")"
MSI=$(find "$BUILD" -maxdepth 1 -name 'quelmo-*-x64.msi')
ZIP=$(find "$BUILD" -maxdepth 1 -name 'quelmo-*-win64.zip')
SIGNED_DIR=$BUILD/packaging/signed
SIGNED=$SIGNED_DIR/quelmo.exe
mapfile -t SIGNED_FILES < <(shipped_files_in "$SHIPPED_LIST" "$SIGNED_DIR")
[ -f "$MSI" ] && [ -f "$ZIP" ] || die "the build left no MSI or no ZIP"
check_shipped "signed build" "$BUILD" "$SIGNED_DIR" "$CERT/root.pem"
for name in $(shipped_names "$SHIPPED_LIST"); do
  [ -f "$SIGNED_DIR/$name" ] || { fail "the build left no signed $name"; continue; }
  ! verifies "$BUILD/$name" "$CERT/root.pem" || fail "the link output $name itself was signed"
done
for file in "${SIGNED_FILES[@]#*=}" "$MSI"; do
  check_signature_contents "signed build" "$file" "$CERT/root.pem"
  ! verifies "$file" "$WORK/other/root.pem" || fail "$(basename "$file") verifies against another root"
done
version=$(msiinfo export "$MSI" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
"$SOURCE/packaging/tests/msi_tables_check.sh" "$MSI" "$version" "$SOURCE/packaging/install.cmd" "${SIGNED_FILES[@]}" \
  >"$WORK/tables.txt" 2>&1 || fail "the signed package's tables: $(cat "$WORK/tables.txt")"
"$SOURCE/packaging/tests/package_check.sh" "$CPACK" cmake "$BUILD" "$SOURCE" "${SIGNED_FILES[@]}" \
  >"$WORK/zip.txt" 2>&1 ||
  fail "the signed build's ZIP: $(cat "$WORK/zip.txt")"
for file in "$BUILD/CMakeCache.txt" "$BUILD/packaging/signing-settings.txt" "$WORK/configure.txt" \
  "$WORK/build.txt"; do
  ! grep -qF "$PASSWORD" "$file" || fail "the password is in $(basename "$file")"
done

echo "--- a wrong password in the build"
printf 'wrong pass phrase\n' >"$CERT/password.txt"
build
[ "$BUILD_RC" -ne 0 ] || fail "the build with a wrong password succeeded"
grep -qF "wrong password, or not a PKCS#12 file" "$WORK/build.txt" ||
  fail "the failed build does not say why: $(tail -n 10 "$WORK/build.txt")"
[ ! -e "$SIGNED" ] && [ ! -e "$MSI" ] && [ ! -e "$ZIP" ] || fail "the failed build left a signed exe, an MSI or a ZIP"
printf '%s\n' "$PASSWORD" >"$CERT/password.txt"
build
[ "$BUILD_RC" -eq 0 ] || die "the signed build failed again: $(tail -n 20 "$WORK/build.txt")"
check_shipped "signed build again" "$BUILD" "$SIGNED_DIR" "$CERT/root.pem"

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

echo "--- the same tree, unsigned again"
# The packages must follow back to the link output, although it is older
# than they are.
configure -DQUELMO_SIGN_PFX= -DQUELMO_SIGN_PASSWORD_FILE= -DQUELMO_SIGN_INTERMEDIATES=
build
[ "$BUILD_RC" -eq 0 ] || die "the unsigned build failed: $(tail -n 20 "$WORK/build.txt")"
check_shipped "unsigned again" "$BUILD" "$BUILD"

finish_checks
