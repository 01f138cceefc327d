#!/usr/bin/env bash
# Builds the Windows Installer package from quelmo.wxs with wixl, fixes in
# msibuild what wixl cannot express, and signs it when given signing
# settings (see sign.sh).
#   build_msi.sh WXS INSTALL_CMD VERSION OUT NAME=PATH... [--sign SETTINGS]
# NAME=PATH are the shipped files (packaging/shipped-files.txt), each packed
# under NAME from PATH; the package's File rows must be exactly these. Their
# version resources give the File table's versions and languages, so each
# must have one; quelmo.exe's is the product's file version. The service's
# description is install.cmd's, so both ways of installing register the
# same service. OUT appears only when everything worked. $WINDRES is the
# mingw-w64 windres (by default x86_64-w64-mingw32-windres).
set -euo pipefail

usage() { echo "usage: build_msi.sh WXS INSTALL_CMD VERSION OUT NAME=PATH... [--sign SETTINGS]" >&2; exit 2; }
[ $# -ge 5 ] || usage
wxs=$(realpath "$1") install_cmd=$2 version=$3 out=$4
shift 4
declare -A path_of=()
names=()
signing=""
while [ $# -gt 0 ]; do
  case "$1" in
    --sign) [ $# -ge 2 ] || usage; signing=$2; shift 2 ;;
    *=*) names+=("${1%%=*}"); path_of[${1%%=*}]=${1#*=}; shift ;;
    *) usage ;;
  esac
done
[ -n "${path_of[quelmo.exe]:-}" ] || usage
here=$(cd "$(dirname "$0")" && pwd)
windres=${WINDRES:-x86_64-w64-mingw32-windres}

die() { echo "build_msi: $*" >&2; exit 1; }

rm -f "$out"
# Windows Installer reads major.minor.build[.revision], at most 255.255.65535,
# and compares only the first three; wixl checks none of it.
[[ $version =~ ^([0-9]+)\.([0-9]+)\.([0-9]+)(\.[0-9]+)?$ ]] &&
  [ "${BASH_REMATCH[1]}" -le 255 ] && [ "${BASH_REMATCH[2]}" -le 255 ] && [ "${BASH_REMATCH[3]}" -le 65535 ] ||
  die "version \"$version\" is not major.minor.build[.revision] within 255.255.65535"
description=$(tr -d '\r' <"$install_cmd" | sed -n 's/^set "DESCRIPTION=\(.*\)"$/\1/p')
[ -n "$description" ] || die "no DESCRIPTION in $install_cmd"
# The event source's message file, as install.cmd names it beside the exe:
# one definition for both installers.
message_file=$(tr -d '\r' <"$install_cmd" | sed -n 's/^set "MESSAGE_FILE=\(.*\)"$/\1/p')
[ -n "$message_file" ] || die "no MESSAGE_FILE in $install_cmd"
[ -n "${path_of[$message_file]:-}" ] || die "install.cmd's message file $message_file is not a shipped file"

stage=$(mktemp -d "$(dirname "$out")/.msi-stage.XXXXXX")
trap 'rm -rf "$stage"' EXIT

# A file's own version and languages, as windres reads them back from it:
# "FILEVERSION 1, 0, 0, 4" and "VALUE "Translation", 0x409, 1200, ...".
# Windows Installer decides on replacing a versioned file by this version;
# wixl leaves it empty, which makes the file unversioned. Sets VERSION_OF
# and LANGUAGES_OF.
read_version() {  # FILE
  "$windres" -J coff -O rc -i "$1" -o "$stage/resources.rc" 2>"$stage/windres.txt" ||
    die "cannot read the resources of $1: $(cat "$stage/windres.txt")"
  VERSION_OF=$(sed -n 's/^ *FILEVERSION \([0-9]*\), *\([0-9]*\), *\([0-9]*\), *\([0-9]*\) *$/\1.\2.\3.\4/p' \
    "$stage/resources.rc")
  [[ $VERSION_OF =~ ^[0-9]+\.[0-9]+\.[0-9]+\.[0-9]+$ ]] || die "$1 has no version resource"
  # Every other number after "Translation" is a language; the ones between
  # are code pages.
  local translation numbers i
  translation=$(sed -n 's/^ *VALUE "Translation", *//p' "$stage/resources.rc" | tr -d ' ')
  IFS=, read -r -a numbers <<<"$translation"
  LANGUAGES_OF=""
  for ((i = 0; i < ${#numbers[@]}; i += 2)); do
    [[ ${numbers[i]} =~ ^(0x[0-9a-fA-F]+|[0-9]+)$ ]] || die "cannot read the translation [$translation] of $1"
    LANGUAGES_OF+="${LANGUAGES_OF:+,}$((numbers[i]))"
  done
  [ -n "$LANGUAGES_OF" ] || die "$1 has no translation in its version resource"
}
declare -A version_of=() languages_of=()
for name in "${names[@]}"; do
  read_version "${path_of[$name]}"
  version_of[$name]=$VERSION_OF languages_of[$name]=$LANGUAGES_OF
  cp "${path_of[$name]}" "$stage/$name"
done
file_version=${version_of[quelmo.exe]} file_languages=${languages_of[quelmo.exe]}
# The commit built, for the summary's Comments (msiinfo suminfo; Properties
# > Details on Windows), as tools/release.sh lists it: the full hash and
# git describe --dirty. A build folder remakes the package when its inputs
# change, not on every commit; the release command always builds afresh.
if commit=$(git -C "$here" rev-parse HEAD 2>/dev/null) &&
  describe=$(git -C "$here" describe --always --dirty 2>/dev/null); then
  source="Built from commit $commit ($describe)"
else
  source="Built outside a git checkout"
fi
# wixl looks for a relative Source in its current folder.
(cd "$stage" && wixl -a x64 -D Version="$version" -D FileVersion="$file_version" -D Description="$description" \
  -D Source="$source" \
  -o package.msi "$wxs") ||
  die "wixl failed"

# The File rows wixl wrote must be the shipped files, one each: a file the
# list names and quelmo.wxs does not, or the other way round, is a fault.
# FileName is "SHORT|long" or just the name. Sets file_key[NAME].
declare -A file_key=() file_name_of=()
while IFS=$'\t' read -r key field; do
  name=${field#*|}
  [ -n "${path_of[$name]:-}" ] || die "quelmo.wxs packs $name, which is not a shipped file"
  file_key[$name]=$key file_name_of[$name]=$field
done < <(msiinfo export "$stage/package.msi" File | tr -d '\r' | tail -n +4 | cut -f1,3)
for name in "${names[@]}"; do
  [ -n "${file_key[$name]:-}" ] || die "quelmo.wxs does not pack $name, a shipped file"
done

# wixl stores Type="expandable" as a plain string and ends each key with a
# backslash. The event source's message file must be REG_EXPAND_SZ (the "#%"
# prefix) and is the installed path of install.cmd's MESSAGE_FILE ([#key]);
# its key is given as quelmo.wxs names it.
source_key='SYSTEM\CurrentControlSet\Services\EventLog\Application\Quelmo'
msibuild "$stage/package.msi" -q "UPDATE Registry SET \`Key\`='$source_key' WHERE Component_='QuelmoEventSource'" &&
  msibuild "$stage/package.msi" -q "UPDATE Registry SET \`Key\`='SOFTWARE\\Quelmo' WHERE Component_='QuelmoService'" &&
  msibuild "$stage/package.msi" -q "UPDATE Registry SET Value='#%[#${file_key[$message_file]}]' WHERE Registry='QuelmoEventMessageFile'" ||
  die "msibuild could not fix the event source's registry rows"

upgrade_code=$(msiinfo export "$stage/package.msi" Property | tr -d '\r' |
  awk -F'\t' '$1 == "UpgradeCode" { print $2 }')
[ -n "$upgrade_code" ] || die "wixl wrote no UpgradeCode"
# - The version and languages above, and no hash: Windows Installer keeps
#   a hash only for unversioned files.
# - RemoveExistingProducts right after InstallInitialize (wixl ignores
#   MajorUpgrade's Schedule and puts it before), so that the old version's
#   removal is part of the new install's transaction: a new version whose
#   service cannot start leaves the old one installed.
# - The message file's component is permanent (272 = 64-bit 256 +
#   msidbComponentAttributesPermanent 16): removing the installed build,
#   which the upgrade does first, leaves quelmo-messages.dll in place, and
#   the new build, whose copy has the same version, does not replace it
#   (a file of the same version is not copied). The Event Log service may
#   hold it mapped; a build with new texts raises its version and replaces
#   it, which is then the one case that may need a restart (3010).
#   The last removal takes it all the same (see below).
# - Older versions and the same version are upgraded: Windows Installer
#   compares product versions on three fields, so a later build of one
#   release (its fourth field raised, another ProductCode: every build gets
#   one) is an upgrade of the same version, and replaces the installed
#   build instead of going beside it. Attributes is part of the
#   Upgrade table's key, so the row is written anew: 513 =
#   msidbUpgradeAttributesMigrateFeatures (1) + VersionMaxInclusive (512).
file_fixes=()
for name in "${names[@]}"; do
  file_fixes+=(-q "UPDATE File SET Version='${version_of[$name]}', Language='${languages_of[$name]}' WHERE File='${file_key[$name]}'"
    -q "DELETE FROM MsiFileHash WHERE File_='${file_key[$name]}'")
done
msibuild "$stage/package.msi" "${file_fixes[@]}" \
  -q "UPDATE InstallExecuteSequence SET Sequence=1501 WHERE Action='RemoveExistingProducts'" \
  -q "UPDATE Component SET Attributes=272 WHERE Component='QuelmoMessages'" \
  -q "DELETE FROM Upgrade WHERE ActionProperty='WIX_UPGRADE_DETECTED'" \
  -q "INSERT INTO Upgrade (UpgradeCode, VersionMin, VersionMax, Language, Attributes, Remove, ActionProperty)
      VALUES ('$upgrade_code', '', '$version', '', 513, '', 'WIX_UPGRADE_DETECTED')" ||
  die "msibuild could not amend the package"

# The guard against a build that would leave no quelmo.exe. Windows
# Installer compares product versions on their first three fields, files on
# all four, and decides while costing, before RemoveExistingProducts runs,
# that an installed file of the same or a higher version is not copied
# (https://learn.microsoft.com/en-us/windows/win32/msi/replacing-existing-files,
# https://learn.microsoft.com/en-us/windows/win32/msi/both-files-have-a-version):
# the removal of the installed product then takes it away, leaving no exe
# and no service, with exit code 0. That is the case for an older build of
# the same version and for another build with all four fields equal. So
# the package looks for a quelmo.exe in its folder of its own version or
# higher (the Signature's MinVersion is inclusive; languages must match),
# and a launch condition refuses to go on. Every shipped build therefore
# has a version of its own. The installed version comes from the value
# every package writes beside it. "Installed OR": the installed product
# itself can always be repaired and removed.
guard_message="This package holds Quelmo $file_version, but Quelmo [QUELMOINSTALLEDVERSION] is installed, the same or a newer build (its quelmo.exe: [QUELMOSAMEORNEWER]). Installing this package over it would leave this PC without Quelmo. To install $file_version, uninstall Quelmo first, then install this package."
guard_properties="QUELMOSAMEORNEWER;QUELMOINSTALLEDVERSION"
# The search runs before CostFinalize resolves the package's own folder,
# so it names the folder as quelmo.wxs does, below ProgramFiles64Folder.
folder_name=$(msiinfo export "$stage/package.msi" Directory | tr -d '\r' |
  awk -F'\t' '$1 == "QuelmoFolder" && $2 == "ProgramFiles64Folder" { print $3 }')
folder_name=${folder_name#*|}
[ -n "$folder_name" ] || die "quelmo.wxs has no folder QuelmoFolder in ProgramFiles64Folder"
secure=$(msiinfo export "$stage/package.msi" Property | tr -d '\r' |
  awk -F'\t' '$1 == "SecureCustomProperties" { print $2 }')
# 18 = a registry value read as it is (2), from the 64-bit view (16).
msibuild "$stage/package.msi" \
  -q "CREATE TABLE \`DrLocator\` (\`Signature_\` CHAR(72) NOT NULL, \`Parent\` CHAR(72), \`Path\` CHAR(255), \`Depth\` SHORT PRIMARY KEY \`Signature_\`, \`Parent\`, \`Path\`)" \
  -q "INSERT INTO Signature (Signature, FileName, MinVersion, Languages)
      VALUES ('QuelmoInstalledExe', 'quelmo.exe', '$file_version', '$file_languages')" \
  -q "INSERT INTO DrLocator (Signature_, Parent, Path, Depth) VALUES ('QuelmoInstalledExe', '', '[ProgramFiles64Folder]$folder_name', 0)" \
  -q "INSERT INTO RegLocator (Signature_, Root, \`Key\`, Name, Type)
      VALUES ('QuelmoInstalledVersion', 2, 'SOFTWARE\\Quelmo', 'Version', 18)" \
  -q "INSERT INTO AppSearch (Property, Signature_) VALUES ('QUELMOSAMEORNEWER', 'QuelmoInstalledExe')" \
  -q "INSERT INTO AppSearch (Property, Signature_) VALUES ('QUELMOINSTALLEDVERSION', 'QuelmoInstalledVersion')" \
  -q "INSERT INTO InstallUISequence (Action, Sequence) VALUES ('AppSearch', 50)" \
  -q "INSERT INTO InstallExecuteSequence (Action, Sequence) VALUES ('AppSearch', 50)" \
  -q "UPDATE Property SET Value='${secure:+$secure;}$guard_properties' WHERE Property='SecureCustomProperties'" \
  -q "INSERT INTO LaunchCondition (Condition, Description) VALUES ('Installed OR NOT QUELMOSAMEORNEWER', '$guard_message')" ||
  die "msibuild could not add the guard against the same or an older build"

# The message file goes with the last product, and the folder with it: a
# removal that is not an upgrade's (Windows sets UPGRADINGPRODUCTCODE only
# in the removal RemoveExistingProducts runs,
# https://learn.microsoft.com/en-us/windows/win32/msi/upgradingproductcode)
# sets QuelmoLastRemovalFolder to the folder, and RemoveFile rows of the
# service's component, which every removal takes, delete the file and the
# then empty folder there. In an upgrade the property stays unset and the
# rows do nothing. If the Event Log holds the file, Windows Installer
# deletes it at the next restart and the removal ends with 3010
# (https://learn.microsoft.com/en-us/windows/win32/msi/system-reboots).
# wixl writes the RemoveFile table, empty. 51: set a property; right after
# CostFinalize, when the folder's path is
# known, and before RemoveFiles reads it.
msibuild "$stage/package.msi" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('QuelmoLastRemoval', 51, 'QuelmoLastRemovalFolder', '[QuelmoFolder]')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('QuelmoLastRemoval', 'REMOVE~=\"ALL\" AND NOT UPGRADINGPRODUCTCODE', 1010)" \
  -q "INSERT INTO RemoveFile (FileKey, Component_, FileName, DirProperty, InstallMode) VALUES ('QuelmoLastMessageFile', 'QuelmoService', '${file_name_of[$message_file]}', 'QuelmoLastRemovalFolder', 2)" \
  -q "INSERT INTO RemoveFile (FileKey, Component_, DirProperty, InstallMode) VALUES ('QuelmoLastFolder', 'QuelmoService', 'QuelmoLastRemovalFolder', 2)" ||
  die "msibuild could not add the message file's last removal"

# The service as a fleet expects it; wixl writes none of this.
# - ErrorControl 32769: normal (1) plus msidbServiceInstallErrorControlVital
#   (0x8000), so that a service that cannot be installed fails the package
#   (wixl drops Vital="yes").
# - MsiServiceConfig (Windows Installer 5.0, run by MsiConfigureServices
#   between InstallServices and StartServices), at install and reinstall
#   (1 + 4): the failure-actions flag (4), so that a stop with an error
#   counts as a failure too; the required privileges (6), only
#   SeChangeNotifyPrivilege; an unrestricted service SID (5, value 1), so
#   that rights can be granted to NT SERVICE\Quelmo alone.
# - The recovery actions by sc.exe, as the MsiConfigureServices action's
#   documentation says to do instead of its MsiServiceConfigFailureActions
#   table: a deferred custom action as the system (34 exe in a folder +
#   1024 deferred + 2048 no impersonation), after InstallServices, when the
#   service's component is installed. Restart after a minute, twice;
#   the count starts again after a day.
# - MsiLogging: a verbose log (in the system's TEMP folder) for installs
#   that have no command line, such as a Group Policy assignment.
# - MSIRESTARTMANAGERCONTROL=Disable: Restart Manager never shuts down
#   another program or service holding a file (the Event Log's host, for
#   a message file); a file still in use is replaced at the next restart
#   (3010), which /norestart keeps from happening by itself.
msibuild "$stage/package.msi" \
  -q "UPDATE ServiceInstall SET ErrorControl=32769 WHERE ServiceInstall='QuelmoService'" \
  -q "CREATE TABLE \`MsiServiceConfig\` (\`MsiServiceConfig\` CHAR(72) NOT NULL, \`Name\` CHAR(255) NOT NULL, \`Event\` SHORT NOT NULL, \`ConfigType\` LONG NOT NULL, \`Argument\` CHAR(0), \`Component_\` CHAR(72) NOT NULL PRIMARY KEY \`MsiServiceConfig\`)" \
  -q "INSERT INTO MsiServiceConfig (MsiServiceConfig, Name, Event, ConfigType, Argument, Component_) VALUES ('QuelmoFailureFlag', 'Quelmo', 5, 4, '1', 'QuelmoService')" \
  -q "INSERT INTO MsiServiceConfig (MsiServiceConfig, Name, Event, ConfigType, Argument, Component_) VALUES ('QuelmoPrivileges', 'Quelmo', 5, 6, 'SeChangeNotifyPrivilege', 'QuelmoService')" \
  -q "INSERT INTO MsiServiceConfig (MsiServiceConfig, Name, Event, ConfigType, Argument, Component_) VALUES ('QuelmoSidType', 'Quelmo', 5, 5, '1', 'QuelmoService')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('MsiConfigureServices', 'VersionNT', 5850)" \
  -q "INSERT INTO Directory (Directory, Directory_Parent, DefaultDir) VALUES ('System64Folder', 'TARGETDIR', '.')" \
  -q "INSERT INTO CustomAction (Action, Type, Source, Target) VALUES ('QuelmoRecovery', 3106, 'System64Folder', '\"[System64Folder]sc.exe\" failure Quelmo reset= 86400 actions= restart/60000/restart/60000')" \
  -q "INSERT INTO InstallExecuteSequence (Action, Condition, Sequence) VALUES ('QuelmoRecovery', '\$QuelmoService=3', 5810)" \
  -q "INSERT INTO Property (Property, Value) VALUES ('MsiLogging', 'voicewarmup')" \
  -q "INSERT INTO Property (Property, Value) VALUES ('MSIRESTARTMANAGERCONTROL', 'Disable')" ||
  die "msibuild could not add the service's configuration"

if [ -n "$signing" ]; then
  "$here/sign.sh" "$stage/package.msi" "$out" "$signing"
else
  mv "$stage/package.msi" "$out"
fi
