#!/usr/bin/env bash
# Builds the ZIP with CPack from the build tree and checks that it holds
# exactly what an administrator gets, under the name log/version.h gives.
#   package_check.sh CPACK CMAKE BUILD_DIR SOURCE_DIR [EXE]
# EXE is the quelmo.exe it must hold (the signed one in a signed build);
# by default the one built.
set -euo pipefail
cpack=$1 cmake=$2 build=$3 source=$4 exe=${5:-$3/quelmo.exe}
# shellcheck source=packaging/tests/check-lib.sh
. "$(dirname "$0")/check-lib.sh"

part() { sed -n "s/^#define QUELMO_VERSION_$1 \\([0-9]*\\).*/\\1/p" "$source/log/version.h"; }
version="$(part MAJOR).$(part MINOR).$(part PATCH).$(part BUILD)"
zip="$work/out/quelmo-$version-win64.zip"

if ! "$cpack" --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1; then
  cat "$work/cpack.log"
  echo "FAIL: cpack failed"
  exit 1
fi
if [ ! -f "$zip" ]; then
  echo "FAIL: no $(basename "$zip"); cpack made:"
  ls "$work/out"
  exit 1
fi

# The files sit at the top of the archive, no folder around them.
listing=$("$cmake" -E tar tf "$zip" | LC_ALL=C sort)
want=$(printf '%s\n' README.txt install.cmd quelmo.exe uninstall.cmd)
[ "$listing" = "$want" ] || fail "the archive holds"$'\n'"$listing"$'\n'"want"$'\n'"$want"

mkdir "$work/x"
(cd "$work/x" && "$cmake" -E tar xf "$zip")
cmp -s "$work/x/quelmo.exe" "$exe" || fail "quelmo.exe differs from $exe"
for text in install.cmd uninstall.cmd README.txt; do
  [ -f "$work/x/$text" ] || continue
  if grep -qv $'\r$' "$work/x/$text"; then fail "$text has lines without CRLF"; fi
done

if [ "$failures" -ne 0 ]; then exit 1; fi
echo "ok: $(basename "$zip") holds ${listing//$'\n'/ }"
