// The event IDs of the source "Quelmo", made by the build from
// log/events.mc (log/event_table.h): kEventSettingsWritten for
// QUELMO_MSG_SETTINGS_WRITTEN and so on. Every event carries the version as
// one more string after those given below.
#pragma once

#include "log/event_table.h"
#include "platform.h"

// kEventSettingsWritten, Information: the settings were written, the colour
// set chosen on a complete search. Strings: the key's full path, the control
// set, the colour set ("A" or "P"), and "" (always, now: the sentence it
// once held is 106's; the released table keeps the string).
// kEventSettingsNotWritten, Error: some values could not be written.
// Strings: the key's full path; each value with its error code and the
// code's text; how many; the colour-set sentence as for 100.
// kEventNoAdapterKey, Warning: no adapter key was found. Strings: the class
// root searched.
// kEventStoppedItself, Error: the service stopped itself. Strings: the step
// or status report that failed, its error code, the code's text.
// kEventSearchFailed, Error: the search for the adapter's key could not run
// or could not finish (not "no adapter": the key may be there). Strings: the
// class root searched, the error code, the code's text, what failed.
// kEventJobCutOff, Error: the stop gave up waiting for the job, which was
// cut off. Strings: how long the stop waited, in milliseconds.
// kEventSettingsWrittenColourSetUncertain, Warning: the settings were
// written, but the colour set was chosen on an incomplete search for
// _oglapp_brink.exe. Strings: as 100's first three; what failed first, its
// error code, the code's text.
// kEventStoppedBeforeWriting, Warning: a stop began before the first write,
// and nothing was written. Strings: the class root (searched, or the one the
// job would have searched), when the stop began ("before the job began", or
// "during the search, before the first write").
