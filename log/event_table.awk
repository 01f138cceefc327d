# Reads log/events.mc and writes, for the build:
#   header  log/event_table.h: each event's ID constant (kEvent + the
#           symbolic name after QUELMO_MSG_, in CamelCase), and a table of
#           every event with its level and the insertion strings its text
#           takes, for the code and the tests;
#   check   the Windows build's compile-time check that each ID is the one
#           the message compiler gave the same message;
#   tsv     one line per event for the shell tests: the ID in hex, the
#           number Event Viewer shows, the level as it names it, the
#           insertion strings, the text.
# Only what events.mc uses is understood; anything else stops the build
# rather than give an ID the message compiler would not.
#   awk -v header=H -v check=C -v tsv=T -f event_table.awk events.mc
function fail(why) {
  printf "events.mc:%d: %s\n", FNR, why > "/dev/stderr"
  failed = 1
  exit 1
}
function camel(name,  parts, n, i, out) {
  n = split(tolower(name), parts, "_")
  out = ""
  for (i = 1; i <= n; i++) out = out toupper(substr(parts[i], 1, 1)) substr(parts[i], 2)
  return out
}
function number(text,  i, n, digit) {
  if (text ~ /^0[xX][0-9a-fA-F]+$/) {
    n = 0
    text = tolower(substr(text, 3))
    for (i = 1; i <= length(text); i++) n = n * 16 + index("0123456789abcdef", substr(text, i, 1)) - 1
    return n
  }
  if (text ~ /^[0-9]+$/) return text + 0
  fail("not a number: " text)
}
# The highest %n in a text; "%%" is a plain percent sign.
function insertions(text,  rest, most, n) {
  gsub(/%%/, "", text)
  most = 0
  rest = text
  while (match(rest, /%[1-9][0-9]?/)) {
    n = substr(rest, RSTART + 1, RLENGTH - 1) + 0
    if (n > most) most = n
    rest = substr(rest, RSTART + RLENGTH)
  }
  return most
}
function finish_message() {
  if (!inMessage) return
  if (symbol == "") fail("message " id " has no SymbolicName")
  if (severity == "") fail("message " id " has no Severity")
  if (lines != 1) fail("message " id " must have exactly one line of text, in one language")
  count++
  ids[count] = id
  severities[count] = severity
  symbols[count] = symbol
  texts[count] = text
  inMessage = 0
}
BEGIN {
  if (header == "" || check == "" || tsv == "") {
    print "usage: awk -v header=H -v check=C -v tsv=T -f event_table.awk events.mc" > "/dev/stderr"
    failed = 1
    exit 2
  }
  # Severity name: its two top bits, the event type it is reported with,
  # and the level Event Viewer shows.
  bits["Success"] = 0; type["Success"] = "EVENTLOG_SUCCESS"; level["Success"] = "Information"
  bits["Informational"] = 1; type["Informational"] = "EVENTLOG_INFORMATION_TYPE"; level["Informational"] = "Information"
  bits["Warning"] = 2; type["Warning"] = "EVENTLOG_WARNING_TYPE"; level["Warning"] = "Warning"
  bits["Error"] = 3; type["Error"] = "EVENTLOG_ERROR_TYPE"; level["Error"] = "Error"
  last = -1
}
{ sub(/\r$/, "") }
inText {
  if ($0 == ".") { inText = 0; next }
  text = $0
  lines++
  next
}
/^;/ || /^[ \t]*$/ { next }
/^(MessageIdTypedef|LanguageNames)=/ { next }
/^(SeverityNames|FacilityNames|OutputBase)=/ { fail($0 ": not understood here") }
/^MessageId=/ {
  finish_message()
  value = substr($0, 11)
  id = value == "" ? last + 1 : number(value)
  if (id > 65535) fail("MessageId " id " does not fit 16 bits")
  if (id in seen) fail("MessageId " id " given twice")
  seen[id] = 1
  last = id
  inMessage = 1
  symbol = severity = text = ""
  lines = 0
  next
}
/^Severity=/ {
  severity = substr($0, 10)
  if (!(severity in bits)) fail("unknown Severity " severity)
  next
}
/^SymbolicName=/ {
  symbol = substr($0, 14)
  if (symbol !~ /^QUELMO_MSG_[A-Z0-9_]+$/) fail("SymbolicName " symbol " does not start with QUELMO_MSG_")
  next
}
/^Language=/ {
  if (!inMessage) fail("Language before MessageId")
  inText = 1
  next
}
{ fail("not understood here: " $0) }
END {
  if (failed) exit 1
  finish_message()
  if (count == 0) { print "events.mc: no messages" > "/dev/stderr"; exit 1 }
  print "// Made by the build from log/events.mc (log/event_table.awk): change" > header
  print "// the messages there, never here." > header
  print "#pragma once" > header
  print "" > header
  print "#include \"platform.h\"" > header
  print "" > header
  print "// The IDs as the message compiler gives them: the severity in the top two" > header
  print "// bits, the number an administrator filters on in the low 16." > header
  for (i = 1; i <= count; i++) {
    names[i] = "kEvent" camel(substr(symbols[i], 12))
    # The top hex digit holds the two severity bits; the number fits the low 16.
    hex[i] = sprintf("0x%X%07X", bits[severities[i]] * 4, ids[i])
    strings[i] = insertions(texts[i])
    printf "const DWORD %s = %s;\n", names[i], hex[i] > header
  }
  print "" > header
  print "struct EventTableEntry {" > header
  print "  DWORD id;" > header
  print "  WORD type;    // the EVENTLOG_*_TYPE of its severity" > header
  print "  int strings;  // insertion strings its text takes, %1 to %n, the version included" > header
  print "  const char* name;" > header
  print "};" > header
  print "" > header
  print "inline constexpr EventTableEntry kEventTable[] = {" > header
  for (i = 1; i <= count; i++)
    printf "    {%s, %s, %d, \"%s\"},\n", names[i], type[severities[i]], strings[i], names[i] > header
  print "};" > header

  print "// Made by the build from log/events.mc (log/event_table.awk), for the" > check
  print "// Windows build only: each ID the code reports must be the one the message" > check
  print "// compiler gave the same message, or Event Viewer would show another" > check
  print "// message, or none." > check
  print "#include \"events.h\"" > check
  print "#include \"log/event_ids.h\"" > check
  print "" > check
  for (i = 1; i <= count; i++)
    printf "static_assert(%s == %s, \"log/event_table.awk and the message compiler disagree\");\n", names[i], symbols[i] > check

  for (i = 1; i <= count; i++)
    printf "%s\t%d\t%s\t%d\t%s\n", hex[i], ids[i], level[severities[i]], strings[i], texts[i] > tsv
}
