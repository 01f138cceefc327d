#!/usr/bin/env bash
# quelmo.exe check under Wine, against what the installed service wrote:
# exit code 0 after the start; 1 naming a value changed, deleted or one
# byte off by hand; 4 for a value changed in a key whose access list denies
# setting values; 2 with no gamma value left; 3 when the class root's
# access list denies enumerating it. Each check runs from a folder whose
# name has spaces, "&" and parentheses, and leaves the registry export, the
# service's log and the event trace as they were, and no log of its own.
# "check --json" beside each prints one JSON object that parses, whose
# exitCode is the process's.
#   check_e2e.sh QUELMO_EXE QUELMO_CTL_EXE        (WINEPREFIX must be set)
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 2 ] || { echo "usage: $0 QUELMO_EXE QUELMO_CTL_EXE" >&2; exit 2; }
QUELMO=$(realpath "$1")
CTL=$(realpath "$2")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

NAME=Quelmo
WIN_QUELMO="Z:${QUELMO//\//\\}"
case "$WIN_QUELMO" in *" "*) echo "no spaces allowed in $QUELMO" >&2; exit 2 ;; esac
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
WAIT_MS=10000
TRACE=$WINEPREFIX/services-trace.txt
KEY="HKLM\\$CLASS_ROOT\\$ADAPTER_KEY"
FULL_KEY="HKEY_LOCAL_MACHINE\\$CLASS_ROOT\\$ADAPTER_KEY"
MEDIA_KEY="HKLM\\$CLASS_ROOT\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000"
# The copy the checks run, and their current directory.
ODD_DIR="$WINEPREFIX/drive_c/Quelmo Check & Co (test)"
WIN_ODD='C:\Quelmo Check & Co (test)\quelmo.exe'

WORK=$(mktemp -d)
INSTALLED=0

# The prefix as the next test expects it: the copy gone, then the shared
# clean-up (which allows refused keys again).
check_cleanup() {
  local rc=$?
  rm -rf "$ODD_DIR"
  (exit "$rc")
  service_cleanup
}
on_exit check_cleanup

reg_do() {  # WHAT reg ARGS...
  local what=$1 rc=0
  shift
  wine_to "$WORK/reg.txt" reg "$@" || rc=$?
  [ "$rc" -eq 0 ] || die "$what: reg $* exited $rc: $(tr -d '\r' <"$WORK/reg.txt")"
}

export_system() {  # FILE
  reg_do "export" export 'HKLM\SYSTEM' "$(winepath -w "$1" 2>/dev/null)" /y
}

# Runs the check and asserts its exit code, the values it names as not
# right, and that it changed nothing: no registry change, the service's log
# as it was, no event from the service or from the check itself, no log in
# its current directory.
run_check() {  # WHAT CODE [NAME:STATE...]
  local what=$1 code=$2 rc=0
  shift 2
  export_system "$WORK/before.reg"
  cp "$LOG" "$WORK/log-before.txt"
  local at
  at=$(trace_size)
  (cd "$ODD_DIR" && WINEDEBUG=-all,+eventlog,fixme+advapi bounded 60 wine "$CTL" run "$WIN_ODD" check \
    </dev/null >"$WORK/check.txt" 2>"$WORK/check-trace.txt") || rc=$?
  tr -d '\r' <"$WORK/check.txt" >"$WORK/check-lf.txt"
  check "$what: ctl run" 0 "$rc"
  check "$what: exit code" "exit_code=$code" "$(tail -n 1 "$WORK/check-lf.txt")"
  grep -q "^Verdict: .*(exit code $code)" "$WORK/check-lf.txt" || fail "$what: no verdict for $code"
  local named
  named=$(grep -E '^[A-Za-z_0-9]+ +(differs|missing|wrong type|unreadable) ' "$WORK/check-lf.txt" |
    sed -E 's/^([A-Za-z_0-9]+) +(differs|missing|wrong type|unreadable) .*/\1:\2/' | tr '\n' ' ' || true)
  check "$what: values named" "$*" "${named% }"
  if [ "$code" -le 1 ]; then
    grep -qxF "Control set: ControlSet001 (named by HKEY_LOCAL_MACHINE\\SYSTEM\\Select\\Current)" \
      "$WORK/check-lf.txt" || fail "$what: the control set Select\\Current names is not the one checked"
  fi
  export_system "$WORK/after.reg"
  cmp -s "$WORK/before.reg" "$WORK/after.reg" || fail "$what: the registry export changed"
  cmp -s "$WORK/log-before.txt" "$LOG" || fail "$what: the service's log changed"
  check "$what: service events since" "$at" "$(trace_size)"
  ! grep -q "ReportEvent\|RegisterEventSource" "$WORK/check-trace.txt" || fail "$what: the check reported an event"
  [ ! -e "$ODD_DIR/T_KWZ.txt" ] || fail "$what: a log in the check's current directory"
  if [ "$FAILS" -gt 0 ]; then sed 's/^/    /' "$WORK/check-lf.txt" >&2; fi
  run_check_json "$what" "$code"
}

# check --json: one JSON object, strictly parsed, whose exitCode and
# verdict are the process's exit code and the text report's verdict.
run_check_json() {  # WHAT CODE
  local what=$1 code=$2 rc=0
  (cd "$ODD_DIR" && bounded 60 wine "$CTL" run "$WIN_ODD" check --json </dev/null >"$WORK/json.txt" 2>/dev/null) ||
    rc=$?
  tr -d '\r' <"$WORK/json.txt" >"$WORK/json-lf.txt"
  check "$what: json: ctl run" 0 "$rc"
  check "$what: json: exit code" "exit_code=$code" "$(tail -n 1 "$WORK/json-lf.txt")"
  sed '$d' "$WORK/json-lf.txt" >"$WORK/json-only.txt"
  check "$what: json: one line" 1 "$(wc -l <"$WORK/json-only.txt")"
  local fields
  fields=$(python3 -c 'import json,sys; d=json.load(sys.stdin); print(d["exitCode"], d["verdict"], d["summary"])' \
    <"$WORK/json-only.txt" 2>&1) || fail "$what: json: does not parse: $fields"
  local names=(passes differs noAdapterKey couldNotRead cannotWrite)
  check "$what: json: exitCode and verdict" "$code ${names[$code]}" "$(cut -d' ' -f1-2 <<<"$fields")"
  check "$what: json: summary" "$(sed -n 's/^Verdict: //p' "$WORK/check-lf.txt")" "$(cut -d' ' -f3- <<<"$fields")"
}

# The seven values as a start writes them, from the unit tests' own table.
expected_hex() {  # NAME
  awk -F'\t' -v n="$1" '$1 == n { print $3 }' "$WORK/seven.txt"
}

"$ROOT/tools/wine-run.sh" --up
remove_leftover_service
install_service
mkdir -p "$ODD_DIR"
cp "$QUELMO" "$ODD_DIR/quelmo.exe"
seven_values A

step "after the installed service's start"
rm -f "$LOG"
load_fixture adapter
EVENTS_AT=$(trace_size)
wine_to "$WORK/sc-start.txt" sc start "$NAME" || die "sc start failed"
ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
dump_after_job "$WORK/after-job.txt"
# The job's event closes its work: then the log holds all it will until a control.
for _ in $(seq 500); do [ "$(trace_size)" -gt "$EVENTS_AT" ] && grep -q 0x40000064 <(tail -c +$((EVENTS_AT + 1)) "$TRACE") && break; sleep 0.02; done
run_check "after the start" 0

step "a value set to another number with reg add"
reg_do "set" add "$KEY" /v EnableTooltips /t REG_DWORD /d 1 /f
run_check "reg add" 1 "EnableTooltips:differs"
reg_do "put back" add "$KEY" /v EnableTooltips /t REG_DWORD /d 0 /f

step "a value deleted with reg delete"
reg_do "delete" delete "$KEY" /v ApplicationLaunchMode /f
run_check "reg delete" 1 "ApplicationLaunchMode:missing"
reg_do "put back" add "$KEY" /v ApplicationLaunchMode /t REG_DWORD /d 1 /f

step "a binary value one byte off"
hex=$(expected_hex Display1_68092928ColorEx)
[ ${#hex} -eq 120 ] || die "expected ColorEx: [$hex]"
off="${hex:0:72}0B${hex:74}"  # byte 36 is slot 9's low byte: 0A in set A
reg_do "set" add "$KEY" /v Display1_68092928ColorEx /t REG_BINARY /d "$off" /f
run_check "one byte off" 1 "Display1_68092928ColorEx:differs"
grep -q "byte 36 is 0B, should be 0A" "$WORK/check-lf.txt" || fail "one byte off: the byte is not named"
reg_do "put back" add "$KEY" /v Display1_68092928ColorEx /t REG_BINARY /d "$hex" /f
run_check "all put back" 0

step "a value changed in a key whose access list denies setting values"
reg_do "set" add "$KEY" /v EnableTooltips /t REG_DWORD /d 1 /f
refuse_rights "$KEY" 2  # KEY_SET_VALUE
run_check "setting values denied" 4 "EnableTooltips:differs"
verdict=$(grep "^Verdict: " "$WORK/check-lf.txt" || true)
case "$verdict" in
  *"this account may not set values in the key (opening it to set values failed with error 5: "*"SYSTEM"*) ;;
  *) fail "setting values denied: the refusal, its error or what would help is missing: $verdict" ;;
esac
refuse_rights "$KEY" 0
run_check "setting values allowed again" 1 "EnableTooltips:differs"
reg_do "put back" add "$KEY" /v EnableTooltips /t REG_DWORD /d 0 /f
run_check "put back after the refusal" 0

step "the adapter's gamma value removed"
reg_do "delete" delete "$KEY" /v OSGammaRamp /f
# A start would now take the media class's 0000 key, whose CUIGamma value
# matches, and none of the seven values is there.
run_check "the adapter's gamma value removed" 1 "AppmodeSelectionDialogVisible:missing ApplicationLaunchMode:missing \
EnableTooltips:missing Display1_67568640ColorEx:missing MP_HueSat_4070400_size_24:missing \
Display1_68092928ColorEx:missing MP_HueSat_40F0400_size_24:missing"
reg_do "delete" delete "$MEDIA_KEY" /v CUIGammaRamp /f
run_check "no gamma value left" 2
grep -qxF "Key:         none found under HKEY_LOCAL_MACHINE\\$CLASS_ROOT" "$WORK/check-lf.txt" ||
  fail "no gamma value left: the class root is not named"

step "an access list that denies enumerating the class root"
load_fixture adapter
refuse_rights "HKEY_LOCAL_MACHINE\\$CLASS_ROOT" 8
run_check "class root denied" 3
verdict=$(grep "^Verdict: " "$WORK/check-lf.txt" || true)
case "$verdict" in
  *"opening HKEY_LOCAL_MACHINE\\$CLASS_ROOT failed with error 5: "*"as administrator"*) ;;
  *) fail "class root denied: the step, the error or the hint is missing: $verdict" ;;
esac

step "a French system's error text, in the page each reader decodes it with"
# Wine takes its language and code pages from LC_ALL, and writes a console's
# wide text to the terminal in that locale's charset: UTF-8 with a locale
# tools/setup.sh generates.
locale -a | grep -qix 'fr_FR.utf-\?8' || die "no fr_FR.UTF-8 locale: run tools/setup.sh"
export LC_ALL=fr_FR.UTF-8
ctl "$WORK/pages.txt" code-pages
read -r ansi oem console < <(sed -E 's/[a-z]+=//g' "$WORK/pages.txt")
ctl "$WORK/text5.txt" error-text 5
text=$(iconv -f "CP$ansi" -t UTF-8 "$WORK/text5.txt") || die "error 5's text is not in page $ansi"
LC_ALL=C grep -q '[^ -~]' <<<"$text" || die "Wine gave error 5 no text outside ASCII in French: [$text]"
# What each run must hold: "error 5: " and the text, in this page.
expect_in() {  # WHAT PAGE FILE
  local bytes
  bytes=$(printf 'error 5: %s' "$text" | iconv -f UTF-8 -t "$2") || die "$1: the text has no form in $2"
  LC_ALL=C grep -qF -- "$bytes" "$3" || fail "$1: no [$bytes] ($2) in: $(LC_ALL=C grep -a Verdict "$3")"
}
# A process without a console (plain wine, no terminal): the OEM page.
check "no console: GetConsoleOutputCP" 0 "$console"
run "$WORK/fr-file.txt" "$QUELMO" check
check "redirected without a console: exit code" 3 "$RC"
expect_in "redirected without a console" "CP$oem" "$WORK/fr-file.txt"
# In a terminal, Wine gives the process a console: a program writing to it,
# and cmd's ">" from it, at the console's output code page, then at 65001.
# What a terminal shows of it: Wine draws a space as a cursor move at
# times, and wraps long lines.
terminal_text() {  # FILE
  perl -pe 's/\e\[(\d*)C/" " x ($1 || 1)/ge; s/\e\[[0-9;?]*[A-Za-z]//g' "$1" | tr -d '\r\n'
}
in_terminal() {  # FILE COMMAND...
  local out=$1
  shift
  RC=0
  SHELL=/bin/bash bounded 60 script -qec "$(printf '%q ' "$@")" /dev/null </dev/null >"$out" \
    2>>"$WORK/wine-stderr.txt" || RC=$?
}
in_terminal "$WORK/fr-pages.txt" wine "$CTL" code-pages
read -r _ _ console < <(terminal_text "$WORK/fr-pages.txt" | sed -E 's/[a-z]+=//g'; echo)
[ "${console:-0}" -gt 0 ] || die "no console in a terminal: $(cat "$WORK/fr-pages.txt")"
in_terminal "$WORK/fr-console.txt" wine "$QUELMO" check
check "on a console: exit code" 3 "$RC"
terminal_text "$WORK/fr-console.txt" >"$WORK/fr-console-text.txt"
expect_in "on a console" UTF-8 "$WORK/fr-console-text.txt"
FR_OUT="$WINEPREFIX/drive_c/quelmo-fr-check.txt"
for chcp in "" "chcp 65001 >nul & "; do
  page=CP$console
  [ -z "$chcp" ] || page=UTF-8
  rm -f "$FR_OUT"
  in_terminal "$WORK/fr-cmd.txt" wine cmd /c "${chcp}$WIN_QUELMO check > C:\\quelmo-fr-check.txt"
  expect_in "redirected by cmd from a console at $page" "$page" "$FR_OUT"
done
rm -f "$FR_OUT"
unset LC_ALL

refuse_rights "HKEY_LOCAL_MACHINE\\$CLASS_ROOT" 0

step "the adapter's key denying KEY_QUERY_VALUE, a gamma value in a later class"
load_fixture adapter
refuse_rights "$KEY" 1
# The media class's match after it is no match: the check names the key.
run_check "adapter key unreadable" 3
verdict=$(grep "^Verdict: " "$WORK/check-lf.txt" || true)
case "$verdict" in
  *"opening HKEY_LOCAL_MACHINE\\$CLASS_ROOT\\$ADAPTER_KEY failed with error 5: "*) ;;
  *) fail "adapter key unreadable: the key or the error is missing: $verdict" ;;
esac
refuse_rights "$KEY" 0

step "a class key denying KEY_QUERY_VALUE where _oglapp_brink.exe may be"
load_fixture adapter
refuse_rights "$MEDIA_KEY" 1
run_check "colour set on an incomplete search" 3 "AppmodeSelectionDialogVisible:missing \
ApplicationLaunchMode:wrong type EnableTooltips:missing Display1_67568640ColorEx:missing \
MP_HueSat_4070400_size_24:missing Display1_68092928ColorEx:missing MP_HueSat_40F0400_size_24:missing"
verdict=$(grep "^Verdict: " "$WORK/check-lf.txt" || true)
case "$verdict" in
  *"_oglapp_brink.exe could not finish"*"{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000"*"granting SYSTEM read access"*) ;;
  *) fail "colour set on an incomplete search: the key or what would fix it is missing: $verdict" ;;
esac
refuse_rights "$MEDIA_KEY" 0

ctl "$WORK/stop.txt" stop "$NAME" "$WAIT_MS"

finish_checks
