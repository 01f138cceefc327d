#!/usr/bin/env bash
# Makes the ZIP an administrator unpacks, with CPack from the build tree's
# install rules, as part of every build: a build that signs quelmo.exe must
# not leave an older ZIP behind that holds another one.
#   make_zip.sh CMAKE CPACK CPACK_CONFIG OUT NAME=PATH...
# NAME=PATH are the shipped files (packaging/shipped-files.txt) the ZIP must
# hold under NAME, byte for byte PATH (the signed ones in a signed build).
# OUT appears only when the ZIP holds exactly those files.
set -euo pipefail
[ $# -ge 5 ] || { echo "usage: make_zip.sh CMAKE CPACK CPACK_CONFIG OUT NAME=PATH..." >&2; exit 2; }
cmake=$1 cpack=$2 config=$3 out=$4
shift 4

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
(cd "$stage/x" && "$cmake" -E tar xf "$zip")
for file in "$@"; do
  name=${file%%=*} path=${file#*=}
  cmp -s "$stage/x/$name" "$path" || { echo "make_zip: the ZIP's $name is not $path" >&2; exit 1; }
done
mv -f "$zip" "$out"
