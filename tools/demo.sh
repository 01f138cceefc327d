#!/usr/bin/env bash
# The service's main job, shown on Linux under Wine, in one command:
# builds it, makes a throwaway Wine prefix whose registry holds a sample
# display adapter class, installs and starts the service, shows what the
# service control manager reports, the checkpoint log and the values the
# service wrote, quelmo.exe check passing and then naming a value changed by
# hand, then stops and uninstalls it and removes the prefix.
# Everything it makes is removed again, also when it is interrupted.
set -euo pipefail
# shellcheck source=tools/wine-layout.sh
. "$(dirname "$0")/wine-layout.sh"
cd "$(dirname "$0")/.."
ROOT=$PWD
BUILD=$ROOT/build/demo-windows
NAME=Quelmo
CLASS_KEY='SYSTEM\ControlSet001\Control\Class\{4D36E968-E325-11CE-BFC1-08002BE10318}\0000'

# shellcheck source=tools/wine-lib.sh
. "$ROOT/tools/wine-lib.sh"
make_throwaway quelmo-demo

say() { printf '\n==> %s\n' "$*"; }
indent() { sed 's/\r$//; s/^/    /' "$@"; }

cleanup() {
  local rc=$?
  begin_throwaway_cleanup
  [ ! -d "$WINEPREFIX" ] || say "Removing the throwaway prefix (its Wine server and every process in it go too)"
  end_throwaway "$rc" demo
}
on_exit cleanup

# Name, type, where it came from (the sample registry, or Quelmo when it is
# new or changed since the earlier dump) and the data; binary data in
# 4-byte groups (the service's records are 32-bit words), long data cut.
value_table() {  # DUMP [EARLIER_DUMP]
  printf '    %-30s %-10s %-7s %s\n' NAME TYPE FROM DATA
  awk -F'\t' -v earlier="${2:-}" '
    function byte(hex, i) { return (index("0123456789ABCDEF", substr(hex, i, 1)) - 1) * 16 + \
                                   index("0123456789ABCDEF", substr(hex, i + 1, 1)) - 1 }
    function data(type, hex,   n, i, s, v) {
      n = length(hex) / 2
      if (type == "REG_DWORD" && n == 4) {
        v = byte(hex, 1) + 256 * byte(hex, 3) + 65536 * byte(hex, 5) + 16777216 * byte(hex, 7)
        return sprintf("%d", v)
      }
      if (type == "REG_SZ") {
        for (i = 1; i < 2 * n; i += 2) if ((v = byte(hex, i)) != 0) s = s sprintf("%c", v)
        return "\"" s "\""
      }
      if (n > 64) return substr(hex, 1, 32) "... (" n " bytes)"
      for (i = 1; i <= 2 * n; i += 8) s = s (i > 1 ? (i % 48 == 1 ? "\n" sprintf("%54s", "") : " ") : "") substr(hex, i, 8)
      return s
    }
    BEGIN {
      if (earlier != "") while ((getline line < earlier) > 0) { split(line, f, "\t"); before[f[1]] = f[2] FS f[3] }
    }
    {
      from = (earlier == "" || before[$1] == $2 FS $3) ? "sample" : "Quelmo"
      printf "    %-30s %-10s %-7s %s\n", $1, $2, from, data($2, $3)
    }' "$1"
}

say "Installing what the build needs (tools/setup.sh; only what is missing)"
bounded 1800 tools/setup.sh

say "Building the service and our control client for Windows into ${BUILD#"$ROOT"/}"
if ! bounded 300 cmake --preset windows -B "$BUILD" >"$WORK/configure.txt" 2>&1; then
  cat "$WORK/configure.txt"
  exit 1
fi
bounded 900 cmake --build "$BUILD" --target quelmo quelmo_ctl
QUELMO=$BUILD/quelmo.exe
CTL=$BUILD/tests/e2e/quelmo_ctl.exe
WIN_QUELMO="Z:${QUELMO//\//\\}"
started=$(date +%s)

say "Making a throwaway Wine prefix in $WINEPREFIX (about 15 s)"
echo "    A persistent Wine server keeps services alive between our commands."
bounded 180 tools/wine-run.sh --up

say "Loading a sample registry under HKLM\\SYSTEM\\ControlSet001\\Control\\Class"
echo "    A display adapter class whose \"0000\" key holds an OSGamma value, among other"
echo "    device classes that the service must pass over."
wine_to "$WORK/load.txt" "$CTL" load-fixture adapter
indent "$WORK/load.txt"
wine_to "$WORK/before.txt" "$CTL" dump-values "$CLASS_KEY"
echo "    The adapter's key, HKLM\\$CLASS_KEY, before:"
value_table "$WORK/before.txt"

say "Installing the service: sc create $NAME binpath= $WIN_QUELMO type= own start= demand"
wine_to "$WORK/create.txt" sc create "$NAME" binpath= "$WIN_QUELMO" type= own start= demand
echo "    done"

say "Starting it: sc start $NAME"
wine_to "$WORK/start.txt" sc start "$NAME"
indent "$WORK/start.txt"
echo "    (sc start returns once the process has connected; we wait for RUNNING)"
wine_to "$WORK/wait.txt" "$CTL" wait-state "$NAME" 4 10000 || {
  indent "$WORK/wait.txt"
  exit 1
}

say "What the service control manager reports now: sc query $NAME"
wine_to "$WORK/query.txt" sc query "$NAME"
indent "$WORK/query.txt"

# The worker logs "Find RegKey" before it writes: wait for its last value.
written=no
for _ in $(seq 100); do
  wine_to "$WORK/after.txt" "$CTL" dump-values "$CLASS_KEY"
  if grep -q '^MP_HueSat_40F0400_size_24' "$WORK/after.txt"; then written=yes; break; fi
  sleep 0.05
done

say "The values in the adapter's key now"
[ "$written" = yes ] || echo "    (the service has not written all its values after 5 s or more)"
value_table "$WORK/after.txt" "$WORK/before.txt"
echo "    There was no binary \"_oglapp_brink.exe\" in any class's \"0000\", so the colour"
echo "    values are set A."

LOG=$WINEPREFIX/drive_c/windows/T_KWZ.txt
say "The checkpoint log, C:\\windows\\T_KWZ.txt (under Wine a service's current directory is C:\\windows)"
indent "$LOG"
logged=$(wc -l <"$LOG")

say "Is this PC in the state a start makes? quelmo.exe check"
echo "    (run through our control client, which prints the full exit code at the end)"
wine_to "$WORK/check.txt" "$CTL" run "$WIN_QUELMO" check
indent "$WORK/check.txt"

say "Changing a value by hand, as a driver update might: reg add HKLM\\...\\0000 /v EnableTooltips /t REG_DWORD /d 1 /f"
wine_to "$WORK/reg.txt" reg add "HKLM\\$CLASS_KEY" /v EnableTooltips /t REG_DWORD /d 1 /f
indent "$WORK/reg.txt"
echo "    quelmo.exe check now names it, and exits 1:"
wine_to "$WORK/check.txt" "$CTL" run "$WIN_QUELMO" check
indent "$WORK/check.txt"

say "Stopping it: sc stop $NAME"
wine_to "$WORK/stop.txt" sc stop "$NAME"
indent "$WORK/stop.txt"
# sc stop returns at the stop-pending answer; the service reports stopped,
# and writes its last line, once its job is done.
wait_for_log_line "Chpoint Kill Service !!!" || echo "    (no \"Kill Service !!!\" in the log after 10 s)"
echo "    The stop added to the log:"
tail -n +"$((logged + 1))" "$LOG" | indent

say "Uninstalling it: sc delete $NAME"
wine_to "$WORK/delete.txt" sc delete "$NAME"
echo "    done"

say "Done in $(($(date +%s) - started)) s after the build"
