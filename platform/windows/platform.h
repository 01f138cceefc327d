// The platform seam, Windows side: the real Win32 API, nothing more.
// The system's code includes "platform.h" and the build puts either this
// folder or platform/host on the include path.
#pragma once

#include <windows.h>
