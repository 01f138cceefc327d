#!/usr/bin/env bash
# How long Quelmo takes to start under Wine, next to a service that does
# nothing (idle_service.cc: the same start-up and stop, no job, no log).
# It measures and prints; it checks only that each step is reached.
#
#   bench/windows/start_timing.sh [RUNS]      RUNS defaults to 10
#
# Builds the windows preset into build/bench-windows (only what changed),
# makes a throwaway Wine prefix, loads the client's "adapter" fixture and
# installs both services. Each run starts and stops each service once, in
# turns; the order flips every run, so a drift of the machine falls on both.
# Figures are milliseconds from the moment "wine sc start" is run:
#   sc       until sc returns (it waits for the process to connect only)
#   running  until the service control manager reports RUNNING
#   find     Quelmo only: until "Chpoint Find RegKey" is in its log
#   values   Quelmo only: until the last of its seven values is written
#   job      Quelmo only: values - running, the work after RUNNING, free of
#            the start's own noise
# quelmo_start_probe, started before sc, waits for notifications of each
# step rather than polling for them (see there why). Then medians, min and
# max, and the ratio Quelmo/idle of the median start-to-running times.
# Everything it makes is removed on exit, also when interrupted. Takes about
# 30 s after the build; the runs alone about 1.3 s each.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"
cd "$(dirname "$0")/../.."
ROOT=$PWD

RUNS=${1:-10}
if [ $# -gt 1 ] || ! [[ $RUNS =~ ^[1-9][0-9]*$ ]]; then
  echo "usage: bench/windows/start_timing.sh [RUNS]" >&2
  exit 2
fi

BUILD=$ROOT/build/bench-windows
QUELMO_NAME=Quelmo
IDLE_NAME=QuelmoIdle
WAIT_MS=10000

for tool in cmake ninja x86_64-w64-mingw32-g++-posix wine wineserver timeout flock; do
  command -v "$tool" >/dev/null || { echo "start_timing: $tool is missing; run tools/setup.sh" >&2; exit 1; }
done

# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=bench/windows/bench-lib.sh
. "$ROOT/bench/windows/bench-lib.sh"
make_throwaway quelmo-start-timing
# Under Wine a service's current directory is C:\windows.
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
WIN_LOG='C:\windows\T_KWZ.txt'

PROBE=""
SERVER_UP=0
INSTALLED=()

die() { echo "start_timing: $*" >&2; exit 1; }

cleanup() {
  local rc=$?
  begin_throwaway_cleanup
  # The probe too, before the prefix's server goes.
  [ -z "$PROBE" ] || end_group "$PROBE"
  if [ "$SERVER_UP" -eq 1 ]; then
    local name
    for name in "${INSTALLED[@]}"; do
      timeout -k 2 15 wine "$CTL" stop "$name" "$WAIT_MS" </dev/null >/dev/null 2>&1
      timeout -k 2 15 wine sc delete "$name" </dev/null >/dev/null 2>&1
    done
  fi
  end_throwaway "$rc" start_timing
}
on_exit cleanup

# --- Build, prefix, services -------------------------------------------------------

echo "Building into ${BUILD#"$ROOT"/} ..."
build_bench_targets quelmo quelmo_ctl quelmo_idle_service quelmo_start_probe
QUELMO=$BUILD/quelmo.exe
IDLE=$BUILD/bench/windows/quelmo_idle_service.exe
PROBE_EXE=$BUILD/bench/windows/quelmo_start_probe.exe
CTL=$BUILD/tests/e2e/quelmo_ctl.exe
case "$BUILD" in *" "*) die "binpath= cannot take the space in $BUILD" ;; esac

echo "Making a throwaway Wine prefix in $WINEPREFIX (about 15 s) ..."
SERVER_UP=1
bounded 180 tools/wine-run.sh --up || die "the prefix could not be made"

wine_to "$WORK/load.txt" "$CTL" load-fixture adapter || die "load-fixture: $(cat "$WORK/load.txt")"
for pair in "$QUELMO_NAME:$QUELMO" "$IDLE_NAME:$IDLE"; do
  name=${pair%%:*}
  exe=${pair#*:}
  wine_to "$WORK/create.txt" sc create "$name" binpath= "Z:${exe//\//\\}" type= own start= demand ||
    die "sc create $name: $(tr -d '\r' <"$WORK/create.txt")"
  INSTALLED+=("$name")
done

# --- Runs ----------------------------------------------------------------------------

RESULTS=$WORK/results.tsv
: >"$RESULTS"

# Milliseconds from T0 (microseconds) to the probe's figure for STEP, or
# "-"; "*" marks a step that the probe's slow poll found first.
since() {  # PROBE_OUTPUT STEP T0
  awk -v step="$2" -v t0="$3" '$1 == step { printf "%.1f%s", ($2 - t0) / 1000, $3 == "poll" ? "*" : ""; found = 1 }
    END { if (!found) printf "-" }' "$1"
}

measure() {  # RUN idle|Quelmo
  local run=$1 kind=$2 name out rc=0 t0 t1
  out=$WORK/probe-$run-$kind.txt
  local args=()
  if [ "$kind" = Quelmo ]; then
    name=$QUELMO_NAME
    args=("$WIN_LOG")
  else
    name=$IDLE_NAME
  fi
  # Afresh for every start: no values written yet, no old log. For both
  # services alike, because a Wine program run just before a start makes
  # that start quicker.
  wine_to "$WORK/load.txt" "$CTL" load-fixture adapter || die "load-fixture: $(cat "$WORK/load.txt")"
  rm -f "$LOG"

  timeout -k 5 30 wine "$PROBE_EXE" "$name" "$WAIT_MS" "${args[@]}" \
    </dev/null >"$out" 2>>"$WORK/wine-stderr.txt" 3>&- 4>&- &
  PROBE=$!
  for _ in $(seq 1000); do
    grep -q '^ready ' "$out" && break
    kill -0 "$PROBE" 2>/dev/null || break
    sleep 0.01
  done
  grep -q '^ready ' "$out" || die "run $run, $kind: the probe never got ready: $(cat "$out")"
  # Let the probe's own start die down: sc run at once took some 40 ms
  # longer here than with no probe at all, and no longer after 0.3 s.
  sleep 0.3

  t0=$(now_us)
  wine_to "$WORK/sc-start.txt" sc start "$name" || rc=$?
  t1=$(now_us)
  [ "$rc" -eq 0 ] || die "run $run: sc start $name exited with $rc"
  rc=0
  wait "$PROBE" || rc=$?
  PROBE=""
  [ "$rc" -eq 0 ] || die "run $run, $kind: the probe saw no complete start: $(tr '\n' ' ' <"$out")"

  printf '%s\t%s\t%.1f\t%s\t%s\t%s\n' "$run" "$kind" "$(((t1 - t0) / 100))e-1" "$(since "$out" running "$t0")" \
    "$(since "$out" find "$t0")" "$(since "$out" values "$t0")" >>"$RESULTS"

  rc=0
  wine_to "$WORK/stop.txt" "$CTL" stop "$name" "$WAIT_MS" || rc=$?
  grep -q '^final: .* state=1 ' "$WORK/stop.txt" ||
    die "run $run: $name did not stop (exit code $rc): $(tr '\n' ' ' <"$WORK/stop.txt")"
}

echo "Measuring $RUNS runs of each service ..."
started=$(date +%s)
for run in $(seq "$RUNS"); do
  if [ $((run % 2)) -eq 1 ]; then order=(idle Quelmo); else order=(Quelmo idle); fi
  for kind in "${order[@]}"; do measure "$run" "$kind"; done
done
elapsed=$(($(date +%s) - started))

# --- Report ---------------------------------------------------------------------------

echo
wine_to "$WORK/version.txt" --version || true
echo "Service start under $(cat "$WORK/version.txt"), $RUNS runs, $elapsed s;" \
  "load average $(cut -d' ' -f1-3 /proc/loadavg) on $(nproc) CPUs."
echo "Milliseconds from running \"wine sc start\" until it returns (sc), the service is RUNNING,"
echo "\"Chpoint Find RegKey\" is in the log (find) and the last of the seven values is written (values);"
echo "job = values - running."
echo
awk -F'\t' '
  function row(a, b, c, d, e, f, g) { printf "%-7s %-7s %8s %8s %8s %8s %8s\n", a, b, c, d, e, f, g }
  function keep(kind, col, x) { if (x != "-") { n[kind, col]++; fig[kind, col, n[kind, col]] = x + 0 } }
  # The median, min or max of one column of one service.
  function stat(kind, col, what,   m, i, j, t, s) {
    m = n[kind, col] + 0
    if (m == 0) return "-"
    for (i = 1; i <= m; i++) s[i] = fig[kind, col, i]
    for (i = 2; i <= m; i++) for (j = i; j > 1 && s[j - 1] > s[j]; j--) { t = s[j]; s[j] = s[j - 1]; s[j - 1] = t }
    if (what == "min") return sprintf("%.1f", s[1])
    if (what == "max") return sprintf("%.1f", s[m])
    return sprintf("%.1f", m % 2 ? s[(m + 1) / 2] : (s[m / 2] + s[m / 2 + 1]) / 2)
  }
  function summary(kind, what) {
    row(what, kind, stat(kind, 3, what), stat(kind, 4, what), stat(kind, 5, what), stat(kind, 6, what), stat(kind, 7, what))
  }
  BEGIN { row("run", "service", "sc", "running", "find", "values", "job") }
  {
    if ($0 ~ /\*/) polled = 1
    $7 = ($4 == "-" || $6 == "-") ? "-" : sprintf("%.1f", $6 - $4)
    row($1, $2, $3, $4, $5, $6, $7)
    for (c = 3; c <= 7; c++) keep($2, c, $c)
  }
  END {
    print ""
    summary("idle", "median"); summary("Quelmo", "median")
    summary("idle", "min"); summary("Quelmo", "min")
    summary("idle", "max"); summary("Quelmo", "max")
    q = stat("Quelmo", 4, "median"); i = stat("idle", 4, "median")
    print ""
    printf "Quelmo/idle, median sc start to RUNNING: %s / %s = %s\n", q, i, (i > 0 && q != "-") ? sprintf("%.2f", q / i) : "-"
    if (polled) print "* seen first by the probe\047s 50 ms safety poll, not by a notification: an upper bound"
  }' "$RESULTS"
