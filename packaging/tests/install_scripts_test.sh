#!/usr/bin/env bash
# Runs install.cmd and uninstall.cmd under Wine the way an administrator
# would, from a folder with spaces and parentheses in its name, and checks
# what the service control manager holds afterwards.
#   install_scripts_test.sh CASE PACKAGING_DIR QUELMO_EXE PLAIN_EXE MESSAGES_DLL
# CASE is fresh, reinstall, refusals, start_failure or msi_managed. PLAIN_EXE is any
# console program that is not a service. $WINEPREFIX must be set.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

case_name=$1 scripts=$2 quelmo_exe=$3 plain_exe=$4 messages_dll=$5
# shellcheck source=tests/test-lib.sh
. "$(dirname "$0")/../../tests/test-lib.sh"
use_test_prefix
"$(dirname "$0")/../../tools/wine-run.sh" --up

name=Quelmo
service_key='HKLM\System\CurrentControlSet\Services\Quelmo'
source_key='HKLM\SYSTEM\CurrentControlSet\Services\EventLog\Application\Quelmo'
# Where the Windows Installer package records the build it installed.
msi_key='HKLM\SOFTWARE\Quelmo'
# The version as version/version.h defines it, the four fields joined.
QUELMO_VERSION=$(source_version "$(dirname "$0")/../..")
# Wine starts services in C:\windows; Windows in its system directory.
log="$WINEPREFIX/drive_c/windows/T_KWZ.txt"

base="$WINEPREFIX/drive_c/Quelmo package test (x86)/$case_name"
base_win="C:\\Quelmo package test (x86)\\$case_name"
work=$(mktemp -d)

# Removes the service with plain sc, not with the scripts under test.
remove_service() {
  wine sc stop "$name" </dev/null >/dev/null 2>&1 || true
  wine sc delete "$name" </dev/null >/dev/null 2>&1 || true
}

cleanup() {
  remove_service
  wine reg delete "$msi_key" /f </dev/null >/dev/null 2>&1 || true
  wine reg delete "$source_key" /f </dev/null >/dev/null 2>&1 || true
  rm -rf "$work" "$base"
  rmdir "$(dirname "$base")" 2>/dev/null || true
}
trap cleanup EXIT

# A folder under $base holding the package's files; prints its unix path.
make_folder() {
  local dir="$base/$1"
  mkdir -p "$dir"
  cp "$scripts/install.cmd" "$scripts/uninstall.cmd" "$dir/"
  cp "${2:-$quelmo_exe}" "$dir/quelmo.exe"
  cp "$messages_dll" "$dir/quelmo-messages.dll"
  echo "$dir"
}

# run DIR COMMAND... : runs the command in cmd with DIR as the current
# directory; sets rc and out (CRs removed). A quoted script path as cmd's
# first word would lose its quotes, hence the change of directory.
run() {
  local dir=$1
  shift
  set +e
  (cd "$dir" && wine cmd /c "$@" </dev/null >"$work/out" 2>&1)
  rc=$?
  set -e
  out=$(tr -d '\r' <"$work/out")
}

# expect WHAT RC PHRASE: the last run's exit code and a phrase of its output.
expect() {
  local failed=$FAILS
  check "$1: exit code" "$2" "$rc"
  [ "$FAILS" -eq "$failed" ] || { echo "output:"$'\n'"$out" >&2; return; }
  if [ -n "${3:-}" ] && ! grep -qiF -- "$3" <<<"$out"; then
    fail "$1: output lacks \"$3\":"$'\n'"$out"
  fi
}

# The service's state word (RUNNING, STOPPED, ...) or "absent".
state() {
  local text
  if ! text=$(wine sc query "$name" </dev/null 2>/dev/null | tr -d '\r'); then echo absent; return; fi
  awk '$1 == "STATE" { print $4 }' <<<"$text"
}

expect_state() {
  local got
  got=$(state)
  [ "$got" = "$2" ] || fail "$1: service state $got, want $2"
}

# The data of one value of the service's registry key, or "(missing)".
service_value() {
  local text
  if ! text=$(wine reg query "$service_key" /v "$1" </dev/null 2>/dev/null | tr -d '\r'); then
    echo "(missing)"
    return
  fi
  sed -n "s/^ *$1 *REG_[A-Z_]* *//p" <<<"$text"
}

expect_value() {
  local got
  got=$(service_value "$2")
  check "$1: $2" "$3" "$got"
}

# Everything install.cmd must leave for the service to start from EXE_WIN.
expect_config() {
  expect_value "$1" ImagePath "\"$2\""
  expect_value "$1" Type 0x10
  expect_value "$1" Start 0x2
  expect_value "$1" DisplayName "$name"
  expect_value "$1" ObjectName LocalSystem
  local description
  description=$(service_value Description)
  grep -q 'display adapter' <<<"$description" || fail "$1: Description is [$description]"
}

case_fresh() {
  local dir
  dir=$(make_folder "package")
  rm -f "$log"
  # From another folder: the quelmo.exe taken is the one beside the script.
  run "$base" "package\\install.cmd" /start
  expect "install /start" 0 "installed and running"
  expect_state "install /start" RUNNING
  expect_config "install /start" "$base_win\\package\\quelmo.exe"
  grep -q "ServiceMain 1" "$log" 2>/dev/null || fail "install /start: the service wrote no log in C:\\windows"
  # Recovery, the failure-actions flag, the privileges and the SID type:
  # Wine's sc stores none of them (sc failure exits 0 and keeps nothing,
  # privs and sidtype exit 1), so the script's own commands are pinned, and
  # a refusal must be a warning that leaves the install done.
  local line
  for line in '"%SC%" failure %NAME% reset= 86400 actions= restart/60000/restart/60000 >nul' \
    '"%SC%" failureflag %NAME% 1 >nul' '"%SC%" privs %NAME% SeChangeNotifyPrivilege >nul' \
    '"%SC%" sidtype %NAME% unrestricted >nul'; do
    tr -d '\r' <"$scripts/install.cmd" | grep -qxF "$line" || fail "install.cmd lacks the line [$line]"
  done
  grep -qF "warning: setting the service's required privileges failed (sc privs); it works without it." <<<"$out" ||
    fail "install /start: no warning for the privileges Wine's sc refuses:"$'\n'"$out"

  run "$dir" uninstall.cmd
  expect "uninstall" 0 "removed"
  expect_state "uninstall" absent
  grep -q "Kill Service" "$log" 2>/dev/null || fail "uninstall: the service was not stopped before its removal"

  run "$dir" uninstall.cmd
  expect "uninstall, once more" 0 "not installed"
  expect_state "uninstall, once more" absent
}

case_reinstall() {
  local first
  first=$(make_folder "first copy")
  make_folder "second & copy (new)" >/dev/null

  run "$first" install.cmd
  expect "install" 0 "is installed"
  expect_state "install" STOPPED
  expect_config "install" "$base_win\\first copy\\quelmo.exe"

  # A relative path is taken from the current directory and stored whole.
  run "$first" install.cmd /start "..\\second & copy (new)\\quelmo.exe"
  expect "second install, other path, /start" 0 "already exists"
  expect_state "second install, other path, /start" RUNNING
  expect_config "second install, other path, /start" "$base_win\\second & copy (new)\\quelmo.exe"

  # Replacing a running service stops it first; without /start it stays so.
  run "$first" install.cmd
  expect "third install, over the running service" 0 "is installed"
  expect_state "third install, over the running service" STOPPED
  expect_config "third install, over the running service" "$base_win\\first copy\\quelmo.exe"

  run "$first" uninstall.cmd
  expect "uninstall" 0 "removed"
  expect_state "uninstall" absent
}

case_refusals() {
  local dir empty
  dir=$(make_folder "package")
  without=$(make_folder "no messages")
  rm "$without/quelmo-messages.dll"
  empty="$base/scripts only"
  mkdir -p "$empty"
  cp "$scripts/install.cmd" "$empty/"
  # With SystemRoot elsewhere neither administrator probe can be found,
  # which the scripts must take for "not an administrator".
  printf '@echo off\r\nset "SystemRoot=%%CD%%\\no system here"\r\n%%*\r\n' >"$dir/as_user.cmd"

  # folder | command | exit code | phrase of the message
  local cases=(
    "$dir|install.cmd /unknown|2|usage"
    "$dir|install.cmd /?|2|usage"
    "$dir|install.cmd quelmo.exe quelmo.exe|2|usage"
    "$dir|install.cmd missing.exe|2|\"$base_win\\package\\missing.exe\" not found"
    "$dir|install.cmd .|2|is a folder"
    "$without|install.cmd|2|\"$base_win\\no messages\\quelmo-messages.dll\" not found"
    "$empty|install.cmd /start|2|\"$base_win\\scripts only\\quelmo.exe\" not found"
    "$dir|as_user.cmd install.cmd /start|5|administrator"
    "$dir|uninstall.cmd now|2|usage"
  )
  local entry folder command want phrase
  for entry in "${cases[@]}"; do
    IFS='|' read -r folder command want phrase <<<"$entry"
    # The command's words are meant to split, but not to glob ("/?").
    set -f
    # shellcheck disable=SC2086
    run "$folder" $command
    set +f
    expect "$command" "$want" "$phrase"
    expect_state "$command" absent
  done

  # Not an administrator: an installed service is left alone.
  wine sc create "$name" binpath= "C:\\windows\\system32\\cmd.exe" </dev/null >/dev/null 2>&1 ||
    fail "could not create a service to test uninstall on"
  run "$dir" as_user.cmd uninstall.cmd
  expect "uninstall, not as administrator" 5 "administrator"
  expect_state "uninstall, not as administrator" STOPPED
}

case_start_failure() {
  local dir
  dir=$(make_folder "not a service" "$plain_exe")
  run "$dir" install.cmd /start
  expect "install /start of a program that is no service" 1 "did not start"
  # Installed all the same, as the message says: uninstall removes it.
  expect_config "install /start of a program that is no service" "$base_win\\not a service\\quelmo.exe"
  expect_state "install /start of a program that is no service" STOPPED
  run "$dir" uninstall.cmd
  expect "uninstall after a failed start" 0 "removed"
  expect_state "uninstall after a failed start" absent
}

# What the Windows Installer package leaves for the scripts to find: the
# installed build's version and product code (the package test shows the
# same with the package itself installed). Both scripts refuse with 3,
# name the package's removal, and change nothing.
case_msi_managed() {
  local dir product='{0F1E2D3C-4B5A-6978-8796-A5B4C3D2E1F0}' version entry command source
  dir=$(make_folder "package")
  wine reg add "$msi_key" /v Version /t REG_SZ /d "$QUELMO_VERSION" /f </dev/null >/dev/null 2>&1 &&
    wine reg add "$msi_key" /v ProductCode /t REG_SZ /d "$product" /f </dev/null >/dev/null 2>&1 ||
    fail "could not write the package's values"
  wine sc create "$name" binpath= "C:\\Program Files\\Quelmo\\quelmo.exe" </dev/null >/dev/null 2>&1 ||
    fail "could not create a service to stand for the package's"
  wine reg add "$source_key" /v EventMessageFile /t REG_EXPAND_SZ /d 'C:\Program Files\Quelmo\quelmo-messages.dll' /f \
    </dev/null >/dev/null 2>&1 || fail "could not write the event source"
  for command in "install.cmd /start" "install.cmd" "uninstall.cmd"; do
    # shellcheck disable=SC2086
    run "$dir" $command
    expect "$command on a PC the package manages" 3 "msiexec /x $product"
    expect "$command on a PC the package manages" 3 "Quelmo $QUELMO_VERSION"
    expect_state "$command on a PC the package manages" STOPPED
    expect_value "$command on a PC the package manages" ImagePath 'C:\Program Files\Quelmo\quelmo.exe'
    source=$(wine reg query "$source_key" /v EventMessageFile </dev/null 2>/dev/null | tr -d '\r' | grep -c EventMessageFile)
    [ "$source" = 1 ] || fail "$command on a PC the package manages removed the event source"
    version=$(wine reg query "$msi_key" /v Version </dev/null 2>/dev/null | tr -d '\r' | grep -c "$QUELMO_VERSION")
    [ "$version" = 1 ] || fail "$command on a PC the package manages changed $msi_key"
  done
}

remove_service
rm -rf "$base"
"case_$case_name"
finish_checks
