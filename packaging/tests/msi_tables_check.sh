#!/usr/bin/env bash
# Reads a built Windows Installer package back with msitools, without Wine,
# and checks the tables Windows Installer acts on: an x64, per-machine
# package of the given version under the fixed UpgradeCode; quelmo.exe,
# byte for byte EXE, in Program Files\Quelmo as a 64-bit component, a
# versioned file with EXE's own version and language; the service exactly
# as install.cmd registers it; major upgrades of older builds and of other
# builds of the same version, inside the install's transaction, with
# downgrades refused, and no quelmo.exe over one of the same or a newer
# version.
#   msi_tables_check.sh MSI VERSION INSTALL_CMD NAME=PATH...
# NAME=PATH are the shipped files (packaging/shipped-files.txt) the package
# must hold, EXE being quelmo.exe's.
set -euo pipefail
[ $# -ge 4 ] || { echo "usage: msi_tables_check.sh MSI VERSION INSTALL_CMD NAME=PATH..." >&2; exit 2; }
msi=$1 version=$2 install_cmd=$3
shift 3
files=("$@")
exe=""
for file in "${files[@]}"; do
  [ "${file%%=*}" != quelmo.exe ] || exe=${file#*=}
done
[ -n "$exe" ] || { echo "msi_tables_check: quelmo.exe must be among the files" >&2; exit 2; }
# shellcheck source=packaging/tests/check-lib.sh
. "$(dirname "$0")/check-lib.sh"
# shellcheck source=packaging/tests/exe-version-lib.sh
. "$(dirname "$0")/exe-version-lib.sh"
# The table's rows first, as they were read, then what they must be.
check_rows() { check "$1" "$3" "$2"; }

# Every release carries this one; changing it would install a second
# product beside the first instead of upgrading it.
upgrade_code='{5B0D3C1E-7A43-4E2F-9C61-2D8E4B7F1A90}'
description=$(tr -d '\r' <"$install_cmd" | sed -n 's/^set "DESCRIPTION=\(.*\)"$/\1/p')
[ -n "$description" ] || { echo "no DESCRIPTION in $install_cmd" >&2; exit 2; }

# The rows of TABLE, sorted, without msiinfo's three header lines.
rows() {
  msiinfo export "$msi" "$1" >"$work/$1.txt" || { fail "no table $1"; return; }
  tail -n +4 "$work/$1.txt" | tr -d '\r' | LC_ALL=C sort
}

# The rows of TABLE whose first column is KEY.
row() { rows "$1" | awk -F'\t' -v key="$2" '$1 == key'; }

tab() { local IFS=$'\t'; echo "$*"; }

msiinfo suminfo "$msi" >"$work/suminfo.txt" || fail "msiinfo suminfo failed"
template=$(sed -n 's/^Template: //p' "$work/suminfo.txt")
check "summary Template" "x64;1033" "$template"

property() { row Property "$1" | cut -f2; }
check "ProductVersion" "$version" "$(property ProductVersion)"
check "UpgradeCode" "$upgrade_code" "$(property UpgradeCode)"
check "ALLUSERS (per machine)" 1 "$(property ALLUSERS)"
check "ARPNOREPAIR" 1 "$(property ARPNOREPAIR)"
check "ARPNOMODIFY" 1 "$(property ARPNOMODIFY)"
[[ $(property ProductCode) =~ ^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$ ]] ||
  fail "ProductCode [$(property ProductCode)] is not a GUID"

# Version and language are each file's own, read from its bytes here:
# Windows Installer replaces a versioned file by its version. The message
# file has a version of its own, which the same texts keep, so that an
# upgrade finds the installed copy as new as its own.
read -r exe_version exe_languages < <(exe_version_resource "$exe") || true
[ -n "${exe_version:-}" ] || fail "$exe has no version resource"
# The File rows' keys and components, then for each shipped file in the
# list's order: its name, size, version, language, attributes (512: in the
# cabinet) and sequence.
check "File keys" "$(tab QuelmoExe QuelmoService quelmo.exe)
$(tab QuelmoMessagesDll QuelmoMessages quelmo-messages.dll)" "$(rows File | cut -f1-3)"
want="" sequence=0
for file in "${files[@]}"; do
  sequence=$((sequence + 1))
  read -r file_version file_languages < <(exe_version_resource "${file#*=}") || true
  [ -n "${file_version:-}" ] || fail "${file#*=} has no version resource"
  want+="$(tab "${file%%=*}" "$(stat -c %s "${file#*=}")" "${file_version:-}" "${file_languages:-}" 512 "$sequence")"$'\n'
done
check "File" "${want%$'\n'}" "$(rows File | LC_ALL=C sort -t$'\t' -k8,8n | cut -f3-)"
# A hash is for unversioned files only; with one, Windows Installer would
# not go by the version.
check "MsiFileHash" "" "$(rows MsiFileHash)"
# Component: 256 is msidbComponentAttributes64bit.
component=$(row Component QuelmoService)
check_rows "Component (folder, attributes, key path)" "$(cut -f3,4,6 <<<"$component")" \
  "$(tab QuelmoFolder 256 QuelmoExe)"
# The message file's component keeps one GUID in every release: an upgrade
# then counts it as the same component, and costing leaves a file of the
# same version where it is.
# It is permanent (272 = 256 + 16): the upgrade's removal of the installed
# build leaves it, so that a file the Event Log may hold is not in the way.
check_rows "Component QuelmoMessages" "$(row Component QuelmoMessages | cut -f2-)" \
  "$(tab '{9E6C2A51-3D0B-4F7E-A18C-6B2F4D9E0C37}' QuelmoFolder 272 "" QuelmoMessagesDll)"
# The folder is private (no command line moves it): the guard's search and
# the message file's registration name it alone.
check_rows "Directory" "$(rows Directory)" "$(tab ProgramFiles64Folder TARGETDIR .)
$(tab QuelmoFolder ProgramFiles64Folder Quelmo)
$(tab System64Folder TARGETDIR .)
$(tab TARGETDIR "" SourceDir)" "$(rows Directory)"
check "Media (embedded cabinet)" "$(tab 1 "${#files[@]}" '#quelmo.cab')" "$(rows Media | cut -f1,2,4)"

# 16 own process, 2 automatic, 32769 normal error control (1) with the
# vital bit (0x8000): a service that cannot be installed fails the package.
check "ServiceInstall" "$(tab QuelmoService Quelmo Quelmo 16 2 32769 "" "" LocalSystem "" "" QuelmoService "$description")" \
  "$(rows ServiceInstall)"
# What a fleet expects beyond CreateService, at install and reinstall (5):
# failures include stops with an error (4 = the failure-actions flag), the
# only privilege is SeChangeNotifyPrivilege (6), and the service has an
# unrestricted SID of its own (5, 1). Wine ignores the table.
check "MsiServiceConfig" "$(tab QuelmoFailureFlag Quelmo 5 4 1 QuelmoService)
$(tab QuelmoPrivileges Quelmo 5 6 SeChangeNotifyPrivilege QuelmoService)
$(tab QuelmoSidType Quelmo 5 5 1 QuelmoService)" "$(rows MsiServiceConfig)"
# The recovery actions: sc.exe from the 64-bit system folder, deferred and
# as the system (3106 = 34 + 1024 + 2048), when the service is installed.
check_rows "CustomAction" "$(rows CustomAction)" \
  "$(tab QuelmoLastRemoval 51 QuelmoLastRemovalFolder '[QuelmoFolder]' "")
$(tab QuelmoRecovery 3106 System64Folder '"[System64Folder]sc.exe" failure Quelmo reset= 86400 actions= restart/60000/restart/60000' "")"
# The message file's component is permanent, so that an upgrade leaves it
# in place; the last removal takes it and the folder all the same: rows of
# the service's component, on its removal (2), in a folder only a removal
# that is no upgrade's names (QuelmoLastRemoval, 51: set a property).
check_rows "RemoveFile" "$(rows RemoveFile)" "$(tab QuelmoLastFolder QuelmoService "" QuelmoLastRemovalFolder 2)
$(tab QuelmoLastMessageFile QuelmoService "$(row File QuelmoMessagesDll | cut -f3)" QuelmoLastRemovalFolder 2)"
check_rows "MsiLogging (a log without a command line)" "$(property MsiLogging)" voicewarmup
# Restart Manager shuts nothing down for this package, not the Event Log's
# host holding a message file either.
check "MSIRESTARTMANAGERCONTROL" Disable "$(property MSIRESTARTMANAGERCONTROL)"
# 163 = start on install (1) + stop on install (2) and uninstall (32) +
# remove on uninstall (128); waiting for each.
check "ServiceControl" "$(tab QuelmoService Quelmo 163 "" 1 QuelmoService)" "$(rows ServiceControl)"

# Older versions and other builds of this version (VersionMax inclusive,
# 513 = 512 + 1 MigrateFeatures) are upgraded; a newer one only detected
# (2), which the launch condition turns into a refusal.
check "Upgrade" "$(tab "$upgrade_code" "" "$version" "" 513 "" WIX_UPGRADE_DETECTED)
$(tab "$upgrade_code" "$version" "" "" 2 "" WIX_DOWNGRADE_DETECTED)" "$(rows Upgrade)"

# The guard against a build that would leave no quelmo.exe: one of the same
# four fields as the installed exe, or older (Windows takes either for an
# upgrade of the same version, costing keeps the installed file and the
# removal of the installed product then takes it away). It looks for a
# quelmo.exe in the folder of at least this package's own version, of the
# same language (MinVersion is inclusive, languages are compared), and the
# version the installed package wrote beside it for the message. The
# product itself stays repairable and removable ("Installed OR"). AppSearch
# runs before the launch conditions in both sequences, and its properties
# reach the server side of a silent install (SecureCustomProperties).
check_rows "Signature" "$(rows Signature)" "$(tab QuelmoInstalledExe quelmo.exe "${exe_version:-}" "" "" "" "" "" "${exe_languages:-}")"
check_rows "DrLocator" "$(rows DrLocator)" "$(tab QuelmoInstalledExe "" "[ProgramFiles64Folder]Quelmo" 0)"
# 18: the raw value (2) from the 64-bit view (16).
check_rows "RegLocator" "$(rows RegLocator)" "$(tab QuelmoInstalledVersion 2 'SOFTWARE\Quelmo' Version 18)"
check_rows "AppSearch" "$(rows AppSearch)" "$(tab QUELMOINSTALLEDVERSION QuelmoInstalledVersion)
$(tab QUELMOSAMEORNEWER QuelmoInstalledExe)"
check_rows "Registry: the version for a later package" "$(row Registry QuelmoVersion)" \
  "$(tab QuelmoVersion 2 'SOFTWARE\Quelmo' Version "${exe_version:-}" QuelmoService)"
# The build's product code beside it, which install.cmd and uninstall.cmd
# name when they refuse on a PC the package manages.
check_rows "Registry: the product code for the scripts" "$(row Registry QuelmoProductCode)" \
  "$(tab QuelmoProductCode 2 'SOFTWARE\Quelmo' ProductCode '[ProductCode]' QuelmoService)"
check_rows "SecureCustomProperties" "$(property SecureCustomProperties | tr ';' '\n' | LC_ALL=C sort | tr '\n' ' ')" \
  "QUELMOINSTALLEDVERSION QUELMOSAMEORNEWER WIX_DOWNGRADE_DETECTED WIX_UPGRADE_DETECTED "
check_rows "LaunchCondition" "$(rows LaunchCondition)" \
  "$(tab "Installed OR NOT QUELMOSAMEORNEWER" "This package holds Quelmo ${exe_version:-}, but Quelmo [QUELMOINSTALLEDVERSION] is installed, the same or a newer build (its quelmo.exe: [QUELMOSAMEORNEWER]). Installing this package over it would leave this PC without Quelmo. To install ${exe_version:-}, uninstall Quelmo first, then install this package.")
$(tab "NOT WIX_DOWNGRADE_DETECTED" "A newer version of Quelmo is already installed. To go back to this version, uninstall the newer one first.")"
check_rows "InstallUISequence: the search before the launch conditions" \
  "$(rows InstallUISequence | LC_ALL=C sort -t$'\t' -k3,3n | cut -f1 | head -n 3)" "FindRelatedProducts
AppSearch
LaunchConditions" "$(rows InstallUISequence | LC_ALL=C sort -t$'\t' -k3,3n | cut -f1 | head -n 3)"

# The whole sequence, in order. RemoveExistingProducts comes right after
# InstallInitialize, before the first action that writes to the install
# script (ProcessComponents): the old version's removal is then part of the
# new install's transaction, which Windows rolls back as a whole.
sequence=$(rows InstallExecuteSequence | LC_ALL=C sort -t$'\t' -k3,3n)
check "RemoveExistingProducts between InstallInitialize and ProcessComponents" \
  "InstallInitialize
RemoveExistingProducts
ProcessComponents" \
  "$(cut -f1 <<<"$sequence" | grep -B1 -A1 -x RemoveExistingProducts)"
check "InstallExecuteSequence" "$(tab FindRelatedProducts "" 25)
$(tab AppSearch "" 50)
$(tab LaunchConditions "" 100)
$(tab ValidateProductID "" 700)
$(tab CostInitialize "" 800)
$(tab FileCost "" 900)
$(tab CostFinalize "" 1000)
$(tab QuelmoLastRemoval 'REMOVE~="ALL" AND NOT UPGRADINGPRODUCTCODE' 1010)
$(tab MigrateFeatureStates "" 1200)
$(tab InstallValidate "" 1400)
$(tab InstallInitialize "" 1500)
$(tab RemoveExistingProducts "" 1501)
$(tab ProcessComponents "" 1600)
$(tab UnpublishFeatures "" 1800)
$(tab StopServices VersionNT 1900)
$(tab DeleteServices VersionNT 2000)
$(tab RemoveRegistryValues "" 2600)
$(tab RemoveFiles "" 3500)
$(tab InstallFiles "" 4000)
$(tab WriteRegistryValues "" 5000)
$(tab InstallServices VersionNT 5800)
$(tab QuelmoRecovery '$QuelmoService=3' 5810)
$(tab MsiConfigureServices VersionNT 5850)
$(tab StartServices VersionNT 5900)
$(tab RegisterUser "" 6000)
$(tab RegisterProduct "" 6100)
$(tab PublishFeatures "" 6300)
$(tab PublishProduct "" 6400)
$(tab InstallFinalize "" 6600)" "$sequence"

mkdir "$work/x"
if msiextract -C "$work/x" "$msi" >"$work/extract.txt" 2>&1; then
  extracted=$(cd "$work/x" && find . -type f | LC_ALL=C sort)
  # msiextract names ProgramFiles64Folder "."; the Directory rows above
  # put it under Program Files.
  check "files in the package" "$(printf './Quelmo/%s\n' "${files[@]%%=*}" | LC_ALL=C sort)" "$extracted"
  for file in "${files[@]}"; do
    cmp -s "$work/x/Quelmo/${file%%=*}" "${file#*=}" || fail "the packed ${file%%=*} differs from ${file#*=}"
  done
else
  fail "msiextract failed: $(cat "$work/extract.txt")"
fi

[ "$FAILS" -eq 0 ] || exit 1
echo "ok: $(basename "$msi"), version $version, $(property ProductCode), quelmo.exe $exe_version ($exe_languages)"
