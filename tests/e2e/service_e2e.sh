#!/usr/bin/env bash
# The installed service under Wine, end to end. Installs quelmo.exe as an
# own-process, demand-start service in the test prefix, runs it against
# fixture registries, drives it with quelmo_ctl and checks what the service
# control manager reports, the checkpoint log byte for byte, and every value
# under the class root before and after.
# The events the runs report are rendered from the message file, as Event
# Viewer shows them.
#   service_e2e.sh QUELMO_EXE QUELMO_CTL_EXE MESSAGES_DLL EVENTS_TSV   (WINEPREFIX must be set)
# EVENTS_TSV is the build's table of log/events.mc: the texts expected.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 4 ] || { echo "usage: $0 QUELMO_EXE QUELMO_CTL_EXE MESSAGES_DLL EVENTS_TSV" >&2; exit 2; }
QUELMO=$(realpath "$1")
CTL=$(realpath "$2")
MESSAGES_DLL=$(realpath "$3")
EVENTS_TSV=$(realpath "$4")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

NAME=Quelmo
# Z: is the prefix's view of /. The path must not need quoting in binpath=.
WIN_QUELMO="Z:${QUELMO//\//\\}"
case "$WIN_QUELMO" in *" "*) echo "no spaces allowed in $QUELMO" >&2; exit 2 ;; esac
WIN_MESSAGES="Z:${MESSAGES_DLL//\//\\}"
# Under Wine a service's current directory is C:\windows.
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
WAIT_MS=10000

RUNNING_STATUS="type=16 state=4 accepted=13 exit=0 specific=0 checkpoint=0 hint=0"
STOPPED_STATUS="type=16 state=1 accepted=13 exit=0 specific=0 checkpoint=0 hint=0"
STOP_PENDING_STATUS="type=16 state=3 accepted=13 exit=0 specific=0 checkpoint=1 hint=3000"
START_LINES=("Chpoint ServiceMain 1" "Chpoint ServiceMain 2" "Chpoint ServiceMain 3" "Chpoint ServiceMain 4"
             "Chpoint ServiceMain 5" "Chpoint Start Thread Success" "Chpoint ServiceMain 6")
STOP_LINES=("Chpoint ServiceCtrlHandler 0x1" "" "Chpoint SERVICE_CONTROL_STOP !!!" "Chpoint Kill Service !!!")

# Every service's event log calls, as Wine traces them for services.exe
# (tools/wine-run.sh starts the prefix so); Wine's event log stores nothing.
TRACE=$WINEPREFIX/services-trace.txt
# The adapter's key as the events name it, whole.
EVENT_KEY="HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\$ADAPTER_KEY"
CLASS_ROOT_NAME="HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class"
# The message table's texts, from events.mc (the build's table): "ID
# STRINGS TEXT", STRINGS the insertion strings the text takes.
MESSAGES=()
while IFS=$'\t' read -r id _ _ strings text; do MESSAGES+=("$id $strings $text"); done <"$EVENTS_TSV"
[ ${#MESSAGES[@]} -gt 0 ] || { echo "no messages in $EVENTS_TSV" >&2; exit 2; }
# Every event's last string.
VERSION=$(source_version "$ROOT")

WORK=$(mktemp -d)
INSTALLED=0
START_TIMES=()
# Every event the runs reported, as events_since gives them.
REPORTED=()

# --- Helpers -------------------------------------------------------------------


# Starts the service and waits for RUNNING; keeps the time from "sc start"
# to RUNNING and the seconds around the start for the log header's date.
start_service() {  # WHAT
  local rc=0 t0 t1 t2
  BEFORE_START=$(date +%s)
  t0=$(now_ms)
  wine_to "$WORK/sc-start.txt" sc start "$NAME" || rc=$?
  t1=$(now_ms)
  check "$1: sc start exit code" 0 "$rc"
  ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
  t2=$(now_ms)
  AFTER_RUNNING=$(date +%s)
  check "$1: status once running" "$RUNNING_STATUS" "$(head -n 1 "$WORK/wait.txt")"
  [ "$RC" -eq 0 ] || die "$1: the service never reached RUNNING: $(cat "$WORK/wait.txt")"
  echo "$1: sc start returned after $((t1 - t0)) ms, RUNNING seen $((t2 - t0)) ms after sc start"
  START_TIMES+=($((t2 - t0)))
}

# The stop control, the process's own exit code and the final report. The
# control's answer is the status when the handler returned: stop-pending,
# since ServiceMain's thread reports stopped once the job is done, or already
# stopped when that thread was quicker.
stop_service() {  # WHAT
  ctl "$WORK/stop.txt" stop "$NAME" "$WAIT_MS"
  local answer
  answer=$(head -n 1 "$WORK/stop.txt")
  [ "$answer" = "control: ok $STOP_PENDING_STATUS" ] || answer="control: ok $STOPPED_STATUS"
  check_file "$1: stop" "$WORK/stop.txt" "$answer
process_exit=0
final: $STOPPED_STATUS"
}

# The whole log: CR LF line ends, the dated header, then exactly the lines
# given, with the worker's "Find RegKey" taken out first. FIND says whether
# that line must be there (once, somewhere after "ServiceMain 5"), must not
# be, or may be (a stop right after RUNNING can beat the worker).
check_log() {  # WHAT yes|no|any LINE...
  local what=$1 find=$2
  shift 2
  if [ ! -f "$LOG" ]; then
    fail "$what: no log at $LOG"
    return
  fi
  if LC_ALL=C grep -q -v $'\r$' "$LOG" || [ "$(tail -c 2 "$LOG" | od -An -tx1 | tr -d ' \n')" != 0d0a ]; then
    fail "$what: the log has a line not ended by CR LF"
  fi
  local -a lines body=()
  mapfile -t lines < <(sed 's/\r$//' "$LOG")
  local header=${lines[0]:-} stamp
  # msvcrt's asctime pads a one-digit day with a zero: "Sat Jan 02".
  if [[ $header =~ ^"=========== "([A-Z][a-z]{2}" "[A-Z][a-z]{2}" "[0-3][0-9]" "[0-2][0-9]:[0-5][0-9]:[0-6][0-9]" "[0-9]{4})$ ]]; then
    stamp=$(date -d "${BASH_REMATCH[1]}" +%s)
    if [ "$stamp" -lt $((BEFORE_START - 1)) ] || [ "$stamp" -gt $((AFTER_RUNNING + 1)) ]; then
      fail "$what: header dated ${BASH_REMATCH[1]}, not at this start"
    fi
  else
    fail "$what: header line [$header]"
  fi
  check "$what: version line" " Ver: $VERSION ====" "${lines[1]:-}"
  local i finds=0 at=-1 sm5=-1
  for ((i = 2; i < ${#lines[@]}; i++)); do
    if [ "${lines[i]}" = "Chpoint Find RegKey" ]; then
      finds=$((finds + 1))
      at=$i
      continue
    fi
    if [ "${lines[i]}" = "Chpoint ServiceMain 5" ]; then sm5=$i; fi
    body+=("${lines[i]}")
  done
  case "$find" in
    yes) [ "$finds" -eq 1 ] && [ "$sm5" -ge 0 ] && [ "$at" -gt "$sm5" ] ||
           fail "$what: \"Find RegKey\" $finds times, at line $at, \"ServiceMain 5\" at $sm5" ;;
    no) check "$what: \"Find RegKey\" lines" 0 "$finds" ;;
    any) [ "$finds" -le 1 ] || fail "$what: \"Find RegKey\" $finds times" ;;
  esac
  if ! diff -u <(printf '%s\n' "$@") <(printf '%s\n' "${body[@]}") >"$WORK/diff.txt"; then
    fail "$what: log lines (- expected, + got; \"Find RegKey\" taken out):"
    cat "$WORK/diff.txt" >&2
  fi
}

# Whether a traced event is the one expected: field by field, since Wine
# cuts a long string short in its trace, ending it in '"..', wherever that
# string stands.
same_event() {  # WANT GOT
  [ "$1" = "$2" ] && return 0
  local -a want got
  IFS='|' read -r -a want <<<"$1"
  IFS='|' read -r -a got <<<"$2"
  [ ${#want[@]} -eq ${#got[@]} ] || return 1
  local i cut
  for ((i = 0; i < ${#want[@]}; i++)); do
    [ "${want[i]}" = "${got[i]}" ] && continue
    cut=${got[i]%\"..}
    [ "$cut" != "${got[i]}" ] && [ "${want[i]#"$cut"}" != "${want[i]}" ] || return 1
  done
}

# Waits (bounded, about 10 s) until COUNT events have been reported since
# the trace had SIZE bytes, then checks that they are exactly those given.
check_events() {  # WHAT SIZE EVENT...
  local what=$1 size=$2
  shift 2
  [ -f "$TRACE" ] || { fail "$what: no event trace at $TRACE"; return; }
  for _ in $(seq 500); do
    [ "$(events_since "$size" | wc -l)" -ge $# ] && break
    sleep 0.02
  done
  local -a got
  mapfile -t got < <(events_since "$size")
  REPORTED+=("${got[@]}")
  local i same=1
  [ ${#got[@]} -eq $# ] || same=0
  for ((i = 0; same && i < $#; i++)); do
    same_event "${*:i+1:1}" "${got[i]}" || same=0
  done
  if [ "$same" -eq 0 ]; then
    fail "$what: events (- expected, + got; Wine's trace cuts long strings at '\"..'):"
    diff -u <(printf '%s\n' "$@") <(printf '%s\n' "${got[@]}") >&2
  fi
}

# The values the job writes, in its order: a key refusing them names each,
# with the system's text for the code.
refused_values() {
  local out="" name text
  ctl "$WORK/text.txt" error-text 5
  text=$(cat "$WORK/text.txt")
  for name in AppmodeSelectionDialogVisible ApplicationLaunchMode EnableTooltips Display1_67568640ColorEx \
      MP_HueSat_4070400_size_24 Display1_68092928ColorEx MP_HueSat_40F0400_size_24; do
    out+="${out:+; }$name (error 5: $text)"
  done
  echo "$out"
}

on_exit service_cleanup

# --- Set-up ----------------------------------------------------------------------

# The persistent server first, then one ordinary program, before any
# service program can run (the fixture does it too; this makes the script
# safe on its own).
"$ROOT/tools/wine-run.sh" --up

remove_leftover_service
install_service

# --- Set A: no binary "_oglapp_brink.exe" in any class's "0000" --------------------

step "set A: start, controls, stop"
rm -f "$LOG"
load_fixture adapter
EVENTS_AT=$(trace_size)
start_service "set A"
check_job "set A" A
check_events "set A" "$EVENTS_AT" "4 0x40000064|$EVENT_KEY|ControlSet001|A||$VERSION"

# Code, what ControlService gives, and the handler's own message. Refused
# codes never reach the handler and leave no line. Shutdown (5) and the
# device codes cannot be sent under Wine at all (87); pause and continue are
# not accepted (1052). Their paths run on the host layer's tests.
CONTROLS=(
  "4 ok SERVICE_CONTROL_INTERROGATE !!!"
  "6 ok"
  "0x80 ok"
  "0xff ok"
  "2 1052"
  "3 1052"
  "7 1052"
  "10 1052"
  "5 87"
  "11 87"
  "12 87"
  "0x40 87"
  "0 87"
)
handler_lines=()
for entry in "${CONTROLS[@]}"; do
  read -r code result message <<<"$entry"
  ctl "$WORK/control.txt" control "$NAME" "$code"
  if [ "$result" = ok ]; then
    check "control $code" "ok $RUNNING_STATUS" "$(cat "$WORK/control.txt")"
    handler_lines+=("Chpoint ServiceCtrlHandler $(printf '0x%x' "$((code))")" "")
    if [ -n "$message" ]; then handler_lines+=("Chpoint $message"); fi
  else
    check "control $code" "error=$result" "$(cat "$WORK/control.txt")"
  fi
done
ctl "$WORK/query.txt" query "$NAME"
check "set A: status after the controls" "$RUNNING_STATUS" "$(cat "$WORK/query.txt")"
stop_service "set A"
check_log "set A" yes "${START_LINES[@]}" "${handler_lines[@]}" "${STOP_LINES[@]}"
# Neither the controls nor the stop add an event: the SCM logs stops itself.
check_events "set A, after the stop" "$EVENTS_AT" "4 0x40000064|$EVENT_KEY|ControlSet001|A||$VERSION"

# --- Started from a console ------------------------------------------------------

step "started from a console"
# Right after a service of ours has stopped, the dispatcher fails at once.
rm -f "$LOG"
mkdir "$WORK/console"
(cd "$WORK/console" && ctl "$WORK/run.txt" run "$WIN_QUELMO")
check "console run" "exit_code=1063" "$(tail -n 1 "$WORK/run.txt" | tr -d '\r')"
# It says what it is, instead of failing silently.
check "console run: first line" "Quelmo $VERSION is a Windows service: at each start it writes the display adapter's" \
  "$(head -n 1 "$WORK/run.txt" | tr -d '\r')"
[ ! -e "$WORK/console/T_KWZ.txt" ] || fail "console run: a log in its current directory"
[ ! -e "$LOG" ] || fail "console run: a log in C:\\windows"

# --- Set P: a binary "_oglapp_brink.exe" in another class's "0000" ---------------------

step "set P: start, stop"
# The log of set A's run is still there: a new start must begin it afresh.
printf 'old line\r\n' >"$LOG"
load_fixture adapter-brink
EVENTS_AT=$(trace_size)
start_service "set P"
check_job "set P" P
stop_service "set P"
check_events "set P" "$EVENTS_AT" "4 0x40000064|$EVENT_KEY|ControlSet001|P||$VERSION"
check_log "set P" yes "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- No adapter key: a gamma value only in "0001" ----------------------------------------

step "no adapter key: start, stop"
load_fixture no-adapter
EVENTS_AT=$(trace_size)
start_service "no adapter"
wait_for_log_line "Chpoint ServiceMain 6" || fail "no adapter: \"ServiceMain 6\" never logged"
check_events "no adapter" "$EVENTS_AT" "2 0x80000066|HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class|$VERSION"
ctl "$WORK/query.txt" query "$NAME"
check "no adapter: status while idle" "$RUNNING_STATUS" "$(cat "$WORK/query.txt")"
stop_service "no adapter"
dump_class_root "$WORK/after.txt"
check_file "no adapter: class root unchanged" "$WORK/after.txt" "$(cat "$WORK/before.txt")"
check_log "no adapter" no "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- An adapter key that refuses setting values ------------------------------------------

step "adapter key refusing KEY_SET_VALUE: start, stop"
load_fixture adapter
refuse_rights "$EVENT_KEY" 2
EVENTS_AT=$(trace_size)
start_service "refusing key"
# The event comes after the last write was tried: then nothing was written.
check_events "refusing key" "$EVENTS_AT" "1 0xC0000065|$EVENT_KEY|$(refused_values)|7||$VERSION"
dump_class_root "$WORK/after.txt"
check_file "refusing key: class root unchanged" "$WORK/after.txt" "$(cat "$WORK/before.txt")"
stop_service "refusing key"
# Logged as found, as before: the checkpoint log is the same whatever the
# writes gave.
check_log "refusing key" yes "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- A class root whose access list denies listing its classes -----------------------------

step "class root denying KEY_ENUMERATE_SUB_KEYS: start, stop"
load_fixture adapter
refuse_rights "$CLASS_ROOT" 8
EVENTS_AT=$(trace_size)
start_service "denied class root"
ctl "$WORK/text.txt" error-text 5
# The search could not run: not "no adapter" (102), and nothing written.
check_events "denied class root" "$EVENTS_AT" \
  "1 0xC0000068|$CLASS_ROOT_NAME|5|$(cat "$WORK/text.txt")|opening $CLASS_ROOT_NAME|$VERSION"
stop_service "denied class root"
# An access list that grants all again, or the fixture's reload and the
# later tests could not list the class root.
refuse_rights "$CLASS_ROOT" 0
dump_class_root "$WORK/after.txt"
check_file "denied class root: class root unchanged" "$WORK/after.txt" "$(cat "$WORK/before.txt")"
check_log "denied class root" no "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- The adapter's key unreadable, a gamma value in a later class ----------------------------

step "adapter key denying KEY_QUERY_VALUE, a gamma value in the media class: start, stop"
load_fixture adapter
refuse_rights "$EVENT_KEY" 1
EVENTS_AT=$(trace_size)
start_service "unreadable adapter key"
ctl "$WORK/text.txt" error-text 5
# The media class's match comes after a class that could not be looked at:
# no match, nothing written, and the event names the key.
check_events "unreadable adapter key" "$EVENTS_AT" \
  "1 0xC0000068|$CLASS_ROOT_NAME|5|$(cat "$WORK/text.txt")|opening $EVENT_KEY|$VERSION"
stop_service "unreadable adapter key"
refuse_rights "$EVENT_KEY" 0
dump_class_root "$WORK/after.txt"
check_file "unreadable adapter key: class root unchanged" "$WORK/after.txt" "$(cat "$WORK/before.txt")"
check_log "unreadable adapter key" no "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- A class key unreadable where _oglapp_brink.exe may be --------------------------------------

step "media class key denying KEY_QUERY_VALUE: the colour set on an incomplete search"
load_fixture adapter
MEDIA_EVENT_KEY="$CLASS_ROOT_NAME\\{4D36E96C-E325-11CE-BFC1-08002BE10318}\\0000"
refuse_rights "$MEDIA_EVENT_KEY" 1
EVENTS_AT=$(trace_size)
start_service "unreadable media key"
ctl "$WORK/text.txt" error-text 5
# Every value written, as set A; a Warning says the set may be wrong.
check_events "unreadable media key" "$EVENTS_AT" \
  "2 0x8000006A|$EVENT_KEY|ControlSet001|A|opening $MEDIA_EVENT_KEY|5|$(cat "$WORK/text.txt")|$VERSION"
refuse_rights "$MEDIA_EVENT_KEY" 0
check_job "unreadable media key" A
stop_service "unreadable media key"
check_log "unreadable media key" yes "${START_LINES[@]}" "${STOP_LINES[@]}"

# --- The message table ------------------------------------------------------------------------

step "each event's text, from the message file quelmo-messages.dll"
# The text of message ID with the strings put in, as the table gives it.
expected_text() {  # ID STRING...
  local entry want="" i placeholder
  for entry in "${MESSAGES[@]}"; do [ "${entry%% *}" != "$1" ] || want=${entry#* * }; done
  for ((i = 1; i < $#; i++)); do
    placeholder="%$i"
    want=${want//"$placeholder"/"${*:i+1:1}"}
  done
  echo "$want"
}
for entry in "${MESSAGES[@]}"; do
  read -r id strings _ <<<"$entry"
  placeholders=()
  for ((i = 1; i <= strings; i++)); do placeholders+=("%$i"); done
  ctl "$WORK/render.txt" render-event "$WIN_MESSAGES" "$id" "${placeholders[@]}"
  check "message $id, strings as placeholders" "${entry#* * }" "$(cat "$WORK/render.txt")"
done
for strings in "0x40000064|$EVENT_KEY|ControlSet001|A||$VERSION" \
    "0xC0000067|the running report|13|The data is invalid.|$VERSION"; do
  IFS='|' read -r -a field <<<"$strings"
  ctl "$WORK/render.txt" render-event "$WIN_MESSAGES" "${field[@]}"
  check "message ${field[0]} with strings" "$(expected_text "${field[@]}")" "$(cat "$WORK/render.txt")"
done
# Each event the runs above reported, with its own strings, as Event Viewer
# would show it from the registered message file. Strings Wine's trace cut
# short ('"..') cannot be put in whole.
[ ${#REPORTED[@]} -gt 0 ] || fail "no reported events to render"
for event in "${REPORTED[@]}"; do
  IFS='|' read -r -a field <<<"${event#* }"
  case "$event" in *'"..'*) continue ;; esac
  want=$(expected_text "${field[@]}")
  [ -n "$want" ] || { fail "reported event ${field[0]} is not in the message table"; continue; }
  ctl "$WORK/render.txt" render-event "$WIN_MESSAGES" "${field[@]}"
  check "reported event ${field[0]}, rendered" "$want" "$(cat "$WORK/render.txt")"
done
# The message file is the only one: quelmo.exe carries no table of its own.
ctl "$WORK/render.txt" render-event "$WIN_QUELMO" 0x40000064 %1 %2 %3
[ "$RC" -ne 0 ] && grep -q '^error=' "$WORK/render.txt" ||
  fail "quelmo.exe still renders event 0x40000064: $(cat "$WORK/render.txt")"

# --- A log that cannot be opened: a directory in its place ---------------------------------

step "log cannot be opened: start, stop"
rm -rf "$LOG"
mkdir "$LOG"
load_fixture adapter
start_service "no log"
check_job "no log" A
stop_service "no log"
[ -d "$LOG" ] && [ -z "$(ls -A "$LOG")" ] || fail "no log: something was written in place of the log"
rmdir "$LOG"

# --- More starts, for the timing -----------------------------------------------------------

step "start and stop at once, three times"
ctl "$WORK/load.txt" load-fixture adapter
for run in 1 2 3; do
  start_service "run $run"
  stop_service "run $run"
  check_log "run $run" any "${START_LINES[@]}" "${STOP_LINES[@]}"
done

# --- Uninstall -----------------------------------------------------------------------------

step "uninstalling"
rc=0
wine_to "$WORK/delete.txt" sc delete "$NAME" || rc=$?
check "sc delete exit code" 0 "$rc"
ctl "$WORK/query.txt" query "$NAME"
check "query after delete" "error=1060" "$(cat "$WORK/query.txt")"
[ "$rc" -ne 0 ] || INSTALLED=0

sorted=$(printf '%s\n' "${START_TIMES[@]}" | sort -n | tr '\n' ' ')
echo "sc start to RUNNING over ${#START_TIMES[@]} starts, in ms (sorted): $sorted"

finish_checks
