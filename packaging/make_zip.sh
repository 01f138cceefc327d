#!/usr/bin/env bash
# Makes the ZIP an administrator unpacks, with CPack from the build tree's
# install rules, as part of every build: a build that signs quelmo.exe must
# not leave an older ZIP behind that holds another one.
#   make_zip.sh CMAKE CPACK CPACK_CONFIG OUT EXE
# EXE is the quelmo.exe the ZIP must hold (the signed one in a signed
# build). OUT appears only when the ZIP holds exactly that file.
set -euo pipefail
[ $# -eq 5 ] || { echo "usage: make_zip.sh CMAKE CPACK CPACK_CONFIG OUT EXE" >&2; exit 2; }
cmake=$1 cpack=$2 config=$3 out=$4 exe=$5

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
(cd "$stage/x" && "$cmake" -E tar xf "$zip" quelmo.exe)
cmp -s "$stage/x/quelmo.exe" "$exe" || { echo "make_zip: the ZIP's quelmo.exe is not $exe" >&2; exit 1; }
mv -f "$zip" "$out"
