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

# The version version/version.h gives, "MAJOR.MINOR.PATCH.BUILD", read from its
# macros rather than from what the programs print, so that a program that
# formats it wrongly still fails. Fails when a part is missing or doubled.
source_version() {  # SOURCE_DIR
  local part value out=""
  for part in MAJOR MINOR PATCH BUILD; do
    value=$(sed -n "s/^#define QUELMO_VERSION_$part \\([0-9][0-9]*\\).*/\\1/p" "$1/version/version.h")
    [[ $value =~ ^[0-9]+$ ]] || { echo "no single QUELMO_VERSION_$part in $1/version/version.h" >&2; return 1; }
    out+="${out:+.}$value"
  done
  echo "$out"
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
