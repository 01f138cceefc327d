#!/usr/bin/env bash
# The event source "Quelmo" in the Application log: both ways of installing
# register it, both ways of uninstalling remove it, and nothing else of the
# event log is touched.
#   event_source_test.sh tables MSI...
#     The packages' Registry rows and the component holding them, read with
#     msiinfo, without Wine.
#   event_source_test.sh wine MSI UPGRADE_MSI PACKAGING_DIR QUELMO_EXE MESSAGES_DLL
#     In a throwaway prefix: the source's key as Wine's reg reads it after
#     msiexec /i, an upgrade and msiexec /x, then after install.cmd and
#     uninstall.cmd, each run the way an administrator would, again and
#     over what an earlier run left; and the event each start of the
#     installed service reports, as Wine's trace of ReportEventA shows it.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

usage() {
  echo "usage: $0 tables MSI... | wine MSI UPGRADE_MSI PACKAGING_DIR QUELMO_EXE MESSAGES_DLL" >&2
  exit 2
}
[ $# -ge 2 ] || usage
ROOT=$(cd "$(dirname "$0")/../.." && pwd)

SOURCE_KEY='SYSTEM\CurrentControlSet\Services\EventLog\Application\Quelmo'
# What Windows Installer resolves [#QuelmoMessagesDll] to: the installed file.
MSI_EXE='C:\Program Files\Quelmo\quelmo-messages.dll'

tab() { local IFS=$'\t'; echo "$*"; }

# --- The package's rows ----------------------------------------------------------

# The rows of TABLE in the package $msi, sorted, without msiinfo's three
# header lines.
rows() {  # TABLE
  msiinfo export "$msi" "$1" >"$work/$1.txt" || { fail "$(basename "$msi"): no table $1"; return; }
  tail -n +4 "$work/$1.txt" | tr -d '\r' | LC_ALL=C sort
}

check_tables() {
  # shellcheck source=packaging/tests/check-lib.sh
  . "$(dirname "$0")/check-lib.sh"
  local rows want guid first_guid="" message_file
  message_file=$(tr -d '\r' <"$ROOT/packaging/install.cmd" | sed -n 's/^set "MESSAGE_FILE=\(.*\)"$/\1/p')
  [ -n "$message_file" ] || fail "no MESSAGE_FILE in install.cmd"
  for msi in "$@"; do
    # Root 2 is HKEY_LOCAL_MACHINE; "#%" makes the string REG_EXPAND_SZ and
    # "#7" the integer 7 (REG_DWORD); a plain string would be REG_SZ.
    want="$(tab QuelmoEventMessageFile 2 "$SOURCE_KEY" EventMessageFile '#%[#QuelmoMessagesDll]' QuelmoEventSource)
$(tab QuelmoTypesSupported 2 "$SOURCE_KEY" TypesSupported '#7' QuelmoEventSource)"
    rows=$(rows Registry | awk -F'\t' '$6 == "QuelmoEventSource"')
    check "$(basename "$msi"): Registry" "$want" "$rows"
    # [#QuelmoMessagesDll] must name the file row of the message file, not
    # quelmo.exe's.
    rows=$(rows File | cut -f1,3)
    [ "$rows" = "$(tab QuelmoExe quelmo.exe)"$'\n'"$(tab QuelmoMessagesDll quelmo-messages.dll)" ] ||
      fail "$(basename "$msi"): File keys and names [$rows]"
    # The one definition both installers take the message file from:
    # install.cmd's MESSAGE_FILE must be the file the package's value names.
    rows=$(rows File | awk -F'\t' -v key="$(sed -n 's/^#%\[#\(.*\)\]$/\1/p' <<<"$(rows Registry |
      awk -F'\t' '$1 == "QuelmoEventMessageFile" { print $5 }')")" '$1 == key { sub(/.*\|/, "", $3); print $3 }')
    [ "$rows" = "$message_file" ] ||
      fail "$(basename "$msi"): EventMessageFile names the file [$rows], install.cmd's MESSAGE_FILE is $message_file"
    # 260: a 64-bit component (256) whose key path is a registry value (4),
    # the message file's.
    rows=$(rows Component | awk -F'\t' '$1 == "QuelmoEventSource"')
    want=$(tab QuelmoFolder 260 "" QuelmoEventMessageFile)
    check "$(basename "$msi"): Component QuelmoEventSource" "$want" "$(cut -f3- <<<"$rows")"
    # One GUID in every package: an upgrade then keeps the source whichever
    # product Windows Installer removes first.
    guid=$(cut -f2 <<<"$rows")
    [[ $guid =~ ^\{[0-9A-F]{8}(-[0-9A-F]{4}){3}-[0-9A-F]{12}\}$ ]] || fail "$(basename "$msi"): component GUID [$guid]"
    [ -n "$first_guid" ] || first_guid=$guid
    [ "$guid" = "$first_guid" ] || fail "$(basename "$msi"): component GUID $guid, the first package's is $first_guid"
    rows=$(rows FeatureComponents)
    grep -qxF "$(tab Service QuelmoEventSource)" <<<"$rows" || fail "$(basename "$msi"): no feature installs the event source"
    rows=$(rows InstallExecuteSequence | cut -f1)
    for action in WriteRegistryValues RemoveRegistryValues; do
      grep -qx "$action" <<<"$rows" || fail "$(basename "$msi"): InstallExecuteSequence lacks $action"
    done
  done
  [ "$FAILS" -eq 0 ] || exit 1
  echo "ok: the event source's rows in $# package(s)"
}

if [ "$1" = tables ]; then
  shift
  check_tables "$@"
  exit 0
fi
[ "$1" = wine ] && [ $# -eq 6 ] || usage

# --- Under Wine --------------------------------------------------------------------

MSI=$(realpath "$2") UPGRADE_MSI=$(realpath "$3") SCRIPTS=$(realpath "$4") QUELMO_EXE=$(realpath "$5") MESSAGES_DLL=$(realpath "$6")
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
make_throwaway quelmo-event-source

APPLICATION_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application'

cleanup() {
  local rc=$?
  begin_throwaway_cleanup
  end_throwaway "$rc" event_source_test
}
on_exit cleanup

# The source's key as reg query shows it: exactly the two values, with
# their types, and no subkey; or no key at all. The Application log's own
# key stays in every case.
expect_source() {  # WHAT EXE_PATH|absent
  local rc=0
  wine_to "$WORK/source.raw" reg query "HKLM\\$SOURCE_KEY" || rc=$?
  tr -d '\r' <"$WORK/source.raw" >"$WORK/source.txt"
  if [ "$2" = absent ]; then
    printf '%s\n' "reg: Unable to find the specified registry key" >"$WORK/want.txt"
  else
    printf '\n%s\n    %s    %s    %s\n    %s    %s    %s\n\n' "HKEY_LOCAL_MACHINE\\$SOURCE_KEY" \
      EventMessageFile REG_EXPAND_SZ "$2" TypesSupported REG_DWORD 0x7 >"$WORK/want.txt"
  fi
  if ! diff -u "$WORK/want.txt" "$WORK/source.txt" >"$WORK/diff.txt"; then
    fail "$1: the source's key (- expected, + got):"
    cat "$WORK/diff.txt" >&2
  fi
  [ "$rc" -eq "$([ "$2" = absent ] && echo 1 || echo 0)" ] || fail "$1: reg query exited with $rc"
  rc=0
  wine_to "$WORK/application.txt" reg query "$APPLICATION_KEY" /v MaxSize || rc=$?
  [ "$rc" -eq 0 ] || fail "$1: the Application log's key lost its value: $(tr -d '\r' <"$WORK/application.txt")"
}

# Wine stores no events, but traces each ReportEventA call (type, category,
# ID, string count) and its strings; services.exe and every service it
# starts write that trace to the first program's stderr, which
# tools/wine-run.sh keeps in EVENT_TRACE.
EVENT_TRACE=""
# The prefix has no ControlSet001 class keys: each start cannot open the
# class root and reports 104 (error) once: the root, error 2 with Wine's
# text for it, what failed, and the version. The trace doubles each
# backslash of a string.
searched='HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class'
START_EVENT="event type=0x0001 category=0x0000 id=0xc0000068 strings=0x0005
  err L\"${searched//\\/\\\\}\"
  err L\"2\"
  err L\"File not found.\"
  err L\"opening ${searched//\\/\\\\}\"
  err L\"$(source_version "$ROOT")\""

# The events in the trace so far, one line per call and one per string.
traced_events() {
  awk '
    /:fixme:advapi:ReportEventA \(/ {
      s = $0; sub(/^.*ReportEventA \(/, "", s); sub(/\).*$/, "", s); split(s, f, ",")
      print "event type=" f[2] " category=" f[3] " id=" f[4] " strings=" f[6]; next
    }
    /:(trace|warn|err):eventlog:ReportEventW L"/ {
      s = $0; sub(/^[0-9a-f]+:/, "", s); level = s; sub(/:.*$/, "", level); sub(/^[^ ]* /, "", s)
      print "  " level " " s
    }' "$EVENT_TRACE"
}

# Waits (bounded, about 10 s) until the trace holds as many lines as COUNT
# starts give, then checks that it holds exactly COUNT start events.
expect_events() {  # WHAT COUNT
  local want="" i
  for ((i = 0; i < $2; i++)); do want+="$START_EVENT"$'\n'; done
  for _ in $(seq 200); do
    [ "$(traced_events | wc -l)" -lt "$(printf '%s' "$want" | wc -l)" ] || break
    sleep 0.05
  done
  traced_events >"$WORK/events.txt"
  if ! diff -u <(printf '%s' "$want") "$WORK/events.txt" >"$WORK/diff.txt"; then
    fail "$1: the service's events, $2 start(s) so far (- expected, + got):"
    cat "$WORK/diff.txt" >&2
  fi
}

# msiexec, silent, with a verbose log, through cmd, which sees its whole
# exit code (the shell only the low 8 bits). EVENTS: the starts so far.
msi_step() {  # WHAT WANT_RC WANT_SOURCE EVENTS ARGS...
  local what=$1 want_rc=$2 want_source=$3 events=$4
  shift 4
  step "MSI: $what"
  printf '@start /wait msiexec %s /qn /l*v C:\\msi.log\r\n@echo exit=%%ERRORLEVEL%%\r\n' "$*" \
    >"$WINEPREFIX/drive_c/msi.cmd"
  wine_to "$WORK/msi.txt" cmd /c 'C:\msi.cmd' || true
  local rc
  rc=$(tr -d '\r' <"$WORK/msi.txt" | sed -n 's/^exit=//p')
  [ "$rc" = "$want_rc" ] || fail "msiexec $* exited with ${rc:-(none)}, want $want_rc"
  expect_source "after msiexec $*" "$want_source"
  expect_events "after msiexec $*" "$events"
}

# Runs install.cmd or uninstall.cmd through cmd in FOLDER, the way an
# administrator does, and checks its exit code, a phrase of its output, the
# source's key and the events (EVENTS starts so far) afterwards.
script_step() {  # WHAT FOLDER WANT_RC PHRASE WANT_SOURCE EVENTS COMMAND...
  local what=$1 folder=$2 want_rc=$3 phrase=$4 want_source=$5 events=$6
  shift 6
  step "scripts: $what"
  local rc=0
  # A quoted script path as cmd's first word would lose its quotes, hence
  # the change of directory. The scripts' messages go to stdout and
  # stderr; both are kept.
  (cd "$folder" && bounded 60 wine cmd /c "$@" </dev/null >"$WORK/out.raw" 2>&1) || rc=$?
  tr -d '\r' <"$WORK/out.raw" >"$WORK/out.txt"
  [ "$rc" -eq "$want_rc" ] || fail "$* exited with $rc, want $want_rc; output:"$'\n'"$(cat "$WORK/out.txt")"
  grep -qiF -- "$phrase" "$WORK/out.txt" || fail "$*: the output lacks \"$phrase\":"$'\n'"$(cat "$WORK/out.txt")"
  expect_source "after $*" "$want_source"
  expect_events "after $*" "$events"
}

# Writes the source's key by hand, as an older or foreign install may have
# left it.
plant_source() {  # EVENT_MESSAGE_FILE_TYPE DATA TYPES_SUPPORTED_TYPE DATA
  wine_to "$WORK/plant.txt" reg add "HKLM\\$SOURCE_KEY" /v EventMessageFile /t "$1" /d "$2" /f &&
    wine_to "$WORK/plant.txt" reg add "HKLM\\$SOURCE_KEY" /v TypesSupported /t "$3" /d "$4" /f ||
    die "could not write the source's key by hand: $(tr -d '\r' <"$WORK/plant.txt")"
}

echo "Making a throwaway Wine prefix in $WINEPREFIX ..."
bounded 180 "$ROOT/tools/wine-run.sh" --up || die "the prefix could not be made"
# Its new server's first program traced the event log into this file.
EVENT_TRACE=$WINEPREFIX/services-trace.txt
[ -f "$EVENT_TRACE" ] || die "wine-run.sh --up left no $EVENT_TRACE"

step "a fresh prefix"
# Windows's Application key holds the log's settings; Wine's is empty, and
# its msiexec removes a key left empty by an uninstall, parents included.
# One of those settings makes it Windows's shape, and lets the checks see
# the log's key left alone.
wine_to "$WORK/plant.txt" reg add "$APPLICATION_KEY" /v MaxSize /t REG_DWORD /d 20971520 /f ||
  die "could not give the Application key a value: $(tr -d '\r' <"$WORK/plant.txt")"
expect_source "before any install" absent

# --- Windows Installer -----------------------------------------------------------
mkdir "$WINEPREFIX/drive_c/packages"
cp "$MSI" "$WINEPREFIX/drive_c/packages/quelmo.msi"
cp "$UPGRADE_MSI" "$WINEPREFIX/drive_c/packages/quelmo-upgrade.msi"
#        what         exit code  the source afterwards  starts  msiexec's arguments
msi_step "install"    0          "$MSI_EXE"             1       /i 'C:\packages\quelmo.msi'
msi_step "upgrade"    0          "$MSI_EXE"             2       /i 'C:\packages\quelmo-upgrade.msi'
msi_step "uninstall"  0          absent                 2       /x 'C:\packages\quelmo-upgrade.msi'

# --- install.cmd and uninstall.cmd -----------------------------------------------
# Folders with spaces, parentheses and an ampersand, as install.cmd must
# store them whole.
base="$WINEPREFIX/drive_c/Quelmo event source (x86)"
base_win='C:\Quelmo event source (x86)'
for folder in "first copy" "second & copy (new)"; do
  mkdir -p "$base/$folder"
  cp "$SCRIPTS/install.cmd" "$SCRIPTS/uninstall.cmd" "$base/$folder/"
  cp "$QUELMO_EXE" "$base/$folder/quelmo.exe"
  cp "$MESSAGES_DLL" "$base/$folder/quelmo-messages.dll"
done
first="$base/first copy"
# install.cmd registers the message file beside the exe it is given.
first_exe="$base_win\\first copy\\quelmo-messages.dll"
second_exe="$base_win\\second & copy (new)\\quelmo-messages.dll"
# With SystemRoot elsewhere neither administrator probe is found, which the
# scripts must take for "not an administrator".
printf '@echo off\r\nset "SystemRoot=%%CD%%\\no system here"\r\n%%*\r\n' >"$first/as_user.cmd"

# An older registration with the wrong types and path: install.cmd replaces it.
plant_source REG_SZ 'C:\Old place\quelmo.exe' REG_SZ 7
# The MSI's two starts are in the trace; install.cmd /start adds one.
#           what                                       folder    exit  phrase                  the source afterwards  starts  command
script_step "install over an older registration"       "$first"  0     "is installed"          "$first_exe"           2       install.cmd
script_step "install again, another path, /start"      "$first"  0     "installed and running" "$second_exe"          3       install.cmd /start "..\\second & copy (new)\\quelmo.exe"
script_step "uninstall, not as administrator"          "$first"  5     "administrator"         "$second_exe"          3       as_user.cmd uninstall.cmd
script_step "uninstall"                                "$first"  0     "removed"               absent                 3       uninstall.cmd
script_step "uninstall again"                          "$first"  0     "not installed"         absent                 3       uninstall.cmd
# A source whose service was deleted some other way.
plant_source REG_EXPAND_SZ "$first_exe" REG_DWORD 7
script_step "uninstall of a source without a service"  "$first"  0     "not installed"         absent                 3       uninstall.cmd

finish_checks
