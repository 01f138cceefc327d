#!/usr/bin/env bash
# Makes the ZIP an administrator unpacks, with CPack from the build tree's
# install rules, as part of every build: a build that signs quelmo.exe must
# not leave an older ZIP behind that holds another one.
#   make_zip.sh CMAKE CPACK CPACK_CONFIG OUT EXE MESSAGES
# EXE and MESSAGES are the quelmo.exe and quelmo-messages.dll the ZIP must
# hold (the signed ones in a signed build). OUT appears only when the ZIP
# holds exactly those files.
set -euo pipefail
[ $# -eq 6 ] || { echo "usage: make_zip.sh CMAKE CPACK CPACK_CONFIG OUT EXE MESSAGES" >&2; exit 2; }
cmake=$1 cpack=$2 config=$3 out=$4 exe=$5 messages=$6

rm -f "$out"
stage=$(mktemp -d "$(dirname "$out")/.zip-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
if ! "$cpack" --config "$config" -B "$stage/out" >"$stage/cpack.txt" 2>&1; then
  cat "$stage/cpack.txt" >&2
  echo "make_zip: cpack failed" >&2
  exit 1
fi
zip="$stage/out/$(basename "$out")"
[ -f "$zip" ] || { echo "make_zip: cpack made no $(basename "$out")" >&2; exit 1; }
mkdir "$stage/x"
(cd "$stage/x" && "$cmake" -E tar xf "$zip" quelmo.exe quelmo-messages.dll)
cmp -s "$stage/x/quelmo.exe" "$exe" || { echo "make_zip: the ZIP's quelmo.exe is not $exe" >&2; exit 1; }
cmp -s "$stage/x/quelmo-messages.dll" "$messages" ||
  { echo "make_zip: the ZIP's quelmo-messages.dll is not $messages" >&2; exit 1; }
mv -f "$zip" "$out"
