// The service's actual work: find the display adapter's settings key and
// write three interface options and the colour values of one of two built-in
// sets there, once per service start, on the worker thread.
#pragma once

#include "platform.h"

// Reads the control set in use once, then writes the seven values of
// settings_values.h under the key SearchAdapterKey finds there, with set P
// when SearchOglAppValue finds the value and set A otherwise (also when that
// search could not finish). Each write opens the
// key afresh, for setting values only; a write that cannot open it is
// skipped. Logs "Find RegKey" when the key is found; writes and logs nothing
// when it is not. Then reports the outcome as one event: written, values not
// written, or no key found. Always true.
bool ApplyDisplaySettings();

// The worker thread's routine: runs ApplyDisplaySettings, returns 0.
DWORD WINAPI WorkerThreadProc(LPVOID parameter);
