#!/usr/bin/env bash
# Checks that an executable is a 64-bit console program that needs nothing
# but Windows' own DLLs: the mingw runtime must be linked in, or the service
# cannot start on a machine that lacks it.
#   image_check.sh OBJDUMP EXE               check EXE
#   image_check.sh OBJDUMP --self-test CXX   show that the check turns down
#                                            programs built the wrong way
set -euo pipefail
objdump=$1

# DLLs that come with every 64-bit Windows since 7. Anything else, the mingw
# runtime's libstdc++-6, libgcc_s_seh-1 and libwinpthread-1 above all, would
# have to be shipped beside the program.
allowed=" kernel32.dll advapi32.dll msvcrt.dll ntdll.dll user32.dll "

# Prints one line per fault; fails when there is any.
check_image() {
  local headers faults=0 imports dll
  headers=$("$objdump" -p "$1")
  grep -q 'file format pei-x86-64' <<<"$headers" || { echo "not an x86-64 PE image"; faults=1; }
  grep -Eq '^Magic[[:space:]]+020b' <<<"$headers" || { echo "not PE32+ (optional header magic 020b)"; faults=1; }
  grep -Eq '^Subsystem[[:space:]]+00000003' <<<"$headers" || { echo "not the console subsystem (3)"; faults=1; }
  imports=$(sed -n 's/^[[:space:]]*DLL Name:[[:space:]]*//p' <<<"$headers" | tr '[:upper:]' '[:lower:]')
  [ -n "$imports" ] || { echo "no import table found"; faults=1; }
  for dll in $imports; do
    case "$allowed" in
      *" $dll "*) ;;
      *) echo "imports $dll, which is not part of Windows"; faults=1 ;;
    esac
  done
  [ "$faults" -eq 0 ] && echo "ok: PE32+ x86-64 console image importing ${imports//$'\n'/ }"
  return "$faults"
}

if [ "$2" != "--self-test" ]; then
  check_image "$2"
  exit
fi

cxx=$3
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
printf '#include <iostream>\nint main() { std::cout << "hello\\n"; }\n' >"$work/hello.cc"
status=0
# Built without -static / as a GUI program; each must be turned down for its fault.
for entry in "runtime DLLs||imports libstdc++-6.dll" "GUI subsystem|-static -mwindows|not the console subsystem"; do
  IFS='|' read -r what flags fault <<<"$entry"
  # shellcheck disable=SC2086
  "$cxx" $flags -o "$work/probe.exe" "$work/hello.cc"
  if output=$(check_image "$work/probe.exe"); then
    echo "FAIL: $what: accepted"
    status=1
  elif ! grep -qF "$fault" <<<"$output"; then
    echo "FAIL: $what: turned down, but not for \"$fault\":"$'\n'"$output"
    status=1
  fi
done
[ "$status" -eq 0 ] && echo "ok: both wrongly built programs turned down"
exit "$status"
