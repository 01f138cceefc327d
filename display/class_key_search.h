// Searches over the first instance key ("0000") of every device class under
// HKEY_LOCAL_MACHINE\SYSTEM\ControlSetNNN\Control\Class of the control set in
// use, in the registry's enumeration order of classes. Keys are opened with
// only the rights each step needs. Neither search logs or keeps state.
#pragma once

#include "platform.h"

// Size of the buffer that receives an adapter key path, NUL included.
const DWORD kAdapterKeyPathSize = 1024;

// The class root of control set 001, relative to HKEY_LOCAL_MACHINE: the one
// used when HKLM\SYSTEM\Select does not name a set.
extern const char kClassRoot[];

// Size of the buffer that receives a class root, NUL included.
const DWORD kClassRootSize = 40;

// The class root of the control set in use: "SYSTEM\ControlSetNNN\Control\Class"
// with NNN the REG_DWORD "Current" of HKLM\SYSTEM\Select in three digits, or
// kClassRoot when that value is missing, of another type, or outside 1 to 999.
// Read afresh on every call; each search calls it once.
void CurrentClassRoot(char root[kClassRootSize]);

// Finds the first class whose "0000" key holds a value whose name contains
// "OSGamma" or "CUIGamma" (case-sensitive). On true, path holds that key's
// path relative to HKEY_LOCAL_MACHINE ("<class root>\<class>\0000", naming
// the control set searched); on false, path is untouched.
bool FindDisplaySettingsKey(char path[kAdapterKeyPathSize]);

// True when the "0000" key of any class holds a binary value named
// "_oglapp_brink.exe", whatever its size; a value of that name with another
// type does not count.
bool HasOglAppValue();
