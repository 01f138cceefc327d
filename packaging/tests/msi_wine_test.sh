#!/usr/bin/env bash
# The Windows Installer package under Wine's msiexec and service control
# manager, in a throwaway prefix, the way a deployment tool drives it
# (silent, with a verbose log): install, a build with all four version
# fields equal refused, install.cmd and uninstall.cmd refused, a reboot,
# the same package again and with another package code, the next build of
# the version, removal with another build's file refused, an upgrade, a
# refused downgrade, uninstalls (also of a stopped service) that leave no
# folder, the old build's removal as an upgrade runs it on Windows, an
# upgrade whose service cannot start, a package whose program is no
# service, the MSI over a service that
# install.cmd registered, and an older build refused over a newer one
# installed as if to another folder. Each step is checked in the
# registry, the file system, the service control manager and the service's
# own log and values. Where Wine does what Windows does not, the step
# checks what Wine does and says what Windows does.
#   msi_wine_test.sh MSI EXE REBUILD_MSI REBUILD_EXE UPGRADE_MSI UPGRADE_EXE
#                    FAILING_UPGRADE_MSI NOT_A_SERVICE_MSI QUELMO_CTL_EXE
#                    NEXT_BUILD_MSI NEXT_BUILD_EXE SAME_VERSION_MSI SAME_VERSION_EXE
# EXE, REBUILD_EXE, UPGRADE_EXE, NEXT_BUILD_EXE and SAME_VERSION_EXE are
# the quelmo.exe each package holds. REBUILD_* and NEXT_BUILD_* are the
# next build of MSI's version, one higher in the fourth field of both the
# package and the exe; SAME_VERSION_* another build with all four fields
# equal to MSI's.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 13 ] || {
  echo "usage: $0 MSI EXE REBUILD_MSI REBUILD_EXE UPGRADE_MSI UPGRADE_EXE FAILING_UPGRADE_MSI NOT_A_SERVICE_MSI" \
    "QUELMO_CTL_EXE NEXT_BUILD_MSI NEXT_BUILD_EXE SAME_VERSION_MSI SAME_VERSION_EXE" >&2
  exit 2
}
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
MSI=$(realpath "$1") EXE=$(realpath "$2") REBUILD_MSI=$(realpath "$3") REBUILD_EXE=$(realpath "$4")
UPGRADE_MSI=$(realpath "$5") UPGRADE_EXE=$(realpath "$6") FAILING_UPGRADE_MSI=$(realpath "$7")
NOT_A_SERVICE_MSI=$(realpath "$8") CTL=$(realpath "$9") NEXT_MSI=$(realpath "${10}") NEXT_EXE=$(realpath "${11}")
SAME_MSI=$(realpath "${12}") SAME_EXE=$(realpath "${13}")
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
make_throwaway quelmo-msi

NAME=Quelmo
WAIT_MS=10000
# Under Wine a service's current directory is C:\windows.
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
FOLDER=$WINEPREFIX/drive_c/Program\ Files/Quelmo
SERVICE_KEY='HKLM\System\CurrentControlSet\Services\Quelmo'
UNINSTALL_KEY='HKLM\Software\Microsoft\Windows\CurrentVersion\Uninstall'
UNINSTALL_KEY_32='HKLM\Software\Wow6432Node\Microsoft\Windows\CurrentVersion\Uninstall'

cleanup() {
  local rc=$?
  begin_throwaway_cleanup
  [ "$rc" -eq 0 ] || [ ! -d "$WORK" ] || show_msi_log
  end_throwaway "$rc" msi_wine_test
}
on_exit cleanup

# The package's own property, read without Wine.
property() {  # MSI NAME
  msiinfo export "$1" Property | tr -d '\r' | awk -F'\t' -v name="$2" '$1 == name { print $2 }'
}
PRODUCT=$(property "$MSI" ProductCode)
REBUILD_PRODUCT=$(property "$REBUILD_MSI" ProductCode)
UPGRADE_PRODUCT=$(property "$UPGRADE_MSI" ProductCode)
VERSION=$(property "$MSI" ProductVersion)
UPGRADE_VERSION=$(property "$UPGRADE_MSI" ProductVersion)
REBUILD_VERSION=$(property "$REBUILD_MSI" ProductVersion)
SAME_PRODUCT=$(property "$SAME_MSI" ProductCode)
NEXT_PRODUCT=$(property "$NEXT_MSI" ProductCode)
NEXT_VERSION=$(property "$NEXT_MSI" ProductVersion)
DESCRIPTION=$(msiinfo export "$MSI" ServiceInstall | tr -d '\r' | awk -F'\t' 'NR > 3 { print $13 }')

# msiexec, silent, with a verbose log, through cmd: the shell would see
# only the low 8 bits of its exit code (1603 as 67), cmd's ERRORLEVEL holds
# all of it. Leaves the whole code in MSI_RC and the seconds in MSI_S.
MSI_LOG=""
msiexec() {  # LABEL ARGS...
  local label=$1
  shift
  MSI_LOG="C:\\msi-$label.log"
  printf '@start /wait msiexec %s /qn /l*v %s\r\n@echo exit=%%ERRORLEVEL%%\r\n' "$*" "$MSI_LOG" \
    >"$WINEPREFIX/drive_c/msi.cmd"
  local t0
  t0=$(now_ms)
  wine_to "$WORK/msi.txt" cmd /c 'C:\msi.cmd' || true
  MSI_S=$(( ($(now_ms) - t0) / 100 ))
  MSI_S="$((MSI_S / 10)).$((MSI_S % 10))"
  MSI_RC=$(tr -d '\r' <"$WORK/msi.txt" | sed -n 's/^exit=//p')
  echo "msiexec $* -> exit code ${MSI_RC:-(none)} after $MSI_S s"
}

# The verbose log as text (Wine writes it in UTF-16 or ANSI).
msi_log_text() {
  local file="$WINEPREFIX/drive_c/${MSI_LOG#C:\\}"
  [ -f "$file" ] || return 0
  if head -c 2 "$file" | od -An -tx1 | grep -q 'ff fe'; then iconv -f UTF-16 -t UTF-8 "$file"; else cat "$file"; fi |
    tr -d '\r'
}

show_msi_log() {
  [ -n "$MSI_LOG" ] || return 0
  echo "--- the end of $MSI_LOG:" >&2
  msi_log_text | tail -n 15 >&2
}

expect_rc() {  # WANT
  [ "$MSI_RC" = "$1" ] || fail "msiexec exit code ${MSI_RC:-(none)}, want $1"
}

# What reg query shows for its arguments, without CRs, in FILE; empty when
# the key or the value asked for is missing.
reg_reading() {  # FILE KEY [/v NAME]
  local out=$1 rc=0
  shift
  wine_to "$out.raw" reg query "$@" || rc=$?
  : >"$out"
  [ "$rc" -ne 0 ] || tr -d '\r' <"$out.raw" >"$out"
}

# NAME's data in such a reading into VALUE, "(missing)" when it has none.
value_in() {  # FILE NAME
  VALUE="(missing)"
  grep -q "^ *$2  *REG_" "$1" || return 0
  VALUE=$(sed -n "s/^ *$2  *REG_[A-Z_]* *//p" "$1")
}

# One registry value's data into VALUE, "(missing)" when there is none.
reg_value() {  # KEY NAME
  reg_reading "$WORK/reg.txt" "$1" /v "$2"
  value_in "$WORK/reg.txt" "$2"
}

# Quelmo's uninstall entries below KEY, as "{product code}" lines.
uninstall_entries() {  # KEY FILE
  reg_reading "$WORK/uninstall.txt" "$1" /s
  awk '
    /^HKEY_/ { n = split($0, part, "\\"); key = part[n] }
    $1 == "DisplayName" && $2 == "REG_SZ" && $3 == "Quelmo" && NF == 3 { print key }' "$WORK/uninstall.txt" >"$2"
}

service_state() {  # -> STATE: a number, or "absent"
  ctl "$WORK/q.txt" query "$NAME"
  STATE=absent
  [ "$RC" -ne 0 ] || STATE=$(sed -n 's/.* state=\([0-9]*\) .*/\1/p' "$WORK/q.txt")
}

expect_running() {
  ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
  [ "$RC" -eq 0 ] || fail "the service is not RUNNING: $(cat "$WORK/wait.txt")"
}

# Installed from PRODUCT of VERSION with EXE: the one file, the service's
# settings, one uninstall entry, in the 64-bit view only.
expect_installed() {  # PRODUCT EXE VERSION
  local files
  files=$(cd "$FOLDER" 2>/dev/null && ls -A) || true
  [ "$files" = "quelmo-messages.dll"$'\n'"quelmo.exe" ] ||
    fail "C:\\Program Files\\Quelmo holds [$files], want quelmo-messages.dll and quelmo.exe"
  cmp -s "$FOLDER/quelmo.exe" "$2" || fail "the installed quelmo.exe is not $(basename "$(dirname "$2")")/$(basename "$2")"
  # After an upgrade Wine's service manager drops the replaced service's key
  # and writes the new one again once msiexec has returned (Windows refuses
  # to create a service still marked for deletion instead): wait until one
  # reading shows the whole key, then check that reading.
  local entry names=(ImagePath Start Type ErrorControl ObjectName DisplayName Description) t0 complete
  t0=$(now_ms)
  while :; do
    complete=1
    reg_reading "$WORK/service-key.txt" "$SERVICE_KEY"
    for entry in "${names[@]}"; do
      value_in "$WORK/service-key.txt" "$entry"
      [ "$VALUE" != "(missing)" ] || complete=0
    done
    [ "$complete" -eq 0 ] && [ $(($(now_ms) - t0)) -lt "$WAIT_MS" ] || break
  done
  # Windows Installer quotes the path; Wine stores it as it is.
  value_in "$WORK/service-key.txt" ImagePath
  case "$VALUE" in
    'C:\Program Files\Quelmo\quelmo.exe' | '"C:\Program Files\Quelmo\quelmo.exe"') ;;
    *) fail "ImagePath is [$VALUE]" ;;
  esac
  for entry in "Start|0x2" "Type|0x10" "ErrorControl|0x1" "ObjectName|LocalSystem" "DisplayName|Quelmo" \
    "Description|$DESCRIPTION"; do
    value_in "$WORK/service-key.txt" "${entry%%|*}"
    check "${entry%%|*}" "${entry#*|}" "$VALUE"
  done
  uninstall_entries "$UNINSTALL_KEY" "$WORK/entries.txt"
  check "uninstall entries" "$1" "$(cat "$WORK/entries.txt")"
  # What Programs and Features shows: the version, and removal only.
  for entry in "DisplayVersion|$3" "NoModify|0x1" "NoRepair|0x1"; do
    reg_value "$UNINSTALL_KEY\\$1" "${entry%%|*}"
    check "the uninstall entry's ${entry%%|*}" "${entry#*|}" "$VALUE"
  done
  uninstall_entries "$UNINSTALL_KEY_32" "$WORK/entries32.txt"
  [ ! -s "$WORK/entries32.txt" ] || fail "an uninstall entry in the 32-bit view: $(cat "$WORK/entries32.txt")"
}

# Nothing left: no service, no folder, no uninstall entry. After a failed
# install (--rolled-back) Wine leaves the message file, a permanent
# component's, in the folder; the next package's last removal takes it.
expect_gone() {  # [--rolled-back]
  service_state
  [ "$STATE" = absent ] || fail "the service is still there, state $STATE"
  reg_value "$SERVICE_KEY" ImagePath
  [ "$VALUE" = "(missing)" ] || fail "the service's key is still there"
  # The message file goes with the last product, and the folder with it.
  if [ "${1:-}" = --rolled-back ] && [ -e "$FOLDER" ]; then
    check "the folder after a failed install" quelmo-messages.dll "$(ls -A "$FOLDER")"
  else
    [ ! -e "$FOLDER" ] || fail "C:\\Program Files\\Quelmo is still there, holding [$(ls -A "$FOLDER")]"
  fi
  uninstall_entries "$UNINSTALL_KEY" "$WORK/entries.txt"
  [ ! -s "$WORK/entries.txt" ] || fail "uninstall entries left: $(tr '\n' ' ' <"$WORK/entries.txt")"
}

# The service did its job since the log was removed: the values of SET are
# in the adapter's key, nothing else changed, and the log says so.
expect_job() {  # A|P
  check_job "the job" "$1"
  wait_for_log_line "Chpoint Find RegKey" || fail "the log has no \"Find RegKey\": $(tr '\r\n' '  ' <"$LOG" 2>/dev/null)"
  # The start's last line: from here on the idle service logs nothing.
  wait_for_log_line "Chpoint ServiceMain 6" || fail "the log has no \"ServiceMain 6\""
}

# Every build has a product code of its own, and a version of its own
# but for the one package made to have the shipped build's.
codes=$(printf '%s\n' "$PRODUCT" "$REBUILD_PRODUCT" "$UPGRADE_PRODUCT" "$SAME_PRODUCT")
[ "$(grep -c '^{' <<<"$codes")" -eq 4 ] && [ "$(sort -u <<<"$codes" | wc -l)" -eq 4 ] ||
  die "product codes [$PRODUCT] [$REBUILD_PRODUCT] [$UPGRADE_PRODUCT] [$SAME_PRODUCT]"
[ "$(property "$SAME_MSI" ProductVersion)" = "$VERSION" ] || die "the same-version package is not of version $VERSION"
[ "$REBUILD_VERSION" != "$VERSION" ] || die "the rebuild has the shipped version $VERSION"
echo "Making a throwaway Wine prefix in $WINEPREFIX ..."
bounded 180 "$ROOT/tools/wine-run.sh" --up || die "the prefix could not be made"
PACKAGES=$WINEPREFIX/drive_c/packages
mkdir "$PACKAGES"
cp "$MSI" "$PACKAGES/quelmo.msi"
cp "$REBUILD_MSI" "$PACKAGES/quelmo-rebuild.msi"
cp "$UPGRADE_MSI" "$PACKAGES/quelmo-upgrade.msi"
cp "$FAILING_UPGRADE_MSI" "$PACKAGES/failing-upgrade.msi"
cp "$NOT_A_SERVICE_MSI" "$PACKAGES/not-a-service.msi"
cp "$NEXT_MSI" "$PACKAGES/quelmo-next-build.msi"
cp "$SAME_MSI" "$PACKAGES/quelmo-same-version.msi"
# The shipped package with another package code (the summary's revision
# number) and nothing else changed: what a rebuild would be if the product
# code came from the version alone.
cp "$MSI" "$PACKAGES/quelmo-repackaged.msi"
package_code=$(tr a-f A-F </proc/sys/kernel/random/uuid)
msibuild "$PACKAGES/quelmo-repackaged.msi" -s "Installation Database" Quelmo "x64;1033" "{$package_code}" ||
  die "msibuild could not give the package another package code"
started=$(now_ms)

step "1. install"
load_fixture adapter
msiexec install /i 'C:\packages\quelmo.msi'
expect_rc 0
# The recovery actions' sc.exe ran, as the system, and succeeded (Wine's
# sc failure stores nothing; the tables test pins the command line).
msi_log_text >"$WORK/install-log.txt"
grep -Eq '^Action ended [0-9:]+: QuelmoRecovery\. Return value 1\.$' "$WORK/install-log.txt" ||
  fail "the msiexec log does not show the recovery actions' sc.exe succeeding"
expect_installed "$PRODUCT" "$EXE" "$VERSION"
expect_running
expect_job A

step "2. another build with all four version fields equal"
# Windows would take it for an upgrade of the same version: costing keeps
# the installed quelmo.exe, of the same version, and the removal of the
# installed product then takes it away (no exe, no service, exit 0). Wine
# copies the file anyway. The guard must refuse before anything changes.
cp "$LOG" "$WORK/log-before.txt"
msiexec same-version /i 'C:\packages\quelmo-same-version.msi'
expect_rc 1603
msi_log_text >"$WORK/same-version-log.txt"
grep -qxF 'Property(S): QUELMOSAMEORNEWER = C:\Program Files\Quelmo\quelmo.exe' "$WORK/same-version-log.txt" ||
  fail "the msiexec log does not show the installed quelmo.exe of the same version found"
grep -Eq '^Action ended [0-9:]+: LaunchConditions\. Return value [^1]' "$WORK/same-version-log.txt" ||
  fail "the msiexec log does not show the launch conditions failing"
expect_installed "$PRODUCT" "$EXE" "$VERSION"
expect_running
cmp -s "$LOG" "$WORK/log-before.txt" || fail "the service was restarted"

step "3. install.cmd and uninstall.cmd on a PC the package manages"
# Both refuse with their own exit code, name the package's removal, and
# change nothing: the package's entry, files, service and event source stay.
mkdir -p "$WINEPREFIX/drive_c/scripts"
cp "$ROOT/packaging/install.cmd" "$ROOT/packaging/uninstall.cmd" "$WINEPREFIX/drive_c/scripts/"
SOURCE_KEY='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quelmo'
cp "$LOG" "$WORK/log-before.txt"
for script in 'install.cmd /start' uninstall.cmd; do
  rc=0
  wine_to "$WORK/script.raw" cmd /c "C:\\scripts\\$script 2>&1" || rc=$?
  tr -d '\r' <"$WORK/script.raw" >"$WORK/script.txt"
  [ "$rc" -eq 3 ] || fail "$script: exit code $rc, want 3: $(cat "$WORK/script.txt")"
  grep -qF "msiexec /x $PRODUCT" "$WORK/script.txt" || fail "$script does not name msiexec /x $PRODUCT: $(cat "$WORK/script.txt")"
  expect_installed "$PRODUCT" "$EXE" "$VERSION"
  expect_running
  reg_value "$SOURCE_KEY" EventMessageFile
  [ "$VALUE" != "(missing)" ] || fail "$script removed the event source"
  cmp -s "$LOG" "$WORK/log-before.txt" || fail "$script restarted the service"
done

step "4. reboot, with the other colour set due"
load_fixture adapter-brink
rm -f "$LOG"
bounded 60 wineboot -k </dev/null >/dev/null 2>>"$WORK/wine-stderr.txt" || die "wineboot -k failed"
# The first ordinary command after it boots the prefix again.
wine_to "$WORK/boot.txt" cmd /c exit 0 || die "the boot command failed"
expect_running
expect_job P

step "5. the same package again"
load_fixture adapter
rm -f "$LOG"
msiexec again /i 'C:\packages\quelmo.msi'
expect_rc 0
expect_installed "$PRODUCT" "$EXE" "$VERSION"
expect_running

step "6. the installed product code in another package"
# Wine takes it as a reinstall. Windows refuses it with 1638 unless told
# to reinstall (REINSTALL=ALL REINSTALLMODE=vomus); our builds never make
# such a package, each has a product code of its own.
msiexec repackaged /i 'C:\packages\quelmo-repackaged.msi'
expect_rc 0
expect_installed "$PRODUCT" "$EXE" "$VERSION"
expect_running

step "7. the next build of the version"
load_fixture adapter
rm -f "$LOG"
msiexec rebuild /i 'C:\packages\quelmo-rebuild.msi'
expect_rc 0
expect_installed "$REBUILD_PRODUCT" "$REBUILD_EXE" "$REBUILD_VERSION"
expect_running
expect_job A

step "8. removing with another build's file"
# That build is not installed. Windows refuses with 1605 and changes
# nothing. Wine runs the package's sequence anyway, where the guard finds
# the installed, newer quelmo.exe and refuses: nothing changes either.
wait_for_log_line "Chpoint ServiceMain 6" || fail "the rebuild's service did not finish its start"
cp "$LOG" "$WORK/log-before.txt"
msiexec other-build /x 'C:\packages\quelmo.msi'
expect_rc 1603
expect_installed "$REBUILD_PRODUCT" "$REBUILD_EXE" "$REBUILD_VERSION"
expect_running
cmp -s "$LOG" "$WORK/log-before.txt" || fail "the service was restarted"

step "9. upgrade of a rebuild"
load_fixture adapter
rm -f "$LOG"
# An event logged before the upgrade, rendered from the installed message
# file as Event Viewer does, must render the same afterwards. The Event
# Log service may hold that file mapped, so on Windows the upgrade, whose
# message file has the same version, leaves it in place: the component is
# permanent, and the old build's removal, which Windows runs with
# UPGRADINGPRODUCTCODE set, skips the last removal's rows. Wine runs that
# removal without the property (a plain REMOVE=ALL), so here the file
# goes and the upgrade copies it again; the removal as Windows runs it is
# the step after next.
MESSAGES_WIN='C:\Program Files\Quelmo\quelmo-messages.dll'
ctl "$WORK/render-before.txt" render-event "$MESSAGES_WIN" 0x40000064 'HKEY_LOCAL_MACHINE\X' ControlSet001 A
[ "$RC" -eq 0 ] || fail "the installed message file does not render event 100: $(cat "$WORK/render-before.txt")"
msiexec upgrade /i 'C:\packages\quelmo-upgrade.msi'
expect_rc 0
expect_installed "$UPGRADE_PRODUCT" "$UPGRADE_EXE" "$UPGRADE_VERSION"
expect_running
expect_job A
ctl "$WORK/render-after.txt" render-event "$MESSAGES_WIN" 0x40000064 'HKEY_LOCAL_MACHINE\X' ControlSet001 A
check_file "event 100 rendered after the upgrade" "$WORK/render-after.txt" "$(cat "$WORK/render-before.txt")"

step "10. downgrade"
cp "$LOG" "$WORK/log-before.txt"
dump_class_root "$WORK/tree-before.txt"
msiexec downgrade /i 'C:\packages\quelmo.msi'
expect_rc 1603
# The refusal must come from the launch condition on the newer product
# found. Wine's log leaves out the condition's message, which Windows
# writes there (the tables test checks the message itself).
msi_log_text >"$WORK/downgrade-log.txt"
grep -qxF "Property(S): WIX_DOWNGRADE_DETECTED = $UPGRADE_PRODUCT" "$WORK/downgrade-log.txt" ||
  fail "the msiexec log does not show the newer product detected"
grep -Eq '^Action ended [0-9:]+: LaunchConditions\. Return value [^1]' "$WORK/downgrade-log.txt" ||
  fail "the msiexec log does not show the launch conditions failing"
expect_installed "$UPGRADE_PRODUCT" "$UPGRADE_EXE" "$UPGRADE_VERSION"
expect_running
cmp -s "$LOG" "$WORK/log-before.txt" || fail "the service was restarted"
dump_class_root "$WORK/tree-after.txt"
cmp -s "$WORK/tree-before.txt" "$WORK/tree-after.txt" || fail "the class root changed"

step "11. uninstall by product code"
msiexec uninstall /x "$UPGRADE_PRODUCT"
expect_rc 0
expect_gone

step "12. the old build's removal as an upgrade runs it on Windows"
# With UPGRADINGPRODUCTCODE set, as Windows's RemoveExistingProducts sets
# it: everything goes but the message file, the same file, not a copy,
# for the new build to keep.
msiexec before-upgrade /i 'C:\packages\quelmo.msi'
expect_rc 0
expect_running
messages_before=$(stat -c '%i %y' "$FOLDER/quelmo-messages.dll")
msiexec upgrade-removal /x 'C:\packages\quelmo.msi' "UPGRADINGPRODUCTCODE=$UPGRADE_PRODUCT"
expect_rc 0
service_state
[ "$STATE" = absent ] || fail "the service is still there, state $STATE"
check "what the upgrade's removal left in the folder" quelmo-messages.dll "$(cd "$FOLDER" 2>/dev/null && ls -A)"
check "the message file after the upgrade's removal (inode, time)" "$messages_before" \
  "$(stat -c '%i %y' "$FOLDER/quelmo-messages.dll" 2>&1)"

step "13. uninstall of a stopped service, with the installed build's file"
msiexec install-again /i 'C:\packages\quelmo.msi'
expect_rc 0
expect_running
ctl "$WORK/stop.txt" stop "$NAME" "$WAIT_MS"
[ "$RC" -eq 0 ] || fail "the service did not stop: $(cat "$WORK/stop.txt")"
msiexec uninstall-stopped /x 'C:\packages\quelmo.msi'
expect_rc 0
expect_gone

step "14. an upgrade whose service cannot start"
msiexec install-before-failure /i 'C:\packages\quelmo.msi'
expect_rc 0
expect_running
msiexec failing-upgrade /i 'C:\packages\failing-upgrade.msi'
# Windows gives 1603 (after error 1920) and rolls the whole transaction
# back, the old version's removal included: the old version stays, with its
# service running. Wine gives 1627 and never restores the old product,
# wherever RemoveExistingProducts runs: nothing is left.
expect_rc 1627
msi_log_text >"$WORK/failing-upgrade-log.txt"
grep -qxF "Property(S): WIX_UPGRADE_DETECTED = $PRODUCT" "$WORK/failing-upgrade-log.txt" ||
  fail "the msiexec log does not show the installed version detected for upgrade"
expect_gone --rolled-back

step "15. a package whose program is no service"
msiexec not-a-service /i 'C:\packages\not-a-service.msi'
# Windows reports a service that does not start as 1603 (after error 1920);
# Wine as 1627. Either way a failure, rolled back.
case "$MSI_RC" in 1603 | 1627) ;; *) fail "msiexec exit code ${MSI_RC:-(none)}, want 1603 or 1627" ;; esac
expect_gone --rolled-back

step "16. a PC where install.cmd registered the service"
# What install.cmd leaves: the service Quelmo running an exe elsewhere.
mkdir -p "$WINEPREFIX/drive_c/Tools/Quelmo"
cp "$EXE" "$WINEPREFIX/drive_c/Tools/Quelmo/quelmo.exe"
wine_to "$WORK/create.txt" sc create "$NAME" binpath= 'C:\Tools\Quelmo\quelmo.exe' type= own start= auto ||
  die "sc create failed: $(cat "$WORK/create.txt")"
msiexec over-script /i 'C:\packages\quelmo.msi'
# The install succeeds, but the service keeps the path install.cmd gave it
# (so it runs the old exe), and removing the package later removes the
# service all the same, leaving that exe behind. The manual therefore says
# (docs/5-many-pcs.md): uninstall.cmd first, then the MSI.
expect_rc 0
reg_value "$SERVICE_KEY" ImagePath
check "ImagePath after the MSI" 'C:\Tools\Quelmo\quelmo.exe' "$VALUE"
[ -f "$FOLDER/quelmo.exe" ] || fail "the MSI did not install its quelmo.exe"
uninstall_entries "$UNINSTALL_KEY" "$WORK/entries.txt"
check "uninstall entries" "$PRODUCT" "$(cat "$WORK/entries.txt")"
expect_running
msiexec over-script-removed /x 'C:\packages\quelmo.msi'
expect_rc 0
expect_gone
[ -f "$WINEPREFIX/drive_c/Tools/Quelmo/quelmo.exe" ] || fail "the exe install.cmd registered is gone too"

step "17. the shipped build over the next build of its version"
# Windows takes the older build for an upgrade of the same version (it
# compares the first three fields); costing keeps the newer quelmo.exe and
# the removal of the installed product then takes it away: no exe, no
# service, exit 0. Wine installs the older exe instead. The package's own
# guard must refuse either way, before anything changes.
# Installed as if to another folder, by the property that once named it
# and by the folder's own, private name: the package's folder is private,
# so the exe still lands where the guard looks.
rm -f "$LOG"
msiexec next-build /i 'C:\packages\quelmo-next-build.msi' 'INSTALLFOLDER=C:\Elsewhere\' 'QuelmoFolder=C:\Elsewhere\'
expect_rc 0
[ ! -e "$WINEPREFIX/drive_c/Elsewhere" ] || fail "the package installed into C:\\Elsewhere: [$(ls -A "$WINEPREFIX/drive_c/Elsewhere")]"
expect_installed "$NEXT_PRODUCT" "$NEXT_EXE" "$NEXT_VERSION"
expect_running
wait_for_log_line "Chpoint ServiceMain 6" || fail "the next build's service did not finish its start"
cp "$LOG" "$WORK/log-before.txt"
msiexec older-build /i 'C:\packages\quelmo.msi'
expect_rc 1603
msi_log_text >"$WORK/older-build-log.txt"
# The search found the newer exe and the version it wrote beside it; the
# message itself is only in Windows's log (the tables test checks it).
grep -qxF 'Property(S): QUELMOSAMEORNEWER = C:\Program Files\Quelmo\quelmo.exe' "$WORK/older-build-log.txt" ||
  fail "the msiexec log does not show the newer quelmo.exe found"
grep -qxF "Property(S): QUELMOINSTALLEDVERSION = $NEXT_VERSION" "$WORK/older-build-log.txt" ||
  fail "the msiexec log does not show the installed version $NEXT_VERSION"
grep -Eq '^Action ended [0-9:]+: LaunchConditions\. Return value [^1]' "$WORK/older-build-log.txt" ||
  fail "the msiexec log does not show the launch conditions failing"
expect_installed "$NEXT_PRODUCT" "$NEXT_EXE" "$NEXT_VERSION"
expect_running
cmp -s "$LOG" "$WORK/log-before.txt" || fail "the service was restarted"
# The same build again, and its removal, are never refused by the guard.
msiexec next-build-again /i 'C:\packages\quelmo-next-build.msi'
expect_rc 0
expect_installed "$NEXT_PRODUCT" "$NEXT_EXE" "$NEXT_VERSION"
expect_running
msiexec next-build-removed /x "$NEXT_PRODUCT"
expect_rc 0
expect_gone

echo "the package steps took $(( ($(now_ms) - started) / 1000 )) s after the prefix was made"
finish_checks
