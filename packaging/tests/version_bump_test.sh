#!/usr/bin/env bash
# A release's version bump, as an administrator makes it: build a copy of
# the source tree, raise version/version.h to the next release, and build again
# in the same folder. The second build's packages must say the new version
# everywhere Windows and the tools read it: the MSI's and the ZIP's names,
# the ProductVersion, the File table's version, and the version resource of
# the quelmo.exe inside each package. Then the tests that read the version
# from version/version.h run on the bumped copy, so that none of them can hold
# the old one: the host suite (its preset, in the copy) and the installed
# service end to end, under Wine in a prefix of the copy's own.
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

old=$(source_version "$SRC")
IFS=. read -r major minor patch _ <<<"$old"
new="$major.$minor.$((patch + 1)).0"

echo "--- a build of $old"
timeout -k 5 300 cmake -S "$SRC" -B "$BUILD" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$SRC/cmake/mingw-w64-x86_64.cmake" \
  -DCMAKE_BUILD_TYPE=Release >"$work/configure.txt" 2>&1 || { cat "$work/configure.txt"; exit 1; }
build "$old" && expect_version "$old" "$old"

echo "--- version/version.h raised to $new, built again in the same folder"
sed -i -e "s/^#define QUELMO_VERSION_PATCH .*/#define QUELMO_VERSION_PATCH $((patch + 1))/" \
  -e "s/^#define QUELMO_VERSION_BUILD .*/#define QUELMO_VERSION_BUILD 0/" "$SRC/version/version.h"
[ "$(source_version "$SRC")" = "$new" ] || { echo "could not raise the version" >&2; exit 1; }
build "$new" && expect_version "$new" "$new"
[ "$FAILS" -eq 0 ] || exit 1

# Runs a command with its output in $work/NAME.txt; a failure shows its end.
run_step() {  # NAME SECONDS COMMAND...
  local name=$1 seconds=$2
  shift 2
  if ! timeout -k 5 "$seconds" "$@" >"$work/$name.txt" 2>&1; then
    fail "$new: $name failed: $(tail -n 40 "$work/$name.txt")"
    return 1
  fi
  grep -E '^[0-9]+% tests passed' "$work/$name.txt" || true
}

echo "--- the host suite on $new"
cd "$SRC"
if run_step host-configure 300 cmake --preset host && run_step host-build 600 cmake --build --preset host -j 8; then
  run_step host-tests 600 ctest --preset host || true
fi
cd - >/dev/null

echo "--- the service end to end on $new, under Wine"
# The test's fixture makes the copy's own prefix and stops its server;
# stop it here too should the run be cut short.
trap '[ ! -d "$BUILD/wineprefix" ] || WINEPREFIX=$BUILD/wineprefix "$SOURCE/tools/wine-run.sh" --down; rm -rf "$work"' EXIT
if run_step e2e-build 600 cmake --build "$BUILD" -j 4 --target quelmo quelmo_ctl quelmo_messages; then
  run_step e2e-test 600 ctest --test-dir "$BUILD" -R '^service_e2e$' --output-on-failure || true
fi

[ "$FAILS" -eq 0 ] || exit 1
rm -rf "$WORK"
echo "ok: $old, then $new in the same folder"
