// Shared between the host layer's own files; not part of the seam.
#pragma once

#include <functional>

#include "platform.h"

namespace host {

// Announces a faultable call: runs the call hook, counts the call, and
// returns true (with the code in *error) when an injected fault says the
// call must fail. Never call it while holding a lock of the layer.
bool Announce(const char* call, DWORD* error);

// Runs the call hook for a point that is neither counted as a call nor
// faultable ("Sleep", "SetEvent", the slim lock's two ends). Never call it
// while holding a lock of the layer.
void NotifyHook(const char* point);

// Resets what the service stand-in and the thread layer keep between tests.
void ResetServiceState();

// Forgets every event source and logged event; the log runs again.
void ResetEventLog();

// Forgets the recorded registry calls (RegistryCalls).
void ClearRegistryCalls();

// Starts a thread that JoinThreads waits for, outside any fault rule.
void SpawnThread(std::function<void()> body);
// Forgets every event and thread handle and the count of bad uses.
void ResetHandles();

// A thread the layer started stops (Begin) or starts again (End) counting as
// busy for Sleep: while it waits on an object, a lock or in one of the
// layer's waits. Nested pairs count once; other threads are not counted.
void BeginBlocking();
void EndBlocking();

}  // namespace host
