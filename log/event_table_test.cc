// The table the build makes from log/events.mc: the IDs, levels and
// insertion counts administrators and the code rely on, written out here
// by hand, so that a change of events.mc or of the table's maker shows.
#include <cstdio>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "log/event_ids.h"

namespace {

std::string Row(DWORD id, WORD type, int strings) {
  char row[64];
  std::snprintf(row, sizeof row, "0x%08X type %u, %d strings", static_cast<unsigned>(id), type, strings);
  return row;
}

TEST(EventTable, IdsLevelsAndStringsAreTheMessages) {
  const std::vector<std::string> want = {
      Row(0x40000064, EVENTLOG_INFORMATION_TYPE, 5), Row(0xC0000065, EVENTLOG_ERROR_TYPE, 5),
      Row(0x80000066, EVENTLOG_WARNING_TYPE, 2),     Row(0xC0000067, EVENTLOG_ERROR_TYPE, 4),
      Row(0xC0000068, EVENTLOG_ERROR_TYPE, 5),       Row(0xC0000069, EVENTLOG_ERROR_TYPE, 2),
      Row(0x8000006A, EVENTLOG_WARNING_TYPE, 7),     Row(0x8000006B, EVENTLOG_WARNING_TYPE, 3),
  };
  std::vector<std::string> got;
  for (const EventTableEntry& e : kEventTable) got.push_back(Row(e.id, e.type, e.strings));
  EXPECT_EQ(want, got);
  // The names the code reports with.
  EXPECT_EQ(0x40000064u, kEventSettingsWritten);
  EXPECT_EQ(0xC0000065u, kEventSettingsNotWritten);
  EXPECT_EQ(0x80000066u, kEventNoAdapterKey);
  EXPECT_EQ(0xC0000067u, kEventStoppedItself);
  EXPECT_EQ(0xC0000068u, kEventSearchFailed);
  EXPECT_EQ(0xC0000069u, kEventJobCutOff);
  EXPECT_EQ(0x8000006Au, kEventSettingsWrittenColourSetUncertain);
  EXPECT_EQ(0x8000006Bu, kEventStoppedBeforeWriting);
}

}  // namespace
