#!/usr/bin/env bash
# What the manual says, held to where the product keeps it: the events
# page's table (each row's ID, level and text, and no row more) and its
# list of the full codes to the build's table of log/events.mc; every
# count of values the documents give in words to the values table's; every
# relative link to a file and heading that exist; the checking page's
# exit codes, verdict names and JSON fields to the check's enum and JSON
# formatter (and its sample to those fields); and the custom compliance
# rules file to JSON that Intune takes, for the setting the discovery
# script reports.
#   docs_facts_check.sh SOURCE_DIR EVENTS_TSV VALUE_COUNT
set -euo pipefail
[ $# -eq 3 ] || { echo "usage: $0 SOURCE_DIR EVENTS_TSV VALUE_COUNT" >&2; exit 2; }
source_dir=$1
events=$(realpath "$2")
count=$3
# shellcheck source=tests/test-lib.sh
. "$source_dir/tests/test-lib.sh"
cd "$source_dir"
events_page=docs/7-events.md
checking_page=docs/6-checking-pcs.md
manual=(README.md docs/*.md CONTRIBUTING.md)

step "$events_page: the table"
# The rows as the table gives them: "| ID | Level | Text | Strings |".
table=$(grep -E '^\| [0-9]+ \| [A-Za-z]+ \| ' "$events_page" | awk -F' \\| ' '{ print substr($1, 3) "\t" $2 "\t" $3 }')
want=$(cut -f2,3,5 "$events")
check "rows: ID, level, text" "$want" "$table"

step "$events_page: the full codes"
codes=$(tr '\n' ' ' <"$events_page" | sed -n 's/.*the full codes, with the level in their top bits, are \([^.]*\)\..*/\1/p' |
  grep -oE '0x[0-9A-F]{8}' || true)
check "the codes listed" "$(cut -f1 "$events")" "$codes"

step "counts of values in words"
words=(zero one two three four five six seven eight nine ten eleven twelve)
[ "$count" -lt ${#words[@]} ] || die "no word for $count values"
word=${words[$count]}
pattern=$(IFS='|'; echo "${words[*]}")
for doc in "${manual[@]}" packaging/README.txt; do
  # Lines joined, so that a count broken over a line end is seen too.
  said=$(tr '\r\n' '  ' <"$doc" | tr -s ' ' | grep -oiE "\\b($pattern) (display )?values\\b" | awk '{ print tolower($1) }' || true)
  [ -n "$said" ] || continue
  check "$doc: the count of values" "$(sed "s/.*/$word/" <<<"$said")" "$said"
done

step "relative links"
# A heading's anchor as GitHub makes it: lower case, every character but
# letters, digits, blanks, "-" and "_" dropped, blanks made "-".
anchors() {  # FILE
  awk '/^```/ { fenced = !fenced; next }
       !fenced && /^#+ / {
         h = tolower($0); sub(/^#+ /, "", h)
         gsub(/[^a-z0-9 _-]/, "", h); gsub(/ /, "-", h)
         print h
       }' "$1"
}
# Each relative link outside code, one per line.
links() {  # FILE
  awk '/^```/ { fenced = !fenced; next }
       !fenced {
         s = $0
         while (match(s, /\]\([^) ]+\)/)) {
           print substr(s, RSTART + 2, RLENGTH - 3)
           s = substr(s, RSTART + RLENGTH)
         }
       }' "$1" | grep -vE '^(https?|mailto):' || true
}
for doc in "${manual[@]}"; do
  bad=""
  while IFS= read -r link; do
    [ -n "$link" ] || continue
    target=${link%%#*}
    anchor=""
    [ "$target" = "$link" ] || anchor=${link#*#}
    if [ -z "$target" ]; then file=$doc; else file=$(dirname "$doc")/$target; fi
    if [ ! -e "$file" ]; then
      bad+="$link (no $file)"$'\n'
    elif [ -n "$anchor" ] && ! anchors "$file" | grep -qxF "$anchor"; then
      bad+="$link (no heading #$anchor in $file)"$'\n'
    fi
  done < <(links "$doc")
  check "$doc: links that lead nowhere" "" "${bad%$'\n'}"
done

# The lines of one "## " section of a page.
section() {  # FILE HEADING
  awk -v h="## $2" '$0 == h { on = 1; next } on && /^## / { exit } on { print }' "$1"
}

step "$checking_page: the check's exit codes"
# The table's codes against the verdicts' enum and the usage's code.
verdicts=$(grep -oE '\bkCheck[A-Za-z]+ = [0-9]+' display/settings_check.h || true)
[ -n "$verdicts" ] || die "no CheckVerdict values in display/settings_check.h"
usage_code=$(sed -n 's/.*kUsageExitCode = \([0-9]*\);.*/\1/p' service/console.h)
[ -n "$usage_code" ] || die "no kUsageExitCode in service/console.h"
listed=$(section "$checking_page" "Its exit codes" | grep -oE '^\| [0-9]+ \|' | tr -dc '0-9\n' | sort -n)
check "the codes in the table" "$( (sed 's/.* = //' <<<"$verdicts"; echo "$usage_code") | sort -n)" "$listed"

step "$checking_page: the JSON"
json_page=$(section "$checking_page" "Its JSON")
# Each verdict's name with its code, as the page pairs them and as the
# formatter does (its switch's default is the one verdict it does not name).
named=$(sed -n 's/.*case \(kCheck[A-Za-z]*\): return "\([A-Za-z]*\)";.*/\1 \2/p' display/settings_check_json.cc)
fallback=$(sed -n '/VerdictName/,/^}/s/.*default: return "\([A-Za-z]*\)";.*/\1/p' display/settings_check_json.cc)
want=$(while read -r name _ code; do
  word=$(awk -v n="$name" '$1 == n { print $2 }' <<<"$named")
  echo "$code ${word:-$fallback}"
done <<<"$verdicts" | sort -n)
said=$(grep -E '^\| `verdict` \|' <<<"$json_page" | grep -oE '`"[A-Za-z]+"` \([0-9]+\)' |
  sed -E 's/`"([A-Za-z]+)"` \(([0-9]+)\)/\2 \1/' | sort -n || true)
check "the verdicts' names" "$want" "$said"
# The fields the page's tables list, against the keys the formatter writes
# and the keys of the sample printed by a real run, in the sample's order.
fields=$(grep -oE '^\| `[A-Za-z]+` \|' <<<"$json_page" | tr -d '|` ')
written=$(grep -oE '\\"[A-Za-z]+\\":' display/settings_check_json.cc | tr -d '\\":' | sort -u)
check "the fields against the formatter's" "$written" "$(sort -u <<<"$fields")"
sample=$(grep -E '^    \{"' <<<"$json_page" | head -n 1)
keys=$(python3 -c '
import json, sys
top = json.loads(sys.stdin.read())
print("\n".join(list(top) + list(top["values"][0])))
' <<<"$sample" 2>&1 || true)
check "the sample's keys, in order" "$(grep -vxF values <<<"$fields"; echo)" "$(grep -vxF values <<<"$keys"; echo)"

step "$checking_page: the custom compliance rules"
fenced() {  # LANGUAGE: the first code block of that language on the page
  awk -v lang="$1" '$0 == "```" lang { on = 1; next } on && /^```/ { exit } on { print }' "$checking_page"
}
script=$(fenced powershell)
[ -n "$script" ] || die "no discovery script on $checking_page"
verdict=$(fenced json | SCRIPT="$script" python3 -c '
import json, os, re, sys
rules = json.load(sys.stdin)["Rules"]
reported = set(re.findall(r"(\w+) = ", os.environ["SCRIPT"]))
problems = []
for r in rules:
    name = r.get("SettingName")
    if name not in reported:
        problems.append("%s is not reported by the discovery script" % name)
    if r.get("Operator") not in ("IsEquals", "NotEquals", "GreaterThan", "GreaterEquals", "LessThan", "LessEquals"):
        problems.append("%s: operator %r" % (name, r.get("Operator")))
    if r.get("DataType") != "Int64" or not isinstance(r.get("Operand"), int) or isinstance(r.get("Operand"), bool):
        problems.append("%s: not an Int64 rule with a number as its operand" % name)
    if not any(s.get("Language") == "en_US" and s.get("Title") and s.get("Description")
               for s in r.get("RemediationStrings", [])):
        problems.append("%s: no en_US remediation string" % name)
print("\n".join(problems) if rules else "no rules")
' 2>&1) || true
check "the rules file" "" "$verdict"

finish_checks
