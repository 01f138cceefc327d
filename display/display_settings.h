// The service's actual work: find the display adapter's settings key and
// write three interface options and the colour values of one of two built-in
// sets there, once per service start, on the worker thread.
#pragma once

#include "platform.h"

// Writes the seven values under the key FindDisplaySettingsKey finds, with
// set P when HasOglAppValue is true and set A otherwise. Each write opens the
// key afresh, for setting values only; a write that cannot open it is
// skipped. Logs "Find RegKey" when the key is found; writes and logs nothing
// when it is not. Then reports the outcome as one event: written, values not
// written, or no key found. Always true.
bool ApplyDisplaySettings();

// The worker thread's routine: runs ApplyDisplaySettings, returns 0.
DWORD WINAPI WorkerThreadProc(LPVOID parameter);
