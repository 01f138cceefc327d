#include "log/checkpoint_log.h"

#include <ctime>
#include <fstream>
#include <filesystem>
#include <regex>

#include "tests/test_support.h"

namespace {

class CheckpointLogTest : public ScratchDirTest {};

std::string AsctimeOf(time_t when) {
  struct tm local;
  char text[64];
  localtime_r(&when, &local);
  asctime_r(&local, text);
  return text;
}

TEST_F(CheckpointLogTest, HeaderIsTheDateAndTheVersionOnTwoLines) {
  time_t before = std::time(nullptr);
  WriteLogHeader();
  time_t after = std::time(nullptr);

  std::string text = ReadLogText();
  bool dated = false;
  for (time_t when = before; when <= after && !dated; ++when)
    dated = text == "=========== " + AsctimeOf(when) + " Ver: 1.0.0.4 ====\n";
  EXPECT_TRUE(dated) << text;
  std::vector<std::string> lines = ReadLogLines();
  ASSERT_EQ(2u, lines.size());
  EXPECT_TRUE(std::regex_match(lines[0], std::regex("=========== [A-Z][a-z]{2} [A-Z][a-z]{2} [ 123][0-9] "
                                                    "[0-2][0-9]:[0-5][0-9]:[0-6][0-9] [0-9]{4}")))
      << lines[0];
  EXPECT_EQ(" Ver: 1.0.0.4 ====", lines[1]);
}

TEST_F(CheckpointLogTest, VersionBytesAreOneZeroZeroFour) {
  EXPECT_EQ(1, ProgramVersion[0]);
  EXPECT_EQ(0, ProgramVersion[1]);
  EXPECT_EQ(0, ProgramVersion[2]);
  EXPECT_EQ(4, ProgramVersion[3]);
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
  EXPECT_EQ(" Ver: 1.0.0.4 ====" + lineBreak + "Chpoint A" + lineBreak,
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
  EXPECT_EQ(" Ver: 1.0.0.4 ====", lines[1]);
}

TEST_F(CheckpointLogTest, UnopenableLogIsSkippedQuietly) {
  // A directory in the file's place cannot be opened, even by an administrator.
  std::filesystem::create_directory(kLogFileName);
  WriteLogHeader();
  WriteCheckpoint("ServiceMain 1");
  EXPECT_TRUE(std::filesystem::is_directory(kLogFileName));
  EXPECT_TRUE(std::filesystem::is_empty(kLogFileName));
}

// Concurrent writers, through the platform's own threads.
const int kWriters = 8;
const int kLinesEach = 200;

DWORD WINAPI WriteMany(LPVOID parameter) {
  int writer = static_cast<int>(reinterpret_cast<uintptr_t>(parameter));
  for (int i = 0; i < kLinesEach; ++i) {
    std::string message = "writer " + std::to_string(writer) + " line " + std::to_string(i) + " " +
                          std::string(50 + writer * 20, static_cast<char>('a' + writer));
    WriteCheckpoint(message.c_str());
    if (i % 50 == 0) WriteCheckpoint("ServiceCtrlHandler 0x1\n");
  }
  return 0;
}

TEST_F(CheckpointLogTest, ConcurrentCheckpointsNeverInterleave) {
  HANDLE threads[kWriters];
  for (int w = 0; w < kWriters; ++w) {
    threads[w] = CreateThread(nullptr, 0, WriteMany, reinterpret_cast<LPVOID>(static_cast<uintptr_t>(w)), 0, nullptr);
    ASSERT_NE(nullptr, threads[w]);
  }
  for (HANDLE thread : threads) {
    EXPECT_EQ(WAIT_OBJECT_0, WaitForSingleObject(thread, 60000));
    CloseHandle(thread);
  }
  std::vector<std::string> lines = ReadLogLines();
  std::vector<int> next(kWriters, 0);
  const std::regex line("Chpoint writer ([0-9]+) line ([0-9]+) ([a-z]+)");
  int empty = 0, handler = 0;
  for (const auto& text : lines) {
    std::smatch m;
    if (text.empty()) {
      ++empty;
    } else if (text == "Chpoint ServiceCtrlHandler 0x1") {
      ++handler;
    } else {
      ASSERT_TRUE(std::regex_match(text, m, line)) << text;
      int w = std::stoi(m[1]);
      ASSERT_EQ(next[w], std::stoi(m[2])) << "lines of one writer out of order";
      ASSERT_EQ(std::string(50 + w * 20, static_cast<char>('a' + w)), m[3].str());
      ++next[w];
    }
  }
  for (int w = 0; w < kWriters; ++w) EXPECT_EQ(kLinesEach, next[w]);
  EXPECT_EQ(kWriters * kLinesEach / 50, handler);
  EXPECT_EQ(handler, empty);
}

}  // namespace
