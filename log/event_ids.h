// The event IDs of the source "Quelmo", as log/events.mc gives them: the
// severity in the top two bits, the number an administrator filters on in
// the low 16. The Windows build checks these against the compiled table.
// Every event carries the version as one more string after those given.
#pragma once

#include "platform.h"

// Information: the settings were written. Strings: the key's full path, the
// control set, the colour set ("A" or "P"), and "" or a sentence that the
// colour set was chosen on an incomplete search.
const DWORD kEventSettingsWritten = 0x40000064;
// Error: some values could not be written. Strings: the key's full path; each
// value with its error code and the code's text; how many of the seven; the
// colour-set sentence as for 100.
const DWORD kEventSettingsNotWritten = 0xC0000065;
// Warning: no adapter key was found. Strings: the class root searched.
const DWORD kEventNoAdapterKey = 0x80000066;
// Error: the service stopped itself. Strings: the step or status report that
// failed, its error code, the code's text.
const DWORD kEventStoppedItself = 0xC0000067;
// Error: the search for the adapter's key could not run or could not finish
// (not "no adapter": the key may be there). Strings: the class root
// searched, the error code, the code's text, what failed.
const DWORD kEventSearchFailed = 0xC0000068;
// Error: the stop gave up waiting for the job, which was cut off. Strings:
// how long the stop waited, in milliseconds.
const DWORD kEventJobCutOff = 0xC0000069;
