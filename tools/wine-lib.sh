# shellcheck shell=bash
# Helpers for the scripts that drive Quelmo under Wine; sourced, not run:
#   . "$ROOT/tools/wine-lib.sh"
#
# Every Wine call goes through wine_to: it is bounded in time, reads
# nothing and writes into a file, never into a pipe or $(...), because a
# process it starts (a service, the Wine server) could hold the pipe open
# and the shell would wait for ever. Each call runs in the background while
# the shell waits for it, so that an interrupt ends the wait at once.
#
# What the caller sets, and which functions need it:
#   WORK     a scratch directory of the caller's; Wine's stderr collects in
#            $WORK/wine-stderr.txt                    (everything)
#   CTL      quelmo_ctl.exe                           (ctl and the service ones)
#   NAME     the service's name                       (the service ones)
#   WAIT_MS  how long a stop may take, in ms          (the service ones)
#   LOG      the service's log file                   (wait_for_log_line,
#                                                      service_cleanup)
#   WIN_QUELMO  quelmo.exe as Wine sees it            (install_service)
#   INSTALLED   1 while the service is installed      (the service ones keep it)
#   TRACE    the prefix's services-trace.txt          (the event ones)
#   die      a function that reports and exits        (the service ones,
#                                                      the tree ones)
#   fail     a function that reports and carries on   (the tree ones)
# The functions set CHILD (the step under way) and RC (run's exit code).

# The script must have run tools/wine-layout.sh first (see there why).
declare -F wine_layout_checked >/dev/null ||
  { echo "${0##*/}: source tools/wine-layout.sh before wine-lib.sh" >&2; exit 2; }

CHILD=""

# Runs a step in the background with a time limit and waits for it. Not
# in the foreground: timeout leads a process group of its own, which never
# sees the terminal's Ctrl-C, and the shell would run no trap before the
# step ended. Without fds 3 and 4, which a caller may keep for its own
# output: a Wine server left holding them would keep a reader waiting.
bounded() {  # SECONDS COMMAND...
  local limit=$1
  shift
  timeout -k 5 "$limit" "$@" 3>&- 4>&- &
  CHILD=$!
  local rc=0
  wait "$CHILD" || rc=$?
  CHILD=""
  return "$rc"
}

# Stops a process group that timeout leads, and reaps it.
end_group() {  # PID
  kill -0 -- -"$1" 2>/dev/null || return 0
  kill -TERM -- -"$1" 2>/dev/null
  for _ in $(seq 50); do kill -0 -- -"$1" 2>/dev/null || break; sleep 0.1; done
  kill -KILL -- -"$1" 2>/dev/null
  wait "$1" 2>/dev/null
}

# For a clean-up: the step an interrupt cut short goes first, so that it
# cannot go on using the prefix (or start a new Wine server) meanwhile.
end_step() {
  [ -z "$CHILD" ] || end_group "$CHILD"
  CHILD=""
}

wine_to() {  # FILE COMMAND...
  local out=$1
  shift
  bounded 60 wine "$@" </dev/null >"$out" 2>>"$WORK/wine-stderr.txt"
}

# Runs a program under Wine; its exit code is left in RC.
run() {  # FILE EXE ARGS...
  local out=$1
  shift
  RC=0
  wine_to "$out" "$@" || RC=$?
}

# Runs the control client; its exit code is left in RC.
ctl() {  # FILE ARGS...
  local out=$1
  shift
  run "$out" "$CTL" "$@"
}

# The key's access list then denies RIGHTS to everyone (0: allows all
# again); KEY is relative to HKEY_LOCAL_MACHINE or starts with it. The keys
# left refusing are kept, for service_cleanup to allow again: a key that
# still refuses would break the prefix's later tests.
REFUSED_KEYS=()
refuse_rights() {  # KEY RIGHTS
  ctl "$WORK/rights.txt" refuse-rights "$1" "$2"
  [ "$RC" -eq 0 ] || die "refuse-rights $1 $2: $(cat "$WORK/rights.txt")"
  local key kept=()
  for key in "${REFUSED_KEYS[@]}"; do [ "$key" = "$1" ] || kept+=("$key"); done
  [ "$2" = 0 ] || kept+=("$1")
  REFUSED_KEYS=("${kept[@]}")
}

now_ms() { echo $(($(date +%s%N) / 1000000)); }

# Waits (bounded, about 10 s) until a line is in the log.
wait_for_log_line() {  # LINE
  for _ in $(seq 500); do
    [ -f "$LOG" ] && tr -d '\r' <"$LOG" | grep -qxF "$1" && return 0
    sleep 0.02
  done
  return 1
}

show_wine_stderr() {
  [ -s "$WORK/wine-stderr.txt" ] || return 0
  echo "--- the end of Wine's stderr:" >&2
  tail -n 20 "$WORK/wine-stderr.txt" >&2
}

# Stops the service unless it is stopped, then deletes it; returns what
# sc delete returned.
remove_service() {
  ctl "$WORK/q.txt" query "$NAME"
  grep -q "state=1 " "$WORK/q.txt" || ctl "$WORK/s.txt" stop "$NAME" "$WAIT_MS"
  wine_to "$WORK/d.txt" sc delete "$NAME"
}

# A run killed before its clean-up may have left the service behind.
remove_leftover_service() {
  ctl "$WORK/q.txt" query "$NAME"
  [ "$RC" -eq 0 ] || return 0
  echo "--- removing a service left by an earlier run"
  INSTALLED=1
  remove_service || die "cannot delete the old service"
  INSTALLED=0
}

install_service() {
  echo "--- installing $WIN_QUELMO as $NAME"
  local rc=0
  wine_to "$WORK/create.txt" sc create "$NAME" binpath= "$WIN_QUELMO" type= own start= demand || rc=$?
  [ "$rc" -eq 0 ] || die "sc create exited with $rc: $(cat "$WORK/create.txt")"
  INSTALLED=1
}

# The EXIT trap of a test in a shared prefix: leaves it as it was found,
# with no service, no fixture and no log, and its server running.
service_cleanup() {
  local rc=$?
  set +e
  end_step
  [ "$INSTALLED" -ne 1 ] || remove_service
  # Keys left refusing rights grant all again first.
  local key
  for key in "${REFUSED_KEYS[@]}"; do ctl "$WORK/f.txt" refuse-rights "$key" 0; done
  ctl "$WORK/f.txt" load-fixture none
  rm -rf "$LOG"  # -r: a test may put a directory in its place
  [ "$rc" -eq 0 ] || show_wine_stderr
  rm -rf "$WORK"
  exit "$rc"
}

# Sets the traps; an interrupt ends the script through its EXIT trap.
on_exit() {  # FUNCTION
  # shellcheck disable=SC2064  # the function's name, now
  trap "$1" EXIT
  trap 'exit 130' INT
  trap 'exit 143' TERM
}

# A throwaway prefix in a new scratch directory, WORK, removed by
# end_throwaway. Keeps our output on fds 3 and 4 for the clean-up: a trap
# runs inside whatever redirection the interrupted step had.
make_throwaway() {  # NAME
  WORK=$(mktemp -d "${TMPDIR:-/tmp}/$1.XXXXXX")
  export WINEPREFIX=$WORK/prefix WINEDEBUG=-all WINEDLLOVERRIDES='mscoree,mshtml='
  unset DISPLAY
  exec 3>&1 4>&2
}

# The start of a throwaway's EXIT trap: our own output back, deaf to a
# second interrupt (which must not cut the clean-up short), the step under
# way ended.
begin_throwaway_cleanup() {
  exec 1>&3 2>&4
  trap - EXIT
  trap "" INT TERM
  set +e
  end_step
}

# The end of it: the prefix's Wine server and every process in it, then
# the scratch directory. Exits with RC.
end_throwaway() {  # RC WHO
  [ ! -d "$WINEPREFIX" ] || wineserver -k </dev/null >/dev/null 2>&1
  [ "$1" -eq 0 ] || show_wine_stderr
  rm -rf "$WORK"
  [ "$1" -eq 0 ] || echo "$2: stopped early (exit code $1)" >&2
  exit "$1"
}

# --- The events services report, from Wine's trace -------------------------------

# The trace's size now: events_since takes it to give what came after.
trace_size() { stat -c %s "$TRACE" 2>/dev/null || echo 0; }

# The events reported since the trace had SIZE bytes, one line each:
# "TYPE ID|string|...", as the host layer's tests describe them. Wine traces
# ReportEventA's arguments, then each insertion string on its own line, with
# backslashes doubled.
events_since() {  # SIZE
  tail -c +$(($1 + 1)) "$TRACE" | tr -d '\r' | awk '
    function hex(s,  i, n) {
      s = tolower(substr(s, 3))
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    /:fixme:advapi:ReportEventA \(/ {
      split(substr($0, index($0, "(") + 1), f, ",")
      tid = substr($0, 1, index($0, ":") - 1)
      line = sprintf("%d 0x%s", hex(f[2]), toupper(substr(f[4], 3)))
      left = hex(f[6])
      if (left == 0) print line
      next
    }
    left > 0 && index($0, tid ":") == 1 && /:eventlog:ReportEventW L"/ {
      s = substr($0, index($0, "L\"") + 2)
      s = substr(s, 1, length(s) - 1)
      gsub(/\\\\/, "\\", s)
      line = line "|" s
      if (--left == 0) print line
    }'
}

# --- The settings job's results, through the control client -------------------
# Under the class root CLASS_ROOT; the adapter's "0000" key is ADAPTER_KEY,
# as dump-tree names it.
CLASS_ROOT='SYSTEM\ControlSet001\Control\Class'
ADAPTER_KEY='{4D36E968-E325-11CE-BFC1-08002BE10318}\0000'

check_file() {  # WHAT FILE EXPECTED_TEXT
  if ! diff -u <(printf '%s\n' "$3") "$2" >"$WORK/diff.txt"; then
    fail "$1 (- expected, + got):"
    cat "$WORK/diff.txt" >&2
  fi
}

dump_class_root() {  # FILE
  ctl "$1.raw" dump-tree "$CLASS_ROOT"
  [ "$RC" -eq 0 ] || { fail "dump-tree: $(cat "$1.raw")"; }
  LC_ALL=C sort "$1.raw" >"$1"
}

# The worker logs "Find RegKey" before it writes, so wait for the last of
# its seven values instead (bounded), then take the whole tree.
dump_after_job() {  # FILE
  for _ in $(seq 200); do
    dump_class_root "$1"
    grep -qF "$ADAPTER_KEY"$'\tMP_HueSat_40F0400_size_24\t' "$1" && return 0
    sleep 0.05
  done
  fail "the settings job never wrote its last value"
}

# The seven values the worker must write, from the unit tests' table.
seven_values() {  # A|P
  ctl "$WORK/seven.txt" expected-values "$1"
  [ "$RC" -eq 0 ] || die "expected-values $1: $(cat "$WORK/seven.txt")"
}

# The tree before the run with the seven values set in the adapter's key
# (replacing any value of the same name) and nothing else changed.
expected_tree() {  # BEFORE A|P
  seven_values "$2"
  E2E_KEY=$ADAPTER_KEY awk -F'\t' -v OFS='\t' '
    FNR == NR { seven[$1] = $0; next }
    $1 == ENVIRON["E2E_KEY"] && ($2 in seven) { next }
    { print }
    END { for (name in seven) print ENVIRON["E2E_KEY"], seven[name] }' "$WORK/seven.txt" "$1" | LC_ALL=C sort
}

# Loads a fixture and keeps the class root as it was before the run.
load_fixture() {  # NAME
  ctl "$WORK/load.txt" load-fixture "$1"
  [ "$RC" -eq 0 ] || die "load-fixture $1: $(cat "$WORK/load.txt")"
  dump_class_root "$WORK/before.txt"
}

# Waits for the job, then checks the whole class root: the tree before the
# run with the seven values of that set in the adapter's key.
check_job() {  # WHAT A|P
  dump_after_job "$WORK/after.txt"
  expected_tree "$WORK/before.txt" "$2" >"$WORK/expected.txt"
  check_file "$1: class root after the job" "$WORK/after.txt" "$(cat "$WORK/expected.txt")"
}
