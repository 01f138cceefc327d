#include <cstdlib>
#include <ctime>

#include "test_support.h"

void ResetPlatform() {}
bool OnHostLayer() { return false; }
// Text mode stores each line break as CR LF.
const char* TextLineBreak() { return "\r\n"; }
int OpenRegistryKeys() { return -1; }
int OpenFiles() { return -1; }
char AsctimeDayPad() { return '0'; }

void UseTimeZone(const char* tz) {
  // An empty value removes the variable; the zone is then Windows' own.
  _putenv_s("TZ", tz ? tz : "");
  _tzset();
}
