#include <cstdlib>
#include <ctime>
#include <string>

#include "test_support.h"

void ResetPlatform() {}
bool OnHostLayer() { return false; }
// Text mode stores each line break as CR LF.
const char* TextLineBreak() { return "\r\n"; }
int OpenRegistryKeys() { return -1; }
int OpenFiles() { return -1; }
char AsctimeDayPad() { return '0'; }

void UseTimeZone(const char* tz) {
  // The zone the process started with, to go back to; an empty value
  // removes the variable, and the zone is then Windows' own.
  static const char* const kStarted = std::getenv("TZ");
  static const std::string kStartedZone = kStarted ? kStarted : "";
  _putenv_s("TZ", tz ? tz : kStartedZone.c_str());
  _tzset();
}
