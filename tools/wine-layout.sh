# shellcheck shell=bash
# Sourced first by every script that starts Wine programs, before it
# changes directory or its arguments:
#   . "$(dirname "$0")/<to tools>/wine-layout.sh"
# It runs the script again with address-space randomisation off, so that
# every Wine process the script starts (and every process those start,
# services included) gets the same address layout.
#
# Why: Debian's Wine loader has no preloader. It sits at 0x7d000000, and the
# kernel starts its heap (132 kB by then) at a random point up to 1 GB above
# it. Every Wine process maps a shared page at 0x7ffe0000, 48 MB into that
# range, and dies at once with exit code 1 when the heap happens to be
# there ("failed to map the shared user data"): about one start in 7700,
# under any load. With randomisation off the heap starts right after the
# loader, far below that page, every time.
#
# Where the personality cannot be set (a sandbox that refuses it), the
# script goes on as it is and says so.

randomised() {  # PERSONALITY (hex, as /proc shows it)
  (( (0x${1:-0} & 0x40000) == 0 ))  # ADDR_NO_RANDOMIZE
}
if randomised "$(</proc/self/personality)"; then
  if [ -f "$0" ] && ! randomised "$(setarch "$(uname -m)" -R cat /proc/self/personality 2>/dev/null)"; then
    exec setarch "$(uname -m)" -R bash "$0" "$@"
  fi
  echo "$(basename "$0"): address randomisation cannot be turned off here; a Wine program may now and then fail to start" >&2
fi
unset -f randomised
# wine-lib.sh looks for this, so that a script cannot forget the above.
wine_layout_checked() { :; }
