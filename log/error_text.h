// The system's text for an error code, as the events and the check give it.
#pragma once

#include <string>

#include "platform.h"

// The system's whole text for an error code, without its line break, or
// "no text for this code" when the system has none. Inserts such as "%1"
// in it are written "#1": Event Viewer would expand them in an insertion
// string. Never throws (a text that cannot be held gives ""). Leaves
// GetLastError as it was.
std::string FormatErrorText(DWORD code) noexcept;
