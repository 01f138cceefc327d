#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <string>

#include "gtest/gtest.h"
#include "host_control.h"
#include "log/event_ids.h"
#include "test_support.h"

// Every event a test made, before the layer forgets it: reported with the
// level of its message and with exactly the strings its text takes (the
// version included), so that a reporting site that gives one string too
// many or too few fails whichever test runs it.
void CheckReportedEvents() {
  for (const host::LoggedEvent& event : host::Events()) {
    const EventTableEntry* entry = nullptr;
    for (const EventTableEntry& e : kEventTable)
      if (e.id == event.id) entry = &e;
    if (entry == nullptr) {
      ADD_FAILURE() << "event " << event.id << " is not a message of log/events.mc";
      continue;
    }
    EXPECT_EQ(entry->type, event.type) << entry->name << ": the level of its message";
    EXPECT_EQ(static_cast<size_t>(entry->strings), event.strings.size()) << entry->name << ": the strings its text takes";
  }
}

void ResetPlatform() {
  CheckReportedEvents();
  host::ResetAll();
}
bool OnHostLayer() { return true; }
const char* TextLineBreak() { return "\n"; }
int OpenRegistryKeys() { return host::OpenKeyCount(); }
bool PlatformRefuseRights(const std::string& path, REGSAM rights) { return host::RefuseKeyRights(path, rights); }
void PlatformRestoreRights(const std::string& path) { host::RefuseKeyRights(path, 0); }
int OpenFiles() {
  // The listing's own descriptor is counted too, the same each time.
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    (void)entry;
    ++count;
  }
  return count;
}

char AsctimeDayPad() { return ' '; }

void UseTimeZone(const char* tz) {
  // The zone the process started with, to go back to.
  static const char* const kStarted = std::getenv("TZ");
  static const std::string kStartedZone = kStarted ? kStarted : "";
  if (tz)
    setenv("TZ", tz, 1);
  else if (kStarted)
    setenv("TZ", kStartedZone.c_str(), 1);
  else
    unsetenv("TZ");
  tzset();
}

namespace {

// Threads the last test started are joined before the process ends.
class JoinThreadsAtExit : public ::testing::Environment {
 public:
  void TearDown() override { EXPECT_TRUE(host::JoinThreads(10000)); }
};

::testing::Environment* const kJoinThreads = ::testing::AddGlobalTestEnvironment(new JoinThreadsAtExit);

}  // namespace
