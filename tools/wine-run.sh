#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a throwaway prefix.
#   wine-run.sh PROGRAM [ARGS...]  run it (the prefix is made on first use)
#   wine-run.sh --code PROGRAM [ARGS...]
#                                  the same through cmd, and then print the
#                                  program's whole exit code ("exit code 1603")
#   wine-run.sh --events           the events services reported in the prefix
#   wine-run.sh --up               make the prefix and start its server
#   wine-run.sh --down             stop the prefix's server and everything in it
# The prefix is $WINEPREFIX, which must be set: we never touch ~/.wine.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/wine-layout.sh"

: "${WINEPREFIX:?set WINEPREFIX to a throwaway directory}"
export WINEPREFIX
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
unset DISPLAY

up() {
  mkdir -p "$WINEPREFIX"
  # Several tests may ask at once; one of them makes the prefix.
  exec 9>"$WINEPREFIX.lock"
  flock 9
  if [ ! -f "$WINEPREFIX/system.reg" ]; then
    echo "wine-run: making prefix $WINEPREFIX" >&2
    wineboot -i </dev/null >/dev/null 2>&1
    wineserver -w </dev/null >/dev/null 2>&1 || true
  fi
  # A persistent server keeps services alive between our commands. It must
  # not hold any of our output pipes, or whoever reads them waits for ever.
  # One ordinary program first, so that no service program is ever the
  # first process of the prefix. When the server is new, that program boots
  # the prefix and services.exe keeps its standard error, which every
  # service inherits: with the event log traced, services-trace.txt shows
  # each event a service reports (Wine's event log stores none).
  if wineserver -p </dev/null >/dev/null 2>&1; then
    WINEDEBUG=-all,+eventlog,fixme+advapi wine cmd /c exit 0 </dev/null >/dev/null \
      2>"$WINEPREFIX/services-trace.txt" || true
  else
    wine cmd /c exit 0 </dev/null >/dev/null 2>&1 || true
  fi
  flock -u 9
}

down() {
  wineserver -k </dev/null >/dev/null 2>&1 || true
}

# A Unix exit status holds 8 bits, so the shell sees msiexec's 1603 as 67
# and sc's 1060 as 36; cmd's ERRORLEVEL holds the whole code. The program
# runs from a script in the prefix, each argument quoted where cmd would
# split it or read a character in it, and the script prints the code last.
code() {
  up
  local script=$WINEPREFIX/drive_c/wine-run-$$.cmd line="" arg
  for arg in "$@"; do
    arg=${arg//%/%%}
    case $arg in *[[:space:]\&\|\<\>\^\(\),\;=]* | "") arg="\"$arg\"" ;; esac
    line+="$arg "
  done
  printf '@%s\r\n@echo wine-run: exit code %%ERRORLEVEL%%\r\n' "$line" >"$script"
  local out rc
  out=$(mktemp)
  # Into a file, not a pipe: a service the program starts could hold a pipe.
  wine cmd /c "C:\\wine-run-$$.cmd" </dev/null >"$out" || true
  rm -f "$script"
  rc=$(tr -d '\r' <"$out" | sed -n 's/^wine-run: exit code \([0-9-]*\)$/\1/p' | tail -n 1)
  tr -d '\r' <"$out" | grep -v '^wine-run: exit code ' || true
  rm -f "$out"
  [ -n "$rc" ] || { echo "wine-run: no exit code from cmd" >&2; exit 1; }
  echo "wine-run: exit code $rc" >&2
  # The shell's status: the code where it fits, else 1 (never 0 for a failure).
  [ "$rc" -ge 0 ] && [ "$rc" -le 255 ] && exit "$rc"
  exit 1
}

# Wine's event log stores nothing; the prefix's services-trace.txt holds each
# event a service reported (see up). One line each: "TYPE 0xFULLCODE|strings".
events() {
  # shellcheck source=tools/wine-lib.sh
  . "$(dirname "$0")/wine-lib.sh"
  TRACE=$WINEPREFIX/services-trace.txt
  [ -f "$TRACE" ] || { echo "wine-run: no $TRACE: run wine-run.sh --up first" >&2; exit 1; }
  events_since 0
}

case "${1:-}" in
  --up) up ;;
  --down) down ;;
  --code) shift; [ $# -gt 0 ] || { echo "usage: wine-run.sh --code PROGRAM [ARGS...]" >&2; exit 2; }; code "$@" ;;
  --events) events ;;
  "" | --*) echo "usage: wine-run.sh PROGRAM [ARGS...] | --code PROGRAM [ARGS...] | --events | --up | --down" >&2; exit 2 ;;
  *)
    up
    exec wine "$@"
    ;;
esac
