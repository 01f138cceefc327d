#include "host_control.h"
#include "test_support.h"

void ResetPlatform() { host::ResetAll(); }
bool OnHostLayer() { return true; }
const char* TextLineBreak() { return "\n"; }
int OpenRegistryKeys() { return host::OpenKeyCount(); }
