// What reaches the Application log: every insertion string with its
// inserts neutralised, and the version last.
#include <string>
#include <vector>

#include "host_control.h"
#include "log/event_log.h"
#include "tests/test_support.h"

namespace {

TEST(EventLogTest, EveryInsertionStringHasItsInsertsNeutralised) {
  ResetPlatform();
  // A key path and a value name may hold "%1" or "%%1", which Event Viewer
  // would expand into another text.
  const char* strings[] = {"HKLM\\SYSTEM\\X\\%1\\0000", "value%%2 (error 5: text)", "1", ""};
  ASSERT_TRUE(ReportServiceEvent(EVENTLOG_ERROR_TYPE, kEventSettingsNotWritten, strings, 4));
  std::vector<host::LoggedEvent> events = host::Events();
  ASSERT_EQ(1u, events.size());
  EXPECT_EQ((std::vector<std::string>{"HKLM\\SYSTEM\\X\\#1\\0000", "value##2 (error 5: text)", "1", "",
                                      ExpectedVersion()}),
            events[0].strings);
  // The caller's strings are left as they were.
  EXPECT_EQ(std::string("HKLM\\SYSTEM\\X\\%1\\0000"), strings[0]);
  ResetPlatform();
}

}  // namespace
