# shellcheck shell=bash
# What the shell tests share; sourced, not run.
# fail reports a fault and counts it, die does so and ends the test, step
# names the part the next checks belong to (their faults carry its name),
# check compares what a step should give with what it gave, and on a
# difference shows both as a diff, so that one wrong line of many stands out;
# and finish_checks ends the test with its summary: the count of failed
# checks and exit 1, or "all checks passed". Faults go to stderr: a check
# may run while stdout goes into a file.
FAILS=0
STEP=""

fail() { echo "FAIL: ${STEP:+$STEP: }$*" >&2; FAILS=$((FAILS + 1)); }
die() {
  fail "$@"
  exit 1
}
check() {  # WHAT EXPECTED ACTUAL
  [ "$2" = "$3" ] && return 0
  fail "$1 (- expected, + got):"
  diff -u --label expected --label got <(printf '%s\n' "$2") <(printf '%s\n' "$3") >&2 || true
}
step() {
  STEP=$*
  echo "--- $STEP"
}
finish_checks() {
  if [ "$FAILS" -gt 0 ]; then
    echo "$FAILS check(s) failed"
    exit 1
  fi
  echo "all checks passed"
}

# Wine as every test runs it: no debug output, no Mono or Gecko installer
# prompts, no display.
quiet_wine() {
  export WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  unset DISPLAY
}
# The test prefix the caller gives in $WINEPREFIX, quiet.
use_test_prefix() {
  : "${WINEPREFIX:?set WINEPREFIX to the test prefix}"
  export WINEPREFIX
  quiet_wine
}
