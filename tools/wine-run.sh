#!/usr/bin/env bash
# Runs a Windows program under Wine, headless, in a throwaway prefix.
#   wine-run.sh PROGRAM [ARGS...]  run it (the prefix is made on first use)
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

case "${1:-}" in
  --up) up ;;
  --down) down ;;
  "") echo "usage: wine-run.sh PROGRAM [ARGS...] | --up | --down" >&2; exit 2 ;;
  *)
    up
    exec wine "$@"
    ;;
esac
