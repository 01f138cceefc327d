#!/usr/bin/env bash
# Timestamped signatures with a throwaway RFC 3161 server (openssl ts
# behind a local HTTP server on 127.0.0.1), no Wine:
# - sign.sh with the server gives a signature whose timestamp verifies
#   against the timestamp authority's root (packaging/verify.sh);
# - verify.sh refuses it against another timestamp root, where plain
#   osslsigncode verify -CAfile still says "Succeeded";
# - tools/release.sh, in a copy of the tree committed to a git repository
#   of its own, builds, signs with the server, verifies, lists the two
#   files to ship with the commit, and tags it; it refuses a dirty tree and
#   a version already released, builds the next version in the same clone,
#   and a failed run leaves the earlier runs' files alone.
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

echo "--- tools/release.sh in a copy of the tree, a git repository of its own"
src=$BASE/src
mkdir "$src"
(cd "$SOURCE" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$src" && tar -xf -)
git_src() { git -C "$src" -c user.name="Quelmo test" -c user.email=test@invalid "$@"; }
{ git_src init -q && git_src add -A && git_src commit -q -m "the tree under test"; } >"$WORK/git.txt" 2>&1 ||
  die "git: $(cat "$WORK/git.txt")"
# The version as the copy's version/version.h defines it.
version_in_tree() { source_version "$src"; }
# Runs the release command with the test's key and server; RC and
# $WORK/release.txt hold the result. Extra arguments replace the key's
# password file.
release() {  # [PASSWORD_FILE]
  RC=0
  timeout -k 5 600 "$src/tools/release.sh" --ca-file "$WORK/code/root.pem" --tsa-ca-file "$tsa/root.pem" \
    -DQUELMO_SIGN_PFX="$WORK/code/cert.pfx" -DQUELMO_SIGN_PASSWORD_FILE="${1:-$WORK/password.txt}" \
    -DQUELMO_SIGN_INTERMEDIATES="$WORK/code/intermediate.pem" -DQUELMO_SIGN_TIMESTAMP_URL="$URL" \
    >"$WORK/release.txt" 2>&1 || RC=$?
}
# What a good release of the tree's version left: the two files it lists,
# from its own folder, with the commit and describe in its listing and in
# the MSI, and the tag on that commit.
expect_released() {  # WHAT
  local version commit listed dir
  version=$(version_in_tree) commit=$(git_src rev-parse HEAD)
  [ "$RC" -eq 0 ] || { fail "$1: release.sh exited with $RC: $(tail -n 15 "$WORK/release.txt")"; return; }
  listed=$(sed -n '/^release: verified/,$p' "$WORK/release.txt" | awk 'NF == 2 { print $2 }' | LC_ALL=C sort)
  check "$1: the files listed" "quelmo-$version-win64.zip"$'\n'"quelmo-$version-x64.msi" "$listed"
  dir=$src/build/shipped/quelmo-$version
  (cd "$dir" && sha256sum -c --quiet "quelmo-$version-release.txt") >"$WORK/sums.txt" 2>&1 ||
    fail "$1: the shipped files do not match their listing: $(cat "$WORK/sums.txt")"
  grep -qxF "commit $commit" "$dir/quelmo-$version-release.txt" &&
    grep -qxF "git describe --dirty: $(git_src describe --always --dirty --exclude "v$version")" \
      "$dir/quelmo-$version-release.txt" || fail "$1: the listing does not name commit $commit: $(cat "$dir/quelmo-$version-release.txt")"
  msiinfo suminfo "$dir/quelmo-$version-x64.msi" | grep -qx "Comments: Built from commit $commit (.*)" ||
    fail "$1: the MSI's Comments do not name commit $commit"
  check "$1: the tag" "$commit" "$(git_src rev-list -n 1 "v$version" 2>&1)"
}
# The shipped folders' files and sums, to show a refused or failed run
# left them alone.
shipped_state() { (cd "$src/build/shipped" && find . -type f ! -path './.*' -exec sha256sum {} + | LC_ALL=C sort); }

release
expect_released "the first release"
# Its build signs one file at a time too (build/release starts empty: its
# .ninja_log holds that build alone).
check_signing_pool "release.sh's build" "$src/build/release"
check_signed_in_turn "release.sh's build" "$src/build/release"
[ -z "$(find "$src/build/release" -maxdepth 3 -name '*-test.msi')" ] || fail "the release build made test packages"
before=$(shipped_state)

# Refused before anything is built or removed.
echo "a change not committed" >>"$src/README.md"
release
[ "$RC" -eq 1 ] && grep -q 'not committed' "$WORK/release.txt" ||
  fail "release.sh on a dirty tree: exit code $RC, $(tail -n 3 "$WORK/release.txt")"
git_src checkout -q README.md
release
[ "$RC" -eq 1 ] && grep -q "$(version_in_tree) is already released" "$WORK/release.txt" ||
  fail "release.sh of a released version: exit code $RC, $(tail -n 3 "$WORK/release.txt")"
check "the shipped files after two refused runs" "$before" "$(shipped_state)"

# The next build, in the same clone: released beside the first.
awk '$1 == "#define" && $2 == "QUELMO_VERSION_BUILD" { $3 = $3 + 1 } { print }' "$src/version/version.h" \
  >"$WORK/version.h" && cp "$WORK/version.h" "$src/version/version.h"
git_src commit -q -am "the next build" >"$WORK/git.txt" 2>&1 || die "git: $(cat "$WORK/git.txt")"
release
expect_released "the next build's release"
before=$(shipped_state)
[ "$(find "$src/build/shipped" -mindepth 1 -maxdepth 1 -name 'quelmo-*' | wc -l)" -eq 2 ] ||
  fail "want both releases in build/shipped: $(ls "$src/build/shipped")"

# A run that fails (a wrong password) leaves both, and tags nothing.
awk '$1 == "#define" && $2 == "QUELMO_VERSION_BUILD" { $3 = $3 + 1 } { print }' "$src/version/version.h" \
  >"$WORK/version.h" && cp "$WORK/version.h" "$src/version/version.h"
git_src commit -q -am "a build whose signing fails" >"$WORK/git.txt" 2>&1 || die "git: $(cat "$WORK/git.txt")"
printf 'not the pass phrase\n' >"$WORK/wrong-password.txt"
release "$WORK/wrong-password.txt"
[ "$RC" -ne 0 ] || fail "release.sh with a wrong password exited 0"
check "the shipped files after a failed run" "$before" "$(shipped_state)"
[ -z "$(git_src tag -l "v$(version_in_tree)")" ] || fail "the failed run tagged v$(version_in_tree)"

RC=0
"$src/tools/release.sh" --ca-file "$WORK/code/root.pem" -DQUELMO_SIGN_PFX="$WORK/code/cert.pfx" \
  -DQUELMO_SIGN_PASSWORD_FILE="$WORK/password.txt" >"$WORK/release.txt" 2>&1 || RC=$?
[ "$RC" -eq 1 ] && grep -q 'a release is timestamped' "$WORK/release.txt" ||
  fail "release.sh without a timestamp server: exit code $RC, $(tail -n 3 "$WORK/release.txt")"

if [ "$FAILS" -gt 0 ]; then exit 1; fi
rm -rf "$BASE"
echo "all checks passed"
