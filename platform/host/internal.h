// Shared between the host layer's own files; not part of the seam.
#pragma once

#include "platform.h"

namespace host {

// Announces a faultable call: runs the call hook, counts the call, and
// returns true (with the code in *error) when an injected fault says the
// call must fail. Never call it while holding a lock of the layer.
bool Announce(const char* call, DWORD* error);

// Resets what the service stand-in and the thread layer keep between tests.
void ResetServiceState();

// Forgets the recorded registry calls (RegistryCalls).
void ClearRegistryCalls();

}  // namespace host

#include <functional>

namespace host {

// Starts a thread that JoinThreads waits for, outside any fault rule.
void SpawnThread(std::function<void()> body);
// Forgets every event and thread handle and the count of bad uses.
void ResetHandles();

}  // namespace host
