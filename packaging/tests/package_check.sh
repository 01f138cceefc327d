#!/usr/bin/env bash
# Checks the ZIP the build left in BUILD_DIR, and the one CPack makes from
# the build tree (as --target package does): each must hold exactly what an
# administrator gets, under the name version/version.h gives.
#   package_check.sh CPACK CMAKE BUILD_DIR SOURCE_DIR NAME=PATH...
# NAME=PATH are the shipped files (packaging/shipped-files.txt) they must
# hold, byte for byte (the signed ones in a signed build).
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: package_check.sh CPACK CMAKE BUILD_DIR SOURCE_DIR NAME=PATH..." >&2; exit 2; }
cpack=$1 cmake=$2 build=$3 source=$4
shift 4
files=("$@")
# shellcheck source=packaging/tests/check-lib.sh
. "$(dirname "$0")/check-lib.sh"

version=$(source_version "$source")

# Lists ZIP and checks its files.
check_zip() {  # WHAT ZIP
  local what=$1 zip=$2 listing want text file
  if [ ! -f "$zip" ]; then
    fail "$what: no $(basename "$zip")"
    return
  fi
  # The files sit at the top of the archive, no folder around them.
  listing=$("$cmake" -E tar tf "$zip" | LC_ALL=C sort)
  want=$(printf '%s\n' README.txt install.cmd uninstall.cmd "${files[@]%%=*}" | LC_ALL=C sort)
  [ "$listing" = "$want" ] || fail "$what holds"$'\n'"$listing"$'\n'"want"$'\n'"$want"
  rm -rf "$work/x"
  mkdir "$work/x"
  (cd "$work/x" && "$cmake" -E tar xf "$zip")
  for file in "${files[@]}"; do
    cmp -s "$work/x/${file%%=*}" "${file#*=}" || fail "$what: ${file%%=*} differs from ${file#*=}"
  done
  for text in install.cmd uninstall.cmd README.txt; do
    [ -f "$work/x/$text" ] || continue
    if grep -qv $'\r$' "$work/x/$text"; then fail "$what: $text has lines without CRLF"; fi
  done
}

name="quelmo-$version-win64.zip"
check_zip "the build's ZIP" "$build/$name"
if "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  check_zip "CPack's ZIP" "$work/out/$name"
else
  cat "$work/cpack.log"
  fail "cpack failed"
fi

[ "$FAILS" -eq 0 ] || exit 1
echo "ok: the build's $name and CPack's hold the scripts and ${files[*]%%=*}"
