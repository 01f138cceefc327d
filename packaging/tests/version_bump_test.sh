#!/usr/bin/env bash
# A release's version bump, as an administrator makes it: build a copy of
# the source tree, raise log/version.h to the next release, and build again
# in the same folder. The second build's packages must say the new version
# everywhere Windows and the tools read it: the MSI's and the ZIP's names,
# the ProductVersion, the File table's version, and the version resource of
# the quelmo.exe inside each package. No Wine.
#   version_bump_test.sh SOURCE_DIR WORK_DIR
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR WORK_DIR" >&2; exit 2; }
SOURCE=$(realpath "$1") WORK=$2
# shellcheck source=packaging/tests/check-lib.sh
. "$SOURCE/packaging/tests/check-lib.sh"
# shellcheck source=packaging/tests/exe-version-lib.sh
. "$SOURCE/packaging/tests/exe-version-lib.sh"

rm -rf "$WORK"
mkdir -p "$WORK/src"
# The tree as it is, without build folders or the repository.
(cd "$SOURCE" && tar --exclude=./build --exclude=./.git -cf - .) | (cd "$WORK/src" && tar -xf -)
SRC=$WORK/src BUILD=$WORK/build

version_of() {  # VERSION_H
  local part out=""
  for part in MAJOR MINOR PATCH BUILD; do
    out+="${out:+.}$(sed -n "s/^#define QUELMO_VERSION_$part \\([0-9]*\\).*/\\1/p" "$1")"
  done
  echo "$out"
}

# The default build with the tests configured (their packages' versions
# follow the shipped one), limited to what ships.
build() {  # WHAT
  if ! timeout -k 5 600 cmake --build "$BUILD" -j 4 --target quelmo_msi quelmo_zip >"$work/build.txt" 2>&1; then
    fail "$1: the build failed: $(tail -n 15 "$work/build.txt")"
    return 1
  fi
}

# Everything the build left must say VERSION.
expect_version() {  # WHAT VERSION
  local what=$1 version=$2 msi zip got
  msi=$BUILD/quelmo-$version-x64.msi zip=$BUILD/quelmo-$version-win64.zip
  [ -f "$msi" ] || { fail "$what: no $(basename "$msi") in [$(cd "$BUILD" && ls quelmo-* 2>/dev/null | tr '\n' ' ')]"; return; }
  [ -f "$zip" ] || fail "$what: no $(basename "$zip")"
  got=$(msiinfo export "$msi" Property | tr -d '\r' | awk -F'\t' '$1 == "ProductVersion" { print $2 }')
  [ "$got" = "$version" ] || fail "$what: ProductVersion $got, want $version"
  got=$(msiinfo export "$msi" File | tr -d '\r' | awk -F'\t' '$1 == "QuelmoExe" { print $5 }')
  [ "$got" = "$version" ] || fail "$what: the File table's version $got, want $version"
  rm -rf "$work/x" && mkdir -p "$work/x/msi" "$work/x/zip"
  msiextract -C "$work/x/msi" "$msi" >/dev/null || fail "$what: msiextract failed"
  [ ! -f "$zip" ] || (cd "$work/x/zip" && cmake -E tar xf "$zip")
  for exe in "$work/x/msi/Quelmo/quelmo.exe" "$work/x/zip/quelmo.exe" "$BUILD/quelmo.exe"; do
    read -r got _ < <(exe_version_resource "$exe" 2>/dev/null) || got="(none)"
    check "$what: $exe's version resource" "$version" "${got:-(none)}"
  done
}

old=$(version_of "$SRC/log/version.h")
IFS=. read -r major minor patch _ <<<"$old"
new="$major.$minor.$((patch + 1)).0"

echo "--- a build of $old"
timeout -k 5 300 cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
build "$old" && expect_version "$old" "$old"

echo "--- log/version.h raised to $new, built again in the same folder"
sed -i -e "s/^#define QUELMO_VERSION_PATCH .*/#define QUELMO_VERSION_PATCH $((patch + 1))/" \
  -e "s/^#define QUELMO_VERSION_BUILD .*/#define QUELMO_VERSION_BUILD 0/" "$SRC/log/version.h"
[ "$(version_of "$SRC/log/version.h")" = "$new" ] || { echo "could not raise the version" >&2; exit 1; }
build "$new" && expect_version "$new" "$new"

[ "$FAILS" -eq 0 ] || exit 1
rm -rf "$WORK"
echo "ok: $old, then $new in the same folder"
