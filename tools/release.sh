#!/usr/bin/env bash
# The release build in one command: configured afresh in build/release
# (so nothing of an earlier build or another version is left there),
# without the test packages, signed, every signature verified against the
# given root (and each timestamp against the timestamp authority's root),
# and the files to ship listed with their SHA-256.
#   tools/release.sh --ca-file ROOT.pem [--tsa-ca-file TSA_ROOT.pem] -DQUELMO_SIGN_...=VALUE...
# The -D options are the signing settings the README describes; a
# timestamp server is required. Exit code 0 only when everything verified.
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)
"$ROOT/tools/setup.sh"

die() { echo "release: $*" >&2; exit 1; }
usage() {
  echo "usage: tools/release.sh --ca-file ROOT.pem [--tsa-ca-file TSA_ROOT.pem] -DQUELMO_SIGN_...=VALUE..." >&2
  exit 2
}

ca="" tsa_ca="" defines=() key=0 timestamp=0
while [ $# -gt 0 ]; do
  case "$1" in
    --ca-file) [ $# -ge 2 ] || usage; ca=$2; shift 2 ;;
    --tsa-ca-file) [ $# -ge 2 ] || usage; tsa_ca=$2; shift 2 ;;
    -DQUELMO_SIGN_*=*)
      case "$1" in
        -DQUELMO_SIGN_PFX=?* | -DQUELMO_SIGN_PKCS11_MODULE=?*) key=1 ;;
        -DQUELMO_SIGN_TIMESTAMP_URL=?*) timestamp=1 ;;
      esac
      defines+=("$1"); shift ;;
    *) usage ;;
  esac
done
[ -n "$ca" ] || usage
[ -f "$ca" ] || die "cannot read the root certificate $ca"
[ -z "$tsa_ca" ] || [ -f "$tsa_ca" ] || die "cannot read the timestamp authority's root $tsa_ca"
[ "$key" -eq 1 ] || die "a release is signed: give -DQUELMO_SIGN_PFX=... or -DQUELMO_SIGN_PKCS11_MODULE=..."
[ "$timestamp" -eq 1 ] || die "a release is timestamped: give -DQUELMO_SIGN_TIMESTAMP_URL=..."
# Without a root of its own the timestamp is checked against the signer's.
tsa_ca=${tsa_ca:-$ca}

cd "$ROOT"
cmake --preset release --fresh "${defines[@]}"
cmake --build --preset release -j 8
build=$ROOT/build/release

msi=$(find "$build" -maxdepth 1 -name 'quelmo-*-x64.msi')
zip=$(find "$build" -maxdepth 1 -name 'quelmo-*-win64.zip')
[ "$(wc -w <<<"$msi")" -eq 1 ] && [ "$(wc -w <<<"$zip")" -eq 1 ] || die "want one MSI and one ZIP in $build"
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir "$work/msi" "$work/zip"
msiextract -C "$work/msi" "$msi" >/dev/null
(cd "$work/zip" && cmake -E tar xf "$zip")
# shellcheck source=packaging/shipped-lib.sh
. "$ROOT/packaging/shipped-lib.sh"
signed=("$msi")
for name in $(shipped_names "$ROOT/packaging/shipped-files.txt"); do
  cmp -s "$work/msi/Quelmo/$name" "$work/zip/$name" || die "the MSI and the ZIP hold different $name files"
  signed+=("$work/msi/Quelmo/$name")
done
for file in "${signed[@]}"; do
  "$ROOT/packaging/verify.sh" "$file" "$ca" "$tsa_ca" || die "$(basename "$file") did not verify"
done
echo "release: verified. Ship these two files:"
(cd "$build" && sha256sum "$(basename "$msi")" "$(basename "$zip")")
