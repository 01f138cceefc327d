#include "log/checkpoint_log.h"

#include <cstdio>
#include <ctime>
#include <fstream>
#include <filesystem>

#include "tests/test_support.h"

namespace {

class CheckpointLogTest : public ScratchDirTest {};

// The platform's own text for a moment, from its plain localtime and asctime.
std::string AsctimeOf(time_t when) {
  const struct tm* local = std::localtime(&when);
  const char* text = local ? std::asctime(local) : nullptr;
  return text ? text : "";
}

TEST_F(CheckpointLogTest, HeaderIsTheCurrentDateAndTheVersionOnTwoLines) {
  time_t before = std::time(nullptr);
  WriteLogHeader();
  time_t after = std::time(nullptr);

  std::string text = ReadLogText();
  bool dated = false;
  for (time_t when = before; when <= after && !dated; ++when)
    dated = text == "=========== " + AsctimeOf(when) + " Ver: " + ExpectedVersion() + " ====\n";
  EXPECT_TRUE(dated) << text;
  std::vector<std::string> lines = ReadLogLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" Ver: " + ExpectedVersion() + " ====", lines[1]);
}

// Fixed moments, read five hours east of UTC so that a date taken in UTC
// shows another day. '#' stands for the pad before a one-digit day.
TEST_F(CheckpointLogTest, HeaderDatesAMomentAsThePlatformsAsctimeDoes) {
  struct Case {
    long long when;
    const char* date;
  };
  const Case cases[] = {
      {1798743600, "Fri Jan #1 00:00:00 2027"},  // the 1st; still 2026 in UTC
      {1798866000, "Sat Jan #2 10:00:00 2027"},
      {1804565349, "Tue Mar #9 09:09:09 2027"},
      {1804705199, "Wed Mar 10 23:59:59 2027"},
      {1823990767, "Wed Oct 20 05:06:07 2027"},
      {1801402200, "Sun Jan 31 18:30:00 2027"},
      {1798743599, "Thu Dec 31 23:59:59 2026"},
      {1835420400, "Tue Feb 29 12:00:00 2028"},
      {2147483648LL, "Tue Jan 19 08:14:08 2038"},  // past the 32-bit time values
  };
  UseTimeZone("QLM-5");
  for (const Case& c : cases) {
    std::string date = c.date;
    if (date[8] == '#') date[8] = AsctimeDayPad();
    time_t when = static_cast<time_t>(c.when);
    std::string own = AsctimeOf(when);
    EXPECT_EQ(date + "\n", own) << "the platform's asctime at " << c.when;
    char header[kLogHeaderSize];
    size_t length = FormatLogHeader(when, header);
    EXPECT_EQ("=========== " + own + " Ver: " + ExpectedVersion() + " ====\n", std::string(header, length)) << c.when;
  }
  UseTimeZone(nullptr);
}

TEST_F(CheckpointLogTest, CheckpointLinesAsWritten) {
  struct Case {
    const char* message;
    const char* text;
  };
  const Case cases[] = {
      {"ServiceMain 1", "Chpoint ServiceMain 1\n"},
      {"", "Chpoint \n"},
      {"ServiceCtrlHandler 0x4\n", "Chpoint ServiceCtrlHandler 0x4\n\n"},
      {"100% %s %d", "Chpoint 100% %s %d\n"},
  };
  std::string expected;
  for (const Case& c : cases) {
    WriteCheckpoint(c.message);
    expected += c.text;
    EXPECT_EQ(expected, ReadLogText()) << "after \"" << c.message << "\"";
  }
}

TEST_F(CheckpointLogTest, LongMessageIsWrittenWhole) {
  std::string message(5000, 'x');
  WriteCheckpoint(message.c_str());
  EXPECT_EQ("Chpoint " + message + "\n", ReadLogText());
}

TEST_F(CheckpointLogTest, LineBreaksAreThePlatformsTextModeOnes) {
  WriteLogHeader();
  WriteCheckpoint("A");
  std::string raw = ReadFileBytes(kLogFileName);
  std::string lineBreak = TextLineBreak();
  ASSERT_GE(raw.size(), 9 + lineBreak.size());
  EXPECT_EQ("Chpoint A" + lineBreak, raw.substr(raw.size() - 9 - lineBreak.size()));
  EXPECT_EQ(" Ver: " + ExpectedVersion() + " ====" + lineBreak + "Chpoint A" + lineBreak,
            raw.substr(raw.find(" Ver:")));
}

TEST_F(CheckpointLogTest, FirstCheckpointCreatesTheFileWithoutHeader) {
  ASSERT_FALSE(FileExists(kLogFileName));
  WriteCheckpoint("Find RegKey");
  EXPECT_EQ("Chpoint Find RegKey\n", ReadLogText());
}

TEST_F(CheckpointLogTest, SecondHeaderEmptiesTheFile) {
  WriteLogHeader();
  WriteCheckpoint("ServiceMain 1");
  WriteCheckpoint("ServiceMain 2");
  WriteLogHeader();
  std::vector<std::string> lines = ReadLogLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_EQ(" Ver: " + ExpectedVersion() + " ====", lines[1]);
}

TEST_F(CheckpointLogTest, UnopenableLogIsSkippedQuietly) {
  // A directory in the file's place cannot be opened, even by an administrator.
  std::filesystem::create_directory(kLogFileName);
  WriteLogHeader();
  WriteCheckpoint("ServiceMain 1");
  EXPECT_TRUE(std::filesystem::is_directory(kLogFileName));
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

TEST_F(CheckpointLogTest, EachWriteClosesTheFileItOpened) {
  if (OpenFiles() < 0) GTEST_SKIP() << "open files cannot be counted on this platform";
  const std::string longMessage(20000, 'x');
  for (bool openable : {true, false}) {
    const char* where = openable ? "" : ", log unopenable";
    if (!openable) {
      // A directory in the file's place makes every open fail.
      ASSERT_EQ(4u, ReadLogLines().size()) << "the writes above did open the file";
      std::filesystem::remove(kLogFileName);
      std::filesystem::create_directory(kLogFileName);
    }
    int before = OpenFiles();
    WriteLogHeader();
    EXPECT_EQ(before, OpenFiles()) << "header" << where;
    WriteCheckpoint("ServiceMain 1");
    EXPECT_EQ(before, OpenFiles()) << "checkpoint" << where;
    WriteCheckpoint(longMessage.c_str());
    EXPECT_EQ(before, OpenFiles()) << "long checkpoint" << where;
  }
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

// Concurrent writers, through the platform's own threads, all released at
// once. A line longer than the C runtime's buffer takes several writes, so
// without the lock other writers' lines land inside it on either platform.
// Short lines alone would not show it: appends are atomic on Linux, and
// msvcrt's seek to the end before each write seldom loses the race.
const int kWriters = 8;
const int kLinesEach = 40;
const size_t kLongLine = 100000;

// Made before the writers start: building a long line in each write would
// cost the sanitizers far more than the writes do.
std::vector<std::string> WriterMessages(int writer) {
  std::vector<std::string> messages;
  for (int line = 0; line < kLinesEach; ++line) {
    size_t length = line % 4 == 0 ? kLongLine : 50 + writer * 20;
    messages.push_back("writer " + std::to_string(writer) + " line " + std::to_string(line) + " " +
                       std::string(length, static_cast<char>('a' + writer)));
  }
  return messages;
}

struct Writer {
  HANDLE start;
  std::vector<std::string> messages;
};

DWORD WINAPI WriteMany(LPVOID parameter) {
  const Writer* writer = static_cast<const Writer*>(parameter);
  // Bounded; a writer that starts late still writes, only with less overlap.
  WaitForSingleObject(writer->start, 60000);
  for (int i = 0; i < kLinesEach; ++i) {
    WriteCheckpoint(writer->messages[i].c_str());
    if (i % 10 == 0) WriteCheckpoint("ServiceCtrlHandler 0x1\n");
  }
  return 0;
}

TEST_F(CheckpointLogTest, ConcurrentCheckpointsNeverInterleave) {
  HANDLE start = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  ASSERT_NE(nullptr, start);
  Writer writers[kWriters];
  HANDLE threads[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    writers[w] = Writer{start, WriterMessages(w)};
    threads[w] = CreateThread(nullptr, 0, WriteMany, &writers[w], 0, nullptr);
    ASSERT_NE(nullptr, threads[w]);
  }
  SetEvent(start);
  for (HANDLE thread : threads) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    CloseHandle(thread);
  }
  CloseHandle(start);

  // Every line whole, each writer's lines in their order, none lost.
  std::vector<int> whole(kWriters, 0), last(kWriters, -1);
  int empty = 0, handler = 0, damaged = 0;
  std::string firstDamaged;
  for (const auto& text : ReadLogLines()) {
    int w = -1, line = -1;
    if (text.empty()) {
      ++empty;
    } else if (text == "Chpoint ServiceCtrlHandler 0x1") {
      ++handler;
    } else if (std::sscanf(text.c_str(), "Chpoint writer %d line %d", &w, &line) == 2 && w >= 0 &&
               w < kWriters && line > last[w] && line < kLinesEach && text.compare(0, 8, "Chpoint ") == 0 &&
               text.compare(8, std::string::npos, writers[w].messages[line]) == 0) {
      ++whole[w];
      last[w] = line;
    } else if (damaged++ == 0) {
      firstDamaged = text.substr(0, 120);
    }
  }
  EXPECT_EQ(0, damaged) << "lines damaged, the first: " << firstDamaged;
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kLinesEach, whole[w]) << "whole lines of writer " << w;
  EXPECT_EQ(kWriters * kLinesEach / 10, handler);
  EXPECT_EQ(handler, empty);
}

}  // namespace
