#!/usr/bin/env bash
# What the administrator's documents say about the events and the values,
# held to where the product keeps it: README.md's event table (each row's
# ID, level and text, and no row more) and its list of the full codes to
# the build's table of log/events.mc, and every count of values the
# documents give in words to the values table's.
#   docs_facts_check.sh SOURCE_DIR EVENTS_TSV VALUE_COUNT
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR EVENTS_TSV VALUE_COUNT" >&2; exit 2; }
source_dir=$1
events=$2
count=$3
# shellcheck source=tests/test-lib.sh
. "$source_dir/tests/test-lib.sh"
readme=$source_dir/README.md

step "README.md's event table"
# The rows as the table gives them: "| ID | Level | Text | Strings |".
table=$(grep -E '^\| [0-9]+ \| [A-Za-z]+ \| ' "$readme" | awk -F' \\| ' '{ print substr($1, 3) "\t" $2 "\t" $3 }')
want=$(cut -f2,3,5 "$events")
check "rows: ID, level, text" "$want" "$table"

step "README.md's full codes"
codes=$(tr '\n' ' ' <"$readme" | sed -n 's/.*the full codes, with the level in their top bits, are \([^.]*\)\..*/\1/p' |
  grep -oE '0x[0-9A-F]{8}' || true)
check "the codes listed" "$(cut -f1 "$events")" "$codes"

step "counts of values in words"
words=(zero one two three four five six seven eight nine ten eleven twelve)
[ "$count" -lt ${#words[@]} ] || die "no word for $count values"
word=${words[$count]}
pattern=$(IFS='|'; echo "${words[*]}")
for doc in README.md CONTRIBUTING.md packaging/README.txt; do
  # Lines joined, so that a count broken over a line end is seen too.
  said=$(tr '\r\n' '  ' <"$source_dir/$doc" | tr -s ' ' | grep -oiE "\\b($pattern) (display )?values\\b" | awk '{ print tolower($1) }' || true)
  [ -n "$said" ] || continue
  check "$doc: the count of values" "$(sed "s/.*/$word/" <<<"$said")" "$said"
done

finish_checks
