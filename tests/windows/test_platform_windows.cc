#include "test_support.h"

void ResetPlatform() {}
bool OnHostLayer() { return false; }
// Text mode stores each line break as CR LF.
const char* TextLineBreak() { return "\r\n"; }
int OpenRegistryKeys() { return -1; }
