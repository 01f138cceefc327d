#!/usr/bin/env bash
# The rehearsal's runner: tools/wine-run.sh --code gives a program's whole
# exit code (a shell sees 8 bits: 1603 as 67) and passes arguments through
# cmd unchanged, blanks, "%", "&" and ";" included; --events reads the
# prefix's trace. Runs in the test prefix ($WINEPREFIX).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../.." && pwd)
# shellcheck source=tests/test-lib.sh
. "$ROOT/tests/test-lib.sh"
run=$ROOT/tools/wine-run.sh
work=$(mktemp -d)
key='HKLM\Software\QuelmoWineRunTest'
trap '"$run" reg delete "$key" /f >/dev/null 2>&1 || true; rm -rf "$work"' EXIT

# PROGRAM's output, the code printed and the runner's own exit status.
code() {  # ARGS...
  status=0
  "$run" --code "$@" >"$work/out.txt" 2>"$work/err.txt" || status=$?
  printed=$(tr -d '\r' <"$work/err.txt" | sed -n 's/^wine-run: exit code //p')
}

step "whole exit codes"
code cmd /c exit 1603
check "1603: the code printed" 1603 "$printed"
check "1603: the status, which cannot hold it" 1 "$status"
code cmd /c exit 3
check "3: the code printed" 3 "$printed"
check "3: the status" 3 "$status"

step "arguments through cmd"
data='50% of a & b; c=d (e)'
code reg add "$key\\a b" /v 'v;1' /t REG_SZ /d "$data" /f
check "reg add: the code" 0 "$printed"
code reg query "$key\\a b" /v 'v;1'
check "reg query: the code" 0 "$printed"
check "the value as written" "$data" \
  "$(tr -d '\r' <"$work/out.txt" | sed -n 's/^ *v;1 *REG_SZ *//p')"

step "events"
status=0
"$run" --events >"$work/events.txt" 2>"$work/err.txt" || status=$?
check "the status" 0 "$status"
check "lines not of the form TYPE 0xCODE|strings" "" \
  "$(grep -vE '^[124] 0x[0-9A-F]{8}(\|.*)?$' "$work/events.txt" || true)"

finish_checks
