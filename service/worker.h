// The worker thread: the settings job of one start, and its event.
#pragma once

#include "platform.h"

// The worker thread's routine: reads the control set in use once, plans,
// applies the plan (writing nothing when TheServiceRun's stop has begun by
// the first write), reports the outcome as one event, and returns 0. The
// parameter is ignored.
DWORD WINAPI WorkerThreadProc(LPVOID parameter);
