#!/usr/bin/env bash
# A stop while the settings job runs, under Wine. A registry with enough
# classes before the adapter's that the job's searches take about a second,
# the service started, and stopped as soon as its worker has started. The
# stop waits for the job up to its bound: either the job ends first and its
# own event (all seven values written) comes, or it is cut off and event 105
# says so, with the values written until then the first of the job's, each
# with its right data. Never both, and never a half-written key reported as
# written.
#   stop_during_job_e2e.sh QUELMO_EXE QUELMO_CTL_EXE [CLASSES]   (WINEPREFIX must be set)
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 2 ] || [ $# -eq 3 ] || { echo "usage: $0 QUELMO_EXE QUELMO_CTL_EXE [CLASSES]" >&2; exit 2; }
QUELMO=$(realpath "$1")
CTL=$(realpath "$2")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

# Measured under Wine 8 on a busy machine (2026-12-21): with 1000 classes
# of 24 values the job's event came 0.6 to 1.5 s after RUNNING, within the
# stop's wait for it; with 2000, 3.5 s, past it. Made by the client in
# about 1 s (regedit took 2.4 s for the same .reg file).
CLASSES=${3:-1000}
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
dump_class_root "$WORK/before.txt"
echo "registry made and dumped in $(($(now_ms) - t0)) ms"

step "stop while the job runs"
rm -f "$LOG"
EVENTS_AT=$(trace_size)
rc=0
wine_to "$WORK/sc-start.txt" sc start "$NAME" || rc=$?
check "sc start exit code" 0 "$rc"
ctl "$WORK/wait.txt" wait-state "$NAME" 4 "$WAIT_MS"
[ "$RC" -eq 0 ] || die "the service never reached RUNNING: $(cat "$WORK/wait.txt")"
t_running=$(now_ms)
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
mapfile -t events < <(events_since "$EVENTS_AT")
dump_class_root "$WORK/after.txt"
echo "stop sent $((t_stopped - t_running)) ms after RUNNING (stopped then); events: ${events[*]:-none}"

check "events of the run" 1 "${#events[@]}"
case "${events[0]:-}" in
  "4 0x40000064|$EVENT_KEY|ControlSet001|A||$VERSION")
    # The job's own outcome: the whole key, and nothing else changed.
    expected_tree "$WORK/before.txt" A >"$WORK/expected.txt"
    check_file "the job ended first: class root" "$WORK/after.txt" "$(cat "$WORK/expected.txt")"
    ;;
  "1 0xC0000069|$JOB_WAIT_MS|$VERSION")
    # Cut off: what was written is the first values of the job (the
    # table's order is the job's), each whole, and nothing else changed.
    seven_values A
    check "cut off: lines removed or changed" "" "$(LC_ALL=C comm -23 "$WORK/before.txt" "$WORK/after.txt")"
    LC_ALL=C comm -13 "$WORK/before.txt" "$WORK/after.txt" >"$WORK/wrote.txt"
    n=$(wc -l <"$WORK/wrote.txt")
    head -n "$n" "$WORK/seven.txt" | E2E_KEY=$ADAPTER_KEY awk -v OFS='\t' '{ print ENVIRON["E2E_KEY"], $0 }' |
      LC_ALL=C sort >"$WORK/first.txt"
    [ "$n" -eq 0 ] || check_file "cut off: the values written, the job's first $n" "$WORK/wrote.txt" "$(cat "$WORK/first.txt")"
    echo "cut off after $n of the seven values"
    ;;
  *) fail "neither the job's event nor the cut-off one: ${events[0]:-none}" ;;
esac

# The log: the start, the stop, and "Find RegKey" at most once.
mapfile -t lines < <(sed 's/\r$//' "$LOG" | tail -n +3 | grep -vxF "Chpoint Find RegKey")
if ! diff -u <(printf '%s\n' "${START_LINES[@]}" "${STOP_LINES[@]}") <(printf '%s\n' "${lines[@]}") >"$WORK/diff.txt"; then
  fail "log lines (- expected, + got; \"Find RegKey\" taken out):"
  cat "$WORK/diff.txt" >&2
fi

finish_checks
