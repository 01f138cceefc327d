#!/usr/bin/env bash
# Builds the Windows Installer package from quelmo.wxs with wixl, and signs
# it when given a certificate.
#   build_msi.sh WXS INSTALL_CMD VERSION EXE OUT [PFX PASSWORD_FILE [TIMESTAMP_URL]]
# EXE is packed as quelmo.exe. The service's description is install.cmd's,
# so both ways of installing register the same service. OUT appears only
# when everything worked.
set -euo pipefail

if [ $# -ne 5 ] && [ $# -ne 7 ] && [ $# -ne 8 ]; then
  echo "usage: build_msi.sh WXS INSTALL_CMD VERSION EXE OUT [PFX PASSWORD_FILE [TIMESTAMP_URL]]" >&2
  exit 2
fi
wxs=$(realpath "$1") install_cmd=$2 version=$3 exe=$4 out=$5
here=$(cd "$(dirname "$0")" && pwd)

die() { echo "build_msi: $*" >&2; exit 1; }

rm -f "$out"
# Windows Installer reads major.minor.build[.revision], at most 255.255.65535,
# and compares only the first three; wixl checks none of it.
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)(\.[0-9]+)?$ ]] &&
  [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -le 65535 ] ||
  die "version \"$version\" is not major.minor.build[.revision] within 255.255.65535"
description=$(tr -d '\r' <"$install_cmd" | sed -n 's/^set "DESCRIPTION=\(.*\)"$/\1/p')
[ -n "$description" ] || die "no DESCRIPTION in $install_cmd"

stage=$(mktemp -d "$(dirname "$out")/.msi-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT
cp "$exe" "$stage/quelmo.exe"
# wixl looks for a relative Source in its current folder.
(cd "$stage" && wixl -a x64 -D Version="$version" -D Description="$description" -o package.msi "$wxs") ||
  die "wixl failed"
# wixl stores Type="expandable" as a plain string and ends each key with a
# backslash. The event source's message file must be REG_EXPAND_SZ (the "#%"
# prefix), and its key is given as quelmo.wxs names it.
source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\Quelmo'
msibuild "$stage/package.msi" -q "UPDATE Registry SET \`Key\`='$source_key' WHERE Component_='QuelmoEventSource'" &&
  msibuild "$stage/package.msi" -q "UPDATE Registry SET Value='#%[#QuelmoExe]' WHERE Registry='QuelmoEventMessageFile'" ||
  die "msibuild could not fix the event source's registry rows"
if [ $# -ge 7 ]; then
  "$here/sign.sh" "$stage/package.msi" "$out" "${@:6}"
else
  mv "$stage/package.msi" "$out"
fi
