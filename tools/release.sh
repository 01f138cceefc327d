#!/usr/bin/env bash
# The release build in one command, from a clean git checkout of a version
# not yet released: built in an emptied build/release (nothing of an
# earlier build or another version is left there), without the test
# packages, signed, every signature verified against the given root (and
# each timestamp against the timestamp authority's root). Only then are
# the MSI, the ZIP and a listing of what to ship (their SHA-256, the commit
# and git describe --dirty) put in build/shipped/quelmo-VERSION, and the
# commit tagged vVERSION: a failed run leaves earlier runs' files alone.
#   tools/release.sh --ca-file ROOT.pem [--tsa-ca-file TSA_ROOT.pem] -DQUELMO_SIGN_...=VALUE...
# The -D options are the signing settings docs/3-release.md describes; a
# timestamp server is required. Exit code 0 only when everything verified.
# A tag per release, not a record in a file: it names the exact commit
# built without a further commit (a file recording the release would have
# to be committed after the build, so the commit built could never hold
# it), git describe names builds after it, and git tag -l lists them all.
# Installs nothing: the signing machine keeps what it has (tools/setup.sh
# installs the tools elsewhere).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/.." && pwd)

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

# What the build runs, checked rather than installed.
missing=()
for tool in git cmake ninja x86_64-w64-mingw32-g++ x86_64-w64-mingw32-windres x86_64-w64-mingw32-windmc \
  wixl msibuild msiinfo msiextract osslsigncode openssl sha256sum; do
  command -v "$tool" >/dev/null 2>&1 || missing+=("$tool")
done
[ ${#missing[@]} -eq 0 ] ||
  die "missing: ${missing[*]}. This command installs nothing; tools/setup.sh (as root) installs them."

cd "$ROOT"
git rev-parse --is-inside-work-tree >/dev/null 2>&1 ||
  die "$ROOT is not a git checkout: a release records the commit it was built from"
changes=$(git status --porcelain)
[ -z "$changes" ] || die "the tree has changes that are not committed; commit or remove them first:"$'\n'"$changes"
# The version as version/version.h defines it, four fields.
version=$(awk '$1 == "#define" { f[$2] = $3 } END {
  print f["QUELMO_VERSION_MAJOR"] "." f["QUELMO_VERSION_MINOR"] "." f["QUELMO_VERSION_PATCH"] "." f["QUELMO_VERSION_BUILD"] }' \
  version/version.h)
[[ $version =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "cannot read the version from version/version.h [$version]"
tag=v$version
if git rev-parse -q --verify "refs/tags/$tag" >/dev/null; then
  die "$version is already released (tag $tag, commit $(git rev-list -n 1 "$tag")): raise version/version.h (see \"Numbering releases\")"
fi
commit=$(git rev-parse HEAD)
describe=$(git describe --always --dirty)
echo "release: building $version from commit $commit ($describe)"

build=$ROOT/build/release
rm -rf "$build"
cmake --preset release --fresh "${defines[@]}"
cmake --build --preset release -j 8

msi=$(find "$build" -maxdepth 1 -name 'quelmo-*-x64.msi')
zip=$(find "$build" -maxdepth 1 -name 'quelmo-*-win64.zip')
[ "$msi" = "$build/quelmo-$version-x64.msi" ] && [ "$zip" = "$build/quelmo-$version-win64.zip" ] ||
  die "want quelmo-$version-x64.msi and quelmo-$version-win64.zip in $build, found [$msi] [$zip]"
shipped=$ROOT/build/shipped
mkdir -p "$shipped"
work=$(mktemp -d "$shipped/.quelmo-$version.XXXXXX")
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
built_from=$(msiinfo suminfo "$msi" | sed -n 's/^Comments: //p')
[ "$built_from" = "Built from commit $commit ($describe)" ] ||
  die "the MSI says [$built_from], not commit $commit ($describe)"

# Only now, with everything verified: the files to ship and their listing,
# in a folder of this version's own, then the tag.
out=$work/out
mkdir "$out"
cp "$msi" "$zip" "$out/"
{
  echo "Quelmo $version, tag $tag"
  echo "commit $commit"
  echo "git describe --dirty: $describe"
  (cd "$out" && sha256sum "$(basename "$msi")" "$(basename "$zip")")
} >"$out/quelmo-$version-release.txt"
git tag "$tag" "$commit" || die "could not tag $commit as $tag"
dest=$shipped/quelmo-$version
rm -rf "$dest"
mv "$out" "$dest"
echo "release: verified, and tagged $tag (push it: git push origin $tag). Ship these two files, from $dest:"
sed -n '/  /p' "$dest/quelmo-$version-release.txt"
echo "release: built from commit $commit ($describe); the listing is $dest/quelmo-$version-release.txt"
