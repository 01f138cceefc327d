#!/usr/bin/env bash
# The message file's own version moves with its compiled table, and the
# table only grows. An upgrade leaves an installed quelmo-messages.dll of
# the same version in place, and a newer one is never replaced by an older
# one, so:
# - a table that changed under the same version would never reach a PC;
# - a version that went down would never be installed;
# - an ID whose level or number of insertion strings changed would render
#   the events of every older quelmo.exe wrong, under the newer texts.
# log/messages_history.tsv records the table of each version; the table
# built from log/events.mc (EVENTS_TSV) must be the newest one recorded,
# under the version version/messages_version.h gives. Comments in events.mc
# are not in the table and need no new version.
#   messages_version_check.sh SOURCE_DIR EVENTS_TSV
set -euo pipefail
[ $# -eq 2 ] || { echo "usage: $0 SOURCE_DIR EVENTS_TSV" >&2; exit 2; }
source=$1 table=$2
history=$source/log/messages_history.tsv
failed=0
fail() { echo "FAIL: $*"; failed=1; }

version=""
for part in MAJOR MINOR PATCH BUILD; do
  field=$(sed -n "s/^#define QUELMO_MESSAGES_VERSION_$part \\([0-9][0-9]*\\)\$/\\1/p" "$source/version/messages_version.h")
  [ -n "$field" ] || { echo "FAIL: version/messages_version.h gives no QUELMO_MESSAGES_VERSION_$part"; exit 1; }
  version+="${version:+.}$field"
done

# One awk over the history and the current table: versions strictly rising,
# each ID keeping its level and insertion count in every later table, no ID
# dropped, and the current table the newest recorded, under its version.
report=$(awk -v current="$version" -v table="$table" '
  BEGIN { FS = "\t" }
  function newer(a, b,  x, y, i) {
    split(a, x, "."); split(b, y, ".")
    for (i = 1; i <= 4; i++) if (x[i] + 0 != y[i] + 0) return x[i] + 0 > y[i] + 0
    return 0
  }
  FILENAME != table && /^#/ { next }
  FILENAME != table {
    v = $1
    if (v != last) {
      if (last != "" && !newer(v, last)) print "history: version " v " does not come after " last
      if (v in seen) print "history: version " v " recorded twice"
      seen[v] = 1; order[++versions] = v; last = v
    }
    row = $2 "\t" $3 "\t" $4 "\t" $5 "\t" $6
    rows[v] = rows[v] row "\n"
    id = $2
    if (id in level && (level[id] != $4 || strings[id] != $5))
      print "history: " id " changed from " level[id] " with " strings[id] " strings to " $4 " with " $5 " in " v
    if (!(id in level)) { level[id] = $4; strings[id] = $5; since[id] = v }
    has[v, id] = 1
    next
  }
  {
    now = now $0 "\n"
    id = $1
    present[id] = 1
    if (id in level && (level[id] != $3 || strings[id] != $4))
      print id " (event " $2 ") is " $3 " with " $4 " insertion strings, but " level[id] " with " strings[id] \
            " since " since[id] ": a changed event needs a new ID"
  }
  END {
    for (id in level) if (!(id in present)) print id " was dropped from the table: IDs are never taken back"
    for (i = 2; i <= versions; i++)
      for (id in level) if (has[order[i - 1], id] && !has[order[i], id])
        print "history: " id " dropped in " order[i]
    if (newer(last, current)) print "the version went down: " current " is older than " last " in the history"
    else if (current != last) print "the message table of " current " is not recorded: add it to log/messages_history.tsv"
    else if (rows[last] != now) print "the compiled table changed under version " current ": raise QUELMO_MESSAGES_VERSION_* and record the new table"
  }' "$history" "$table")

if [ -n "$report" ]; then
  while IFS= read -r line; do fail "$line"; done <<<"$report"
fi
[ "$failed" -eq 0 ] || exit 1
echo "ok: the message table is version $version's, and only grew"
