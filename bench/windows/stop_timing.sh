#!/usr/bin/env bash
# How long quelmo.exe lives on under Wine after the service control manager
# has taken its SERVICE_STOPPED: an installer that stops the service and at
# once removes its files finds the exe in use for that long.
# It measures and prints; it asserts nothing.
#
#   bench/windows/stop_timing.sh QUELMO_EXE ROUNDS [--busy]
#
# --busy keeps every core busy (one shell loop per CPU) while it measures.
# Builds quelmo_ctl (for the sample registry) into build/bench-windows, makes
# a throwaway Wine prefix whose services.exe traces the "service" channel,
# loads the "adapter" fixture, installs QUELMO_EXE as the demand-start
# service Quelmo, starts and stops it once unmeasured, then ROUNDS times:
# sc start, wait (sc query) for RUNNING, sc stop. Each round's figure is the
# milliseconds, on the Linux clock, from the moment services.exe's trace
# shows it taking the service's SERVICE_STOPPED to the moment the service's
# process has left /proc (or is a zombie: exited, not yet reaped). Both are
# polled every 0.2 ms by this shell, so a figure is good to about 0.5 ms on
# a quiet machine; on a busy one the shell waits for a CPU too, and a round
# whose process was gone before the stop was seen counts as 0.
# Then min, median, 95th percentile and max, and how many rounds the
# process was still there when the stopped state was first seen.
# The process is found by its name, so QUELMO_EXE must be called quelmo.exe.
# Everything it makes is removed on exit, also when interrupted.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

usage() { echo "usage: bench/windows/stop_timing.sh QUELMO_EXE ROUNDS [--busy]" >&2; exit 2; }
[ $# -eq 2 ] || { [ $# -eq 3 ] && [ "$3" = --busy ]; } || usage
[[ $2 =~ ^[1-9][0-9]*$ ]] || usage
[ -f "$1" ] || { echo "stop_timing: no such file: $1" >&2; exit 2; }
[ "${1##*/}" = quelmo.exe ] || { echo "stop_timing: the exe must be called quelmo.exe" >&2; exit 2; }
QUELMO=$(realpath "$1")
ROUNDS=$2
BUSY=0
[ $# -lt 3 ] || BUSY=1
cd "$(dirname "$0")/../.."
ROOT=$PWD

BUILD=$ROOT/build/bench-windows
NAME=Quelmo
WIN_QUELMO="Z:${QUELMO//\//\\}"
case "$WIN_QUELMO" in *" "*) echo "stop_timing: binpath= cannot take the space in $QUELMO" >&2; exit 2 ;; esac
# Bounds, in seconds, of the waits that sc's own time limits do not cover.
RUNNING_WAIT_S=20
STOP_WAIT_S=20
POLL_S=0.0002

for tool in cmake ninja x86_64-w64-mingw32-g++-posix wine wineboot wineserver timeout mkfifo; do
  command -v "$tool" >/dev/null || { echo "stop_timing: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done

# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=bench/windows/bench-lib.sh
. "$ROOT/bench/windows/bench-lib.sh"
make_throwaway quelmo-stop-timing
# services.exe's standard error, which every service inherits.
TRACE=$WINEPREFIX/service-trace.txt

BUSY_PIDS=()
STOPPER=""

die() { echo "stop_timing: $*" >&2; exit 1; }

cleanup() {
  local rc=$?
  begin_throwaway_cleanup
  # The busy loops first: the clean-up must not compete with them.
  local pid
  for pid in "${BUSY_PIDS[@]}"; do kill -KILL "$pid" 2>/dev/null; done
  for pid in "${BUSY_PIDS[@]}"; do wait "$pid" 2>/dev/null; done
  [ -z "$STOPPER" ] || end_group "$STOPPER"
  end_throwaway "$rc" stop_timing
}
on_exit cleanup

# Wine calls without the trace reader (fd 5) and the ticker (fd 6), so that
# no Wine process keeps them.
wine_call() { wine_to "$@" 5<&- 6<&-; }  # FILE COMMAND...

# --- Build, prefix, service ------------------------------------------------------

echo "Building quelmo_ctl into ${BUILD#"$ROOT"/} ..."
build_bench_targets quelmo_ctl
CTL=$BUILD/tests/e2e/quelmo_ctl.exe

# As tools/wine-run.sh --up makes a prefix, but with the "service" channel
# traced in services.exe's first start: its standard error then holds each
# SetServiceStatus a service makes (with the state) and services.exe taking
# it, in the order they happen.
echo "Making a throwaway Wine prefix in $WINEPREFIX (about 15 s) ..."
mkdir -p "$WINEPREFIX"
bounded 180 wineboot -i </dev/null >/dev/null 2>&1 || die "wineboot -i failed"
bounded 60 wineserver -w </dev/null >/dev/null 2>&1 || true
bounded 30 wineserver -p </dev/null >/dev/null 2>&1 || die "the prefix's server did not start"
WINEDEBUG=-all,+service bounded 60 wine cmd /c exit 0 </dev/null >/dev/null 2>"$TRACE" ||
  die "the prefix did not boot"

wine_call "$WORK/load.txt" "$CTL" load-fixture adapter || die "load-fixture: $(cat "$WORK/load.txt")"
wine_call "$WORK/create.txt" sc create "$NAME" binpath= "$WIN_QUELMO" type= own start= demand ||
  die "sc create: $(tr -d '\r' <"$WORK/create.txt")"

# Read from the end of the trace as it grows; a sleep that starts no process.
exec 5<"$TRACE"
mkfifo "$WORK/tick"
exec 6<>"$WORK/tick"
PENDING=""

# The next whole line of the trace into LINE; fails when there is none yet,
# keeping a half-written line for the next call.
next_line() {
  local part=""
  if IFS= read -r -u 5 part; then
    LINE=$PENDING$part
    PENDING=""
    return 0
  fi
  PENDING+=$part
  return 1
}

drain_trace() { while next_line; do :; done; }

# The state sc query reports, as its number (1 stopped, 4 running), or "-".
query_state() {
  wine_call "$WORK/query.txt" sc query "$NAME" || { echo -; return 0; }
  local state
  state=$(tr -d '\r' <"$WORK/query.txt" | awk '$1 == "STATE" { print $3; exit }')
  echo "${state:--}"
}

wait_for_state() {  # STATE SECONDS
  local deadline=$(($(now_us) + $2 * 1000000))
  while [ "$(query_state)" != "$1" ]; do
    [ "$(now_us)" -lt "$deadline" ] || return 1
    sleep 0.02
  done
}

# The Linux pid of this prefix's quelmo.exe: Wine shows the Windows command
# line, and other prefixes on the machine may run a quelmo.exe of their own.
find_service_pid() {
  local dir arg0 found=""
  for dir in /proc/[0-9]*; do
    arg0=""
    { IFS= read -r -d '' arg0 <"$dir/cmdline"; } 2>/dev/null || true
    arg0=${arg0##*[\\/]}
    [ "${arg0,,}" = quelmo.exe ] || continue
    grep -qzxF "WINEPREFIX=$WINEPREFIX" "$dir/environ" 2>/dev/null || continue
    [ -z "$found" ] || return 1
    found=${dir#/proc/}
  done
  [ -n "$found" ] || return 1
  echo "$found"
}

# Whether the process has not yet exited; a zombie has (its files are closed).
alive() {  # PID
  local stat
  { IFS= read -r stat <"/proc/$1/stat"; } 2>/dev/null || return 1
  stat=${stat##*) }
  [[ $stat != [ZX]* ]]
}

# --- Rounds --------------------------------------------------------------------------

RESULTS=$WORK/results.tsv
: >"$RESULTS"

# One start and stop; with a round number, its figure goes into RESULTS.
round() {  # [ROUND]
  local label=${1:-warm-up} pid rc=0
  wine_call "$WORK/start.txt" sc start "$NAME" ||
    die "$label: sc start exited with $?: $(tr -d '\r' <"$WORK/start.txt")"
  wait_for_state 4 "$RUNNING_WAIT_S" || die "$label: not RUNNING after $RUNNING_WAIT_S s"
  pid=$(find_service_pid) || die "$label: not exactly one quelmo.exe in this prefix"
  drain_trace

  timeout -k 5 60 wine sc stop "$NAME" </dev/null >"$WORK/stop.txt" 2>>"$WORK/wine-stderr.txt" 3>&- 4>&- 5<&- 6<&- &
  STOPPER=$!

  # The service's SetServiceStatus with the state 1 (stopped), then the next
  # svcctl_SetServiceStatus: services.exe taking it. The call is synchronous,
  # so nothing of the service's comes between.
  # No $(...) in this loop: each would start a process.
  local called=0 stopped="" there="" gone="" now=${EPOCHREALTIME/./}
  local deadline=$((now + STOP_WAIT_S * 1000000))
  while :; do
    now=${EPOCHREALTIME/./}
    if [ -z "$stopped" ]; then
      while next_line; do
        if [[ $LINE =~ :trace:service:SetServiceStatus\ [0-9A-Fa-f]+\ 0x10\ 0x1\  ]]; then
          called=1
        elif [ "$called" -eq 1 ] && [[ $LINE == *:trace:service:svcctl_SetServiceStatus\ * ]]; then
          stopped=${EPOCHREALTIME/./}
          if alive "$pid"; then there=1; else there=0; gone=$stopped; fi
          break
        fi
      done
    fi
    if [ -n "$stopped" ] && [ -z "$gone" ] && ! alive "$pid"; then gone=${EPOCHREALTIME/./}; fi
    [ -z "$gone" ] || break
    [ "$now" -lt "$deadline" ] ||
      die "$label: $([ -n "$stopped" ] && echo "quelmo.exe still there" || echo "no SERVICE_STOPPED taken") $STOP_WAIT_S s after sc stop"
    read -r -t "$POLL_S" -u 6 _ || true
  done

  wait "$STOPPER" || rc=$?
  STOPPER=""
  [ "$rc" -eq 0 ] || die "$label: sc stop exited with $rc: $(tr -d '\r' <"$WORK/stop.txt")"
  wait_for_state 1 "$RUNNING_WAIT_S" || die "$label: sc query does not say STOPPED"
  [ -z "${1:-}" ] || printf '%s\t%s\t%s\n' "$1" "$(((gone - stopped) / 10))" "$there" >>"$RESULTS"
}

if [ "$BUSY" -eq 1 ]; then
  echo "Keeping all $(nproc) CPUs busy ..."
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) </dev/null >/dev/null 2>&1 3>&- 4>&- 5<&- 6<&- &
    BUSY_PIDS+=($!)
  done
fi

echo "Measuring $ROUNDS rounds of $QUELMO ..."
round
started=$(date +%s)
for r in $(seq "$ROUNDS"); do round "$r"; done
elapsed=$(($(date +%s) - started))

# --- Report ---------------------------------------------------------------------------

wine_call "$WORK/version.txt" --version || true
echo
echo "$QUELMO, stopped under $(cat "$WORK/version.txt"), $ROUNDS rounds in $elapsed s;"
echo "$([ "$BUSY" -eq 1 ] && echo "all CPUs kept busy" || echo "no load of our own");" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs."
echo "Milliseconds from services.exe taking SERVICE_STOPPED to quelmo.exe gone:"
awk -F'\t' '
  { ms[NR] = $2 / 100; there += $3; printf "  round %3d  %7.2f%s\n", $1, ms[NR], $3 ? "" : "  (already gone)" }
  END {
    n = NR
    for (i = 2; i <= n; i++) for (j = i; j > 1 && ms[j - 1] > ms[j]; j--) { t = ms[j]; ms[j] = ms[j - 1]; ms[j - 1] = t }
    median = n % 2 ? ms[(n + 1) / 2] : (ms[n / 2] + ms[n / 2 + 1]) / 2
    p95 = int(0.95 * n); if (p95 < 0.95 * n) p95++
    printf "min %.2f  median %.2f  p95 %.2f  max %.2f\n", ms[1], median, ms[p95], ms[n]
    printf "quelmo.exe still there when the stop was first seen: %d of %d rounds\n", there, n
  }' "$RESULTS"
