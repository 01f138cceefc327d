# shellcheck shell=bash
# Reads an exe's version resource straight from its bytes, without windres
# (which the package build uses) and without Wine, so that a check can hold
# the package against the file itself; sourced, not run.

# Prints "VERSION LANGUAGES": the fixed file version as a.b.c.d and the
# decimal languages of the resource's Translation value, comma-separated;
# nothing when EXE has no version resource.
exe_version_resource() {  # EXE
  od -An -v -tx1 "$1" | tr -s ' ' '\n' | awk '
    function hex(s,   i, n) {
      n = 0
      for (i = 1; i <= length(s); i++) n = n * 16 + index("0123456789abcdef", substr(s, i, 1)) - 1
      return n
    }
    function word(at) { return hex(b[at + 1] b[at]) }
    $0 != "" { b[n++] = $0 }
    END {
      # VS_FIXEDFILEINFO: the signature 0xFEEF04BD on a 4-byte boundary,
      # the structure version, then the file version, most significant half
      # first, each half as two little-endian words.
      for (i = 0; i + 16 <= n; i += 4)
        if (b[i] == "bd" && b[i + 1] == "04" && b[i + 2] == "ef" && b[i + 3] == "fe") break
      if (i + 16 > n) exit
      version = word(i + 10) "." word(i + 8) "." word(i + 14) "." word(i + 12)
      # The Var block "Translation" (UTF-16): its header ends 6 bytes before
      # the name, whose value length comes just before it; the value starts
      # at the next 4-byte boundary after the name and holds a language and
      # a code page per entry.
      key = ""
      split("54 72 61 6e 73 6c 61 74 69 6f 6e", name, " ")
      for (j = 0; j + 24 <= n; j += 2) {
        for (k = 1; k <= 11; k++) if (b[j + 2 * (k - 1)] != name[k] || b[j + 2 * (k - 1) + 1] != "00") break
        if (k == 12 && b[j + 22] == "00" && b[j + 23] == "00") { key = j; break }
      }
      languages = ""
      if (key != "") {
        count = word(key - 4) / 4
        at = key + 24
        while (at % 4) at++
        for (k = 0; k < count; k++) languages = languages (k ? "," : "") word(at + 4 * k)
      }
      print version, languages
    }'
}
