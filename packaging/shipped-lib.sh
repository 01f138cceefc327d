# shellcheck shell=bash
# Reads packaging/shipped-files.txt, the one list of the program files
# Quelmo ships; sourced, not run.

# The names of the shipped files, one a line, in the list's order.
shipped_names() {  # LIST_FILE
  sed -n 's/^\([^#[:space:]][^[:space:]]*\)[[:space:]].*/\1/p' "$1"
}

# NAME=DIR/NAME for each shipped file: the form the package scripts and
# their checks take.
shipped_files_in() {  # LIST_FILE DIR
  local name
  for name in $(shipped_names "$1"); do echo "$name=$2/$name"; done
}
