// Searches over the first instance key ("0000") of every device class under
// HKEY_LOCAL_MACHINE\SYSTEM\ControlSet001\Control\Class, in the registry's
// enumeration order of classes. Neither search logs or keeps state.
#pragma once

#include "platform.h"

// Size of the buffer that receives an adapter key path, NUL included.
const DWORD kAdapterKeyPathSize = 1024;

// The class root, relative to HKEY_LOCAL_MACHINE.
extern const char kClassRoot[];

// Finds the first class whose "0000" key holds a value whose name contains
// "OSGamma" or "CUIGamma" (case-sensitive). On true, path holds that key's
// path relative to HKEY_LOCAL_MACHINE ("<class root>\<class>\0000"); on
// false, path is untouched.
bool FindDisplaySettingsKey(char path[kAdapterKeyPathSize]);

// True when the "0000" key of any class holds a binary value named
// "_oglapp_brink.exe", whatever its size; a value of that name with another
// type does not count.
bool HasOglAppValue();
