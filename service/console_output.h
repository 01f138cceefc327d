// How quelmo.exe's own text (the check's report, the usage, the word on what
// the program is) reaches whoever reads it: a person at a console, a file
// cmd's ">" made, or a script or management agent that captures it.
#pragma once

#include <string>

// Writes ansiText, text in the ANSI code page as the A functions give it, to
// standard output so that it reads right there: to a console as UTF-16,
// whatever the console's code page; redirected to a file or pipe, as bytes
// in the console's output code page, or in the OEM code page when the
// process has no console, a character the page lacks written '?'. With json,
// every character outside ASCII is written as a \uXXXX escape per UTF-16
// unit, so the text is pure ASCII whatever decodes it; the text must then be
// JSON whose characters outside ASCII are all inside strings. Lines end in
// CR LF. A write that fails ends the output: nothing else is there to tell.
void WriteCheckOutput(const std::string& ansiText, bool json);
