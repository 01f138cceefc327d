#!/usr/bin/env bash
# A stop while the settings job runs, under Wine. A registry with enough
# classes before the adapter's that the job's search takes about a second,
# the service started, and stopped as soon as its worker has started. Every
# start leaves exactly one outcome event, and the values it names: the job
# ended first (100, all seven values written), the stop began before the
# first write (107, none written), or the job was still running at the
# stop's bound (105, none written or the job's first values, each whole).
# Then a run of starts each stopped the moment it is seen running, racing
# the worker's start: each leaves one outcome event too.
#   stop_during_job_e2e.sh QUELMO_EXE QUELMO_CTL_EXE EVENT_TABLE_H [CLASSES [STARTS]]
#   (WINEPREFIX must be set; EVENT_TABLE_H is the build's log/event_table.h)
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -ge 3 ] && [ $# -le 5 ] || {
  echo "usage: $0 QUELMO_EXE QUELMO_CTL_EXE EVENT_TABLE_H [CLASSES [STARTS]]" >&2
  exit 2
}
QUELMO=$(realpath "$1")
CTL=$(realpath "$2")
EVENT_TABLE=$(realpath "$3")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

# Measured under Wine 8 on a busy machine (2026-12-21): with 1000 classes
# of 24 values the job's event came 0.6 to 1.5 s after RUNNING, within the
# stop's wait for it; with 2000, 3.5 s, past it. Made by the client in
# about 1 s (regedit took 2.4 s for the same .reg file). The search's own
# time is measured and printed by the first run below.
CLASSES=${4:-1000}
STARTS=${5:-10}
VALUES_PER_CLASS=24
NAME=Quelmo
WIN_QUELMO="Z:${QUELMO//\//\\}"
case "$WIN_QUELMO" in *" "*) echo "no spaces allowed in $QUELMO" >&2; exit 2 ;; esac
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
WAIT_MS=10000
TRACE=$WINEPREFIX/services-trace.txt
VERSION=$(source_version "$ROOT")
EVENT_KEY="HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class\\$ADAPTER_KEY"
# How long a stop waits for the job, as the service defines it.
JOB_WAIT_MS=$(sed -n 's/^const DWORD kJobStopWaitMs = \([0-9]*\);.*/\1/p' "$ROOT/service/service.h")
[ -n "$JOB_WAIT_MS" ] || { echo "no kJobStopWaitMs in service/service.h" >&2; exit 2; }
CLASS_ROOT_NAME="HKEY_LOCAL_MACHINE\\SYSTEM\\ControlSet001\\Control\\Class"
# "TYPE 0xID" of an event, as events_since gives it, from the build's table
# (the type numbers are those of EVENTLOG_*_TYPE).
event_head() {  # kEventName
  local id type
  id=$(sed -n "s/^const DWORD $1 = \(0x[0-9A-F]*\);\$/\1/p" "$EVENT_TABLE")
  type=$(sed -n "s/^ *{$1, \(EVENTLOG_[A-Z]*_TYPE\), .*/\1/p" "$EVENT_TABLE")
  case "$type" in
    EVENTLOG_ERROR_TYPE) type=1 ;;
    EVENTLOG_WARNING_TYPE) type=2 ;;
    EVENTLOG_INFORMATION_TYPE) type=4 ;;
    *) type="" ;;
  esac
  [ -n "$id" ] && [ -n "$type" ] || { echo "no event $1 in $EVENT_TABLE" >&2; exit 2; }
  echo "$type $id"
}
WRITTEN=$(event_head kEventSettingsWritten)
CUT_OFF=$(event_head kEventJobCutOff)
STOPPED_BEFORE=$(event_head kEventStoppedBeforeWriting)
STOPPED_STATUS="type=16 state=1 accepted=13 exit=0 specific=0 checkpoint=0 hint=0"
STOP_PENDING_STATUS="type=16 state=3 accepted=13 exit=0 specific=0 checkpoint=1 hint=3000"
START_LINES=("Chpoint ServiceMain 1" "Chpoint ServiceMain 2" "Chpoint ServiceMain 3" "Chpoint ServiceMain 4"
             "Chpoint ServiceMain 5" "Chpoint Start Thread Success" "Chpoint ServiceMain 6")
STOP_LINES=("Chpoint ServiceCtrlHandler 0x1" "" "Chpoint SERVICE_CONTROL_STOP !!!" "Chpoint Kill Service !!!")

WORK=$(mktemp -d)
INSTALLED=0
on_exit service_cleanup

"$ROOT/tools/wine-run.sh" --up
remove_leftover_service
install_service

step "a registry of $CLASSES more classes of $VALUES_PER_CLASS values"
t0=$(now_ms)
ctl "$WORK/load.txt" load-fixture adapter
[ "$RC" -eq 0 ] || die "load-fixture: $(cat "$WORK/load.txt")"
ctl "$WORK/add.txt" add-classes "$CLASSES" "$VALUES_PER_CLASS"
[ "$RC" -eq 0 ] || die "add-classes: $(cat "$WORK/add.txt")"

# The adapter's key alone, as dump_class_root gives its values.
dump_adapter_key() {  # FILE
  ctl "$1.raw" dump-values "$CLASS_ROOT\\$ADAPTER_KEY"
  [ "$RC" -eq 0 ] || { fail "dump-values: $(cat "$1.raw")"; }
  E2E_KEY=$ADAPTER_KEY awk -v OFS='\t' '{ print ENVIRON["E2E_KEY"], $0 }' "$1.raw" | LC_ALL=C sort >"$1"
}

# The one outcome event of a start whose process has ended, since the trace
# had SIZE bytes, and the values it left (AFTER) against those before the
# start (BEFORE), both as dump_class_root gives them. OUTCOME says which.
check_outcome() {  # WHAT SIZE BEFORE AFTER
  local what=$1 before=$3 after=$4 events n
  mapfile -t events < <(events_since "$2")
  check "$what: events" 1 "${#events[@]}"
  case "${events[0]:-}" in
    "$WRITTEN|$EVENT_KEY|ControlSet001|A||$VERSION")
      # The job's own outcome: the whole key, and nothing else changed.
      OUTCOME=100
      expected_tree "$before" A >"$WORK/expected.txt"
      check_file "$what: the job ended first" "$after" "$(cat "$WORK/expected.txt")"
      ;;
    "$STOPPED_BEFORE|$CLASS_ROOT_NAME|before the job began|$VERSION" | \
      "$STOPPED_BEFORE|$CLASS_ROOT_NAME|during the search, before the first write|$VERSION")
      # The stop began before the first write: nothing changed.
      case "${events[0]}" in *"|before the job began|"*) OUTCOME=107-before ;; *) OUTCOME=107-search ;; esac
      check_file "$what: stopped before writing" "$after" "$(cat "$before")"
      ;;
    "$CUT_OFF|$JOB_WAIT_MS|$VERSION")
      # Cut off: what was written is the first values of the job (the
      # table's order is the job's), each whole, and nothing else changed.
      seven_values A
      check "$what: cut off: lines removed or changed" "" "$(LC_ALL=C comm -23 "$before" "$after")"
      LC_ALL=C comm -13 "$before" "$after" >"$WORK/wrote.txt"
      n=$(wc -l <"$WORK/wrote.txt")
      head -n "$n" "$WORK/seven.txt" | E2E_KEY=$ADAPTER_KEY awk -v OFS='\t' '{ print ENVIRON["E2E_KEY"], $0 }' |
        LC_ALL=C sort >"$WORK/first.txt"
      [ "$n" -eq 0 ] ||
        check_file "$what: cut off: the values written, the job's first $n" "$WORK/wrote.txt" "$(cat "$WORK/first.txt")"
      OUTCOME="105 after $n values"
      ;;
    *)
      OUTCOME=none
      fail "$what: not one outcome event of 100, 105, 107: ${events[*]:-none}"
      ;;
  esac
}

# Puts the adapter's key back as the registry was made.
# A start on a fresh log: EVENTS_AT marks where its events begin, and
# t_running when RUNNING was seen.
start_until_running() {
  rm -f "$LOG"
  EVENTS_AT=$(trace_size)
  local rc=0
  wine_to "$WORK/sc-start.txt" sc start "$NAME" || rc=$?
  check "sc start exit code" 0 "$rc"
  ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
  [ "$RC" -eq 0 ] || die "the service never reached RUNNING: $(cat "$WORK/wait.txt")"
  t_running=$(now_ms)
}

reset_adapter_key() {
  ctl "$WORK/reset.txt" delete-seven "$CLASS_ROOT\\$ADAPTER_KEY"
  [ "$RC" -eq 0 ] || die "delete-seven: $(cat "$WORK/reset.txt")"
}

# Without the fixture's own value of one of the seven: every start below
# then finds the key as reset_adapter_key leaves it.
reset_adapter_key
dump_class_root "$WORK/before.txt"
echo "registry made and dumped in $(($(now_ms) - t0)) ms"

step "the job left to end: how long its search takes"
start_until_running
# "Find RegKey" comes once the searches are done, just before the writes.
wait_for_log_line "Chpoint Find RegKey" || die "\"Find RegKey\" never logged"
t_found=$(now_ms)
dump_after_job "$WORK/after.txt"
ctl "$WORK/stop.txt" stop "$NAME" "$WAIT_MS"
[ "$RC" -eq 0 ] || fail "stop: $(cat "$WORK/stop.txt")"
check_outcome "left to end" "$EVENTS_AT" "$WORK/before.txt" "$WORK/after.txt"
check "left to end: the outcome" 100 "$OUTCOME"
echo "searches done $((t_found - t_running)) ms after RUNNING was seen (polled every 20 ms)"

step "stop while the job runs"
reset_adapter_key
start_until_running
# Exactly the condition for a stop during the job: the worker has started.
wait_for_log_line "Chpoint ServiceMain 6" || die "\"ServiceMain 6\" never logged"
ctl "$WORK/stop.txt" stop "$NAME" "$WAIT_MS"
t_stopped=$(now_ms)
answer=$(head -n 1 "$WORK/stop.txt")
[ "$answer" = "control: ok $STOP_PENDING_STATUS" ] || answer="control: ok $STOPPED_STATUS"
check_file "stop" "$WORK/stop.txt" "$answer
process_exit=0
final: $STOPPED_STATUS"

# The process has ended: every event it reported is in the trace.
dump_class_root "$WORK/after.txt"
check_outcome "stopped while the job runs" "$EVENTS_AT" "$WORK/before.txt" "$WORK/after.txt"
echo "stop sent $((t_stopped - t_running)) ms after RUNNING (stopped then); outcome $OUTCOME"

# The log: the start, the stop, and "Find RegKey" at most once.
mapfile -t lines < <(sed 's/\r$//' "$LOG" | tail -n +3 | grep -vxF "Chpoint Find RegKey")
if ! diff -u <(printf '%s\n' "${START_LINES[@]}" "${STOP_LINES[@]}") <(printf '%s\n' "${lines[@]}") >"$WORK/diff.txt"; then
  fail "log lines (- expected, + got; \"Find RegKey\" taken out):"
  cat "$WORK/diff.txt" >&2
fi

step "$STARTS starts, each stopped the moment it runs"
# Only the adapter's key is looked at from here on: the stop above showed
# that nothing else changes, and dumping every class each time would take
# most of the test's time.
grep -F "$ADAPTER_KEY"$'\t' "$WORK/before.txt" >"$WORK/before-key.txt" || true
declare -A outcomes=()
for i in $(seq "$STARTS"); do
  reset_adapter_key
  rm -f "$LOG"
  EVENTS_AT=$(trace_size)
  # The client polls before the start, and stops on the first RUNNING it
  # sees: it may meet the service before its worker exists.
  wine_to "$WORK/race.txt" "$CTL" stop-when-running "$NAME" "$WAIT_MS" &
  racer=$!
  for _ in $(seq 500); do
    grep -qx waiting "$WORK/race.txt" 2>/dev/null && break
    sleep 0.02
  done
  grep -qx waiting "$WORK/race.txt" || { kill "$racer" 2>/dev/null; die "start $i: the client never polled"; }
  rc=0
  wine_to "$WORK/sc-start.txt" sc start "$NAME" || rc=$?
  check "start $i: sc start exit code" 0 "$rc"
  rc=0
  wait "$racer" || rc=$?
  check "start $i: stop-when-running exit code" 0 "$rc"
  check "start $i: stopped" "final: $STOPPED_STATUS" "$(tail -n 1 "$WORK/race.txt")"
  dump_adapter_key "$WORK/after-key.txt"
  check_outcome "start $i" "$EVENTS_AT" "$WORK/before-key.txt" "$WORK/after-key.txt"
  outcomes[$OUTCOME]=$((${outcomes[$OUTCOME]:-0} + 1))
done
for o in "${!outcomes[@]}"; do echo "outcome $o: ${outcomes[$o]} of $STARTS"; done

finish_checks
