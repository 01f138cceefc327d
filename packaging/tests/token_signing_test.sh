#!/usr/bin/env bash
# Signing with a key on a PKCS#11 token: a throwaway SoftHSM2 token made
# here, holding the key of a throwaway certificate chain's signer.
#   token_signing_test.sh SOURCE_DIR BUILD_DIR ANY_WINDOWS_EXE
# First the refusals of sign.sh, each with its message and no output file:
# a wrong PIN, a missing module, a wrong key label, a certificate that does
# not match the key, and settings that would put the PIN anywhere but in
# its file; and the configure's refusal of a generator without Ninja's job
# pools. Then a build in BUILD_DIR given the token through the cache
# variables, with -j twice the cores: every step that uses the key must be
# in one pool of depth 1 and have run one at a time, after one check of
# the key; the exe, the MSI and the exe inside the MSI and the ZIP must
# verify against the root alone, with the product name and the
# intermediate in each signature, and the PIN must be nowhere in the build.
# Last, a wrong PIN, with the token behind OpenSC's pkcs11-spy, which logs
# every call the token gets: each build, also one that keeps going after
# a failure, must stop with the PIN's message after exactly one login and
# sign nothing; with the right PIN again the build signs.
# Needs no Wine.
set -euo pipefail

[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR BUILD_DIR ANY_WINDOWS_EXE" >&2; exit 2; }
SOURCE=$(realpath "$1") BUILD=$2 UNSIGNED=$(realpath "$3")
WORK=$(mktemp -d)
trap 'rm -rf "$WORK"' EXIT
# shellcheck source=tests/test-lib.sh
. "$SOURCE/tests/test-lib.sh"
# shellcheck source=packaging/tests/signing-lib.sh
. "$SOURCE/packaging/tests/signing-lib.sh"

# Debian's SoftHSM2 module (package softhsm2, through libsofthsm2).
MODULE=""
for candidate in /usr/lib/softhsm/libsofthsm2.so /usr/lib/x86_64-linux-gnu/softhsm/libsofthsm2.so; do
  [ -f "$candidate" ] && { MODULE=$candidate; break; }
done
[ -n "$MODULE" ] || die "no libsofthsm2.so: run tools/setup.sh"
# OpenSC's PKCS#11 spy (package opensc-pkcs11): a module that passes every
# call on to the module in $PKCS11SPY and logs it, the PIN included.
SPY=""
for candidate in /usr/lib/x86_64-linux-gnu/pkcs11-spy.so /usr/lib/x86_64-linux-gnu/pkcs11/pkcs11-spy.so; do
  [ -f "$candidate" ] && { SPY=$candidate; break; }
done
[ -n "$SPY" ] || die "no pkcs11-spy.so: run tools/setup.sh"
# Enough jobs that ninja would run every signing at once but for its pool.
JOBS=$(($(nproc) * 2))

# The token lives in the build folder, so that the build's settings stay
# valid between its configure and its build; it is made afresh each run.
TOKEN=$BUILD/token
PIN='Tok3n-PIN-97'
rm -rf "$TOKEN"
mkdir -p "$TOKEN/store"
printf 'directories.tokendir = %s\nobjectstore.backend = file\nlog.level = ERROR\n' "$TOKEN/store" \
  >"$TOKEN/softhsm2.conf"
export SOFTHSM2_CONF=$TOKEN/softhsm2.conf
printf '%s\n' "$PIN" >"$TOKEN/pin.txt"
printf '000000\n' >"$WORK/wrong-pin.txt"
softhsm2-util --init-token --free --label quelmo-test --pin "$PIN" --so-pin 246802 >"$WORK/token.txt" 2>&1 ||
  die "softhsm2-util --init-token: $(cat "$WORK/token.txt")"
make_chain "$TOKEN" "Quelmo token" || die "cannot make a certificate chain"
softhsm2-util --import "$TOKEN/signer.key" --token quelmo-test --label release-key --id 01 --pin "$PIN" \
  >"$WORK/token.txt" 2>&1 || die "softhsm2-util --import: $(cat "$WORK/token.txt")"
rm -f "$TOKEN/signer.key"
# A certificate of another key, which is not on the token.
make_chain "$WORK/other" "Quelmo other" || die "cannot make a second certificate chain"
printf 'not a module\n' >"$WORK/not-a-module.so"
KEY='pkcs11:token=quelmo-test;object=release-key;type=private'

echo "--- refusals"
# what | phrase of the message | settings...
M="pkcs11-module=$MODULE"
K="key=$KEY"
C="cert=$TOKEN/signer.pem"
P="pin-file=$TOKEN/pin.txt"
cases=(
  "wrong PIN|refused the PIN|$M|$K|$C|pin-file=$WORK/wrong-pin.txt"
  "missing module|cannot read the PKCS#11 module|pkcs11-module=$WORK/none.so|$K|$C|$P"
  "a module that is none|cannot load the PKCS#11 module|pkcs11-module=$WORK/not-a-module.so|$K|$C|$P"
  "wrong key label|no private key on the token matches|$M|key=pkcs11:token=quelmo-test;object=no-such-key;type=private|$C|$P"
  "wrong token label|no private key on the token matches|$M|key=pkcs11:token=no-such-token;object=release-key;type=private|$C|$P"
  "certificate of another key|does not match the key|$M|$K|cert=$WORK/other/signer.pem|$P"
  "missing certificate|cannot read the certificate|$M|$K|cert=$WORK/none.pem|$P"
  "missing PIN file|cannot read the PIN file|$M|$K|$C|pin-file=$WORK/none.txt"
  "PIN in the URI|give the PIN in a file|$M|key=$KEY;pin-value=$PIN|$C|$P"
  "not a URI|is not a PKCS#11 URI|$M|key=release-key|$C|$P"
)
for entry in "${cases[@]}"; do
  IFS='|' read -r -a field <<<"$entry"
  expect_refusal "${field[0]}" "$UNSIGNED" "${field[1]}" "${field[@]:2}"
done
# The token still takes the right PIN after the wrong one.
printf '%s\n' "$M" "$K" "$C" "$P" >"$WORK/settings.txt"
"$SOURCE/packaging/sign.sh" "$UNSIGNED" "$WORK/signed.exe" "$WORK/settings.txt" >"$WORK/sign.txt" 2>&1 ||
  fail "signing with the token's key: $(cat "$WORK/sign.txt")"
# Without the intermediate in the signature the root alone is not enough.
cat "$TOKEN/root.pem" "$TOKEN/intermediate.pem" >"$WORK/root-and-intermediate.pem"
verifies "$WORK/signed.exe" "$WORK/root-and-intermediate.pem" ||
  fail "the token-signed exe does not verify: $(grep -v "^[[:space:]]*$" "$WORK/verify.txt" | tail -n 3)"
! verifies "$WORK/signed.exe" "$TOKEN/root.pem" ||
  fail "an exe signed without the intermediate verifies against the root alone"

configure() {  # CACHE_ARGUMENTS...
  CONFIGURE_RC=0
  timeout -k 5 300 cmake -S "$SOURCE" -B "$BUILD" -G Ninja \
    -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64-x86_64.cmake" -DCMAKE_BUILD_TYPE=Release \
    -DQUELMO_BUILD_TESTS=OFF "$@" >"$WORK/configure.txt" 2>&1 || CONFIGURE_RC=$?
}

echo "--- a PIN in the key's URI stops the configure"
configure -DQUELMO_SIGN_PKCS11_MODULE="$MODULE" "-DQUELMO_SIGN_PKCS11_KEY=$KEY;pin-value=$PIN" \
  -DQUELMO_SIGN_CERT="$TOKEN/signer.pem" -DQUELMO_SIGN_PIN_FILE="$TOKEN/pin.txt"
[ "$CONFIGURE_RC" -ne 0 ] && grep -qF "QUELMO_SIGN_PKCS11_KEY holds a PIN" "$WORK/configure.txt" ||
  fail "a URI with the PIN was accepted: $(tail -n 5 "$WORK/configure.txt")"
rm -f "$BUILD/CMakeCache.txt"

echo "--- a generator without job pools is refused"
# Only Ninja keeps the build to one signature at a time.
rc=0
timeout -k 5 300 cmake -S "$SOURCE" -B "$WORK/make-build" -G "Unix Makefiles" \
  -DCMAKE_TOOLCHAIN_FILE="$SOURCE/cmake/mingw-w64-x86_64.cmake" -DQUELMO_BUILD_TESTS=OFF \
  -DQUELMO_SIGN_PKCS11_MODULE="$MODULE" "-DQUELMO_SIGN_PKCS11_KEY=$KEY" -DQUELMO_SIGN_CERT="$TOKEN/signer.pem" \
  -DQUELMO_SIGN_PIN_FILE="$TOKEN/pin.txt" >"$WORK/make-configure.txt" 2>&1 || rc=$?
[ "$rc" -ne 0 ] && grep -qF "needs a Ninja generator" "$WORK/make-configure.txt" ||
  fail "token signing with Unix Makefiles was accepted: $(tail -n 5 "$WORK/make-configure.txt")"

echo "--- a build signed with the token's key, -j $JOBS"
configure -DQUELMO_SIGN_PKCS11_MODULE="$MODULE" "-DQUELMO_SIGN_PKCS11_KEY=$KEY" \
  -DQUELMO_SIGN_CERT="$TOKEN/signer.pem" -DQUELMO_SIGN_PIN_FILE="$TOKEN/pin.txt" \
  -DQUELMO_SIGN_INTERMEDIATES="$TOKEN/intermediate.pem"
[ "$CONFIGURE_RC" -eq 0 ] || die "configure: $(cat "$WORK/configure.txt")"
build() {  # [NINJA_ARGUMENTS...]
  BUILD_RC=0
  timeout -k 5 600 cmake --build "$BUILD" -j "$JOBS" -- "$@" >"$WORK/build.txt" 2>&1 || BUILD_RC=$?
}
# Its log then holds this build alone.
rm -f "$BUILD/.ninja_log"
build
[ "$BUILD_RC" -eq 0 ] || die "the token-signed build with -j $JOBS failed: $(tail -n 20 "$WORK/build.txt")"
check_signing_pool "token-signed build" "$BUILD"
check_signed_in_turn "token-signed build with -j $JOBS" "$BUILD"
SIGNED_DIR=$BUILD/packaging/signed
MSI=$(find "$BUILD" -maxdepth 1 -name 'quelmo-*-x64.msi')
mapfile -t SIGNED_FILES < <(shipped_files_in "$SHIPPED_LIST" "$SIGNED_DIR")
[ -f "$MSI" ] || die "the build left no MSI"
check_shipped "token-signed build" "$BUILD" "$SIGNED_DIR" "$TOKEN/root.pem"
for file in "${SIGNED_FILES[@]#*=}" "$MSI"; do
  check_signature_contents "token-signed build" "$file" "$TOKEN/root.pem"
  ! verifies "$file" "$WORK/other/root.pem" || fail "$(basename "$file") verifies against another root"
done
for file in "$BUILD/CMakeCache.txt" "$BUILD/packaging/signing-settings.txt" "$WORK/configure.txt" \
  "$WORK/build.txt"; do
  ! grep -qF "$PIN" "$file" || fail "the PIN is in $(basename "$file")"
done

echo "--- a wrong PIN costs one login"
# The spy's log holds the PINs: it stays in the scratch folder.
export PKCS11SPY=$MODULE PKCS11SPY_OUTPUT=$WORK/spy.txt
configure -DQUELMO_SIGN_PKCS11_MODULE="$SPY"
[ "$CONFIGURE_RC" -eq 0 ] || die "configure: $(cat "$WORK/configure.txt")"
cp "$WORK/wrong-pin.txt" "$TOKEN/pin.txt"
# As a release runs it, and going on past a failure as far as it can.
for how in "stopping at the first failure|" "keeping going|-k 0"; do
  rm -f "$PKCS11SPY_OUTPUT"
  # shellcheck disable=SC2086 # the ninja arguments, none or several
  build ${how#*|}
  what="a wrong PIN, ${how%|*}"
  [ "$BUILD_RC" -ne 0 ] || fail "$what: the build succeeded"
  grep -qF "refused the PIN" "$WORK/build.txt" || fail "$what: the build does not say why: $(tail -n 10 "$WORK/build.txt")"
  logins=$(grep -c '^[0-9]*: C_Login$' "$PKCS11SPY_OUTPUT" 2>/dev/null || true)
  [ "${logins:-0}" -eq 1 ] || fail "$what: the token saw ${logins:-0} login(s), want 1"
  if grep -E '^\[[0-9]+/[0-9]+\] Signing ' "$WORK/build.txt" >"$WORK/signing.txt"; then
    fail "$what: signing steps started after the PIN was refused: $(cat "$WORK/signing.txt")"
  fi
  [ -z "$(find "$BUILD" -maxdepth 1 \( -name 'quelmo-*-x64.msi' -o -name 'quelmo-*-win64.zip' \))" ] ||
    fail "$what: an MSI or a ZIP is left"
done
printf '%s\n' "$PIN" >"$TOKEN/pin.txt"
build
[ "$BUILD_RC" -eq 0 ] || die "the build with the right PIN again failed: $(tail -n 20 "$WORK/build.txt")"
check_shipped "token-signed build, right PIN again" "$BUILD" "$SIGNED_DIR" "$TOKEN/root.pem"

finish_checks
