#!/usr/bin/env bash
# The model test's random trees under Wine's real registry, through the
# installed service. For each seed: build its tree, run the searches on it
# in quelmo_model itself, start the service, wait until the job is done,
# stop it, then compare everything under HKLM\SYSTEM\ControlSet001 and the
# log's "Find RegKey" line with what the model says.
#
# Where the model finds no key the worker writes nothing, so nothing outside
# shows that it has finished: the searches' answer and the job's result on
# those trees come from the run in quelmo_model, which has ended before its
# exit code is read; the service run then asserts only what its waits
# guarantee (RUNNING, "ServiceMain 6", a clean stop, no "Find RegKey", the
# registry as the model says).
#   model_e2e.sh QUELMO_EXE QUELMO_CTL_EXE QUELMO_MODEL_EXE   (WINEPREFIX must be set)
# QUELMO_MODEL_SEED (first seed) and QUELMO_MODEL_TREES (how many, default
# 30) pick the trees, as in the host test; a failing seed replays alone
# with QUELMO_MODEL_SEED=<seed> QUELMO_MODEL_TREES=1.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/../../tools/wine-layout.sh"

[ $# -eq 3 ] || { echo "usage: $0 QUELMO_EXE QUELMO_CTL_EXE QUELMO_MODEL_EXE" >&2; exit 2; }
QUELMO=$(realpath "$1")
CTL=$(realpath "$2")
MODEL=$(realpath "$3")
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
use_test_prefix

FIRST_SEED=${QUELMO_MODEL_SEED:-20261220}
TREES=${QUELMO_MODEL_TREES:-30}
[[ $FIRST_SEED =~ ^[0-9]+$ && $TREES =~ ^[0-9]+$ ]] || { echo "seed and count must be numbers" >&2; exit 2; }

# The service registers under this name; no other can be used.
NAME=Quelmo
# Z: is the prefix's view of /. The path must not need quoting in binpath=.
WIN_QUELMO="Z:${QUELMO//\//\\}"
case "$WIN_QUELMO" in *" "*) echo "no spaces allowed in $QUELMO" >&2; exit 2 ;; esac
# Under Wine a service's current directory is C:\windows.
LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
WAIT_MS=10000
STOPPED_STATUS="type=16 state=1 accepted=13 exit=0 specific=0 checkpoint=0 hint=0"
STOP_PENDING_STATUS="type=16 state=3 accepted=13 exit=0 specific=0 checkpoint=1 hint=3000"

WORK=$(mktemp -d)
# quelmo_model search logs where it runs: here, not in the build tree.
cd "$WORK"
INSTALLED=0
FAILED_SEEDS=()

log_count() {  # LINE
  [ -f "$LOG" ] || { echo 0; return; }
  tr -d '\r' <"$LOG" | grep -cxF "$1" || true
}


replay() {  # SEED
  echo "replay with QUELMO_MODEL_SEED=$1 QUELMO_MODEL_TREES=1 (on the host too: the same tree; quelmo_model describe $1 lists it)"
}

# A run that cannot go on: the seed, how far it got and what the program said.
die_seed() {  # SEED WHAT FILE
  die "seed $1: $2 (exit code $RC, $(($(now_ms) - SEED_T0)) ms into the seed): $(cat "$3")
  $(replay "$1")"
}

on_exit service_cleanup

# --- Set-up ----------------------------------------------------------------------

# The persistent server first, then one ordinary program, before any
# service program can run.
"$ROOT/tools/wine-run.sh" --up

remove_leftover_service
install_service

# --- The trees ----------------------------------------------------------------------

# One tree; returns 1 with the reasons in $WORK/why.txt when it disagrees
# with the model. A service that cannot be run at all ends the test.
run_seed() {  # SEED
  local seed=$1 what finds answer
  : >"$WORK/why.txt"
  rm -f "$LOG"
  run "$WORK/build.txt" "$MODEL" build "$seed"
  [ "$RC" -eq 0 ] || { cat "$WORK/build.txt" >"$WORK/why.txt"; return 1; }
  run "$WORK/expect.txt" "$MODEL" expect "$seed"
  [ "$RC" -eq 0 ] || die_seed "$seed" expect "$WORK/expect.txt"
  read -r what _ <"$WORK/expect.txt"
  OUTCOME=$(cat "$WORK/expect.txt")
  run "$WORK/search.txt" "$MODEL" search "$seed"
  [ "$RC" -eq 0 ] || cat "$WORK/search.txt" >>"$WORK/why.txt"

  run "$WORK/sc-start.txt" sc start "$NAME"
  [ "$RC" -eq 0 ] || die_seed "$seed" "sc start failed" "$WORK/sc-start.txt"
  run "$WORK/wait.txt" "$CTL" wait-state "$NAME" 4 "$WAIT_MS"
  [ "$RC" -eq 0 ] || die_seed "$seed" "the service never reached RUNNING" "$WORK/wait.txt"

  if [ "$what" = found ]; then
    run "$WORK/job.txt" "$MODEL" wait-job "$seed" "$WAIT_MS"
    [ "$RC" -eq 0 ] || cat "$WORK/job.txt" >>"$WORK/why.txt"
    wait_for_log_line "Chpoint Find RegKey" || echo "no \"Find RegKey\" in the log" >>"$WORK/why.txt"
  else
    RC=0
    wait_for_log_line "Chpoint ServiceMain 6" || die_seed "$seed" "\"ServiceMain 6\" never logged" "$LOG"
  fi

  run "$WORK/stop.txt" "$CTL" stop "$NAME" "$WAIT_MS"
  # The control's answer: stop-pending, or stopped when ServiceMain's thread,
  # which reports it once the job is done, was quicker than the answer.
  answer=$STOPPED_STATUS
  [ "$(head -n 1 "$WORK/stop.txt")" != "control: ok $STOP_PENDING_STATUS" ] || answer=$STOP_PENDING_STATUS
  printf 'control: ok %s\nprocess_exit=0\nfinal: %s\n' "$answer" "$STOPPED_STATUS" >"$WORK/stop-want.txt"
  cmp -s "$WORK/stop-want.txt" "$WORK/stop.txt" || die_seed "$seed" "the stop went wrong" "$WORK/stop.txt"

  run "$WORK/check.txt" "$MODEL" check "$seed"
  [ "$RC" -eq 0 ] || cat "$WORK/check.txt" >>"$WORK/why.txt"
  finds=$(log_count "Chpoint Find RegKey")
  if [ "$what" = found ]; then
    [ "$finds" -eq 1 ] || echo "the log has \"Find RegKey\" $finds times, want once" >>"$WORK/why.txt"
  else
    [ "$finds" -eq 0 ] || echo "the log has \"Find RegKey\" $finds times, want none" >>"$WORK/why.txt"
  fi
  [ ! -s "$WORK/why.txt" ]
}

echo "--- $TREES trees from seed $FIRST_SEED"
T0=$(now_ms)
FOUND=0
SET_P=0
for ((i = 0; i < TREES; i++)); do
  seed=$((FIRST_SEED + i))
  SEED_T0=$(now_ms)
  OUTCOME=""
  if run_seed "$seed"; then
    echo "seed $seed: $OUTCOME: ok ($(($(now_ms) - SEED_T0)) ms)"
  else
    echo "FAIL: seed $seed: $OUTCOME ($(($(now_ms) - SEED_T0)) ms); $(replay "$seed")" >&2
    sed 's/^/  /' "$WORK/why.txt" >&2
    FAILED_SEEDS+=("$seed")
  fi
  case "$OUTCOME" in "found P"*) SET_P=$((SET_P + 1)) ;& "found"*) FOUND=$((FOUND + 1)) ;; esac
done
T1=$(now_ms)

# --- Uninstall -----------------------------------------------------------------------------

rc=0
wine_to "$WORK/delete.txt" sc delete "$NAME" || rc=$?
[ "$rc" -eq 0 ] || die "sc delete exited with $rc"
INSTALLED=0

echo "$TREES trees in $((T1 - T0)) ms; key found in $FOUND (set P in $SET_P), none in $((TREES - FOUND))"
if [ "${#FAILED_SEEDS[@]}" -gt 0 ]; then
  echo "FAIL: ${#FAILED_SEEDS[@]} tree(s) disagreed with the model, seeds: ${FAILED_SEEDS[*]}" >&2
  exit 1
fi
echo "all trees agree with the model"
