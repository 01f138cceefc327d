// Helpers shared by the tests that run on both platforms: registry fixtures
// built through the platform's own registry calls (so the same test runs on
// the host layer and on the real registry under Wine), and a scratch
// working directory for the log.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform.h"
#include "test_bytes.h"

// --- Per-platform pieces (tests/host, tests/windows) -----------------------
// Puts the platform back as a new process finds it (host layer) or does
// nothing (real Windows).
void ResetPlatform();
// True on the host layer, where faults can be injected and handles counted.
bool OnHostLayer();
// What one "\n" written to a text-mode file becomes on disk.
const char* TextLineBreak();
// Registry keys still open (host layer), or -1 where that cannot be known.
int OpenRegistryKeys();
// Makes the key at path refuse these rights to every caller: the layer's own
// refusal, or under Wine an access list that denies them to everyone and
// grants the rest. False when that could not be done.
bool PlatformRefuseRights(const std::string& path, REGSAM rights);
// Gives the key back the access it had before PlatformRefuseRights.
void PlatformRestoreRights(const std::string& path);
// Files the process holds open (on the host, its file descriptors), or -1
// where that cannot be known.
int OpenFiles();
// What the C runtime's asctime puts before a day of the month below 10:
// glibc a blank, msvcrt a zero.
char AsctimeDayPad();
// Makes the C runtime's local time that of a TZ string ("QLM-5" is five
// hours east of UTC, no summer time); nullptr goes back to the zone the
// process started with.
void UseTimeZone(const char* tz);

// --- Registry fixtures ------------------------------------------------------
Bytes Repeat(BYTE byte, size_t count);

struct StoredValue {
  bool exists;
  DWORD type;
  Bytes data;
};

// Paths are relative to HKEY_LOCAL_MACHINE.
void CreateKey(const std::string& path);
void SetValue(const std::string& path, const std::string& name, DWORD type, const Bytes& data);
void SetDwordValue(const std::string& path, const std::string& name, DWORD value);
void SetStringValue(const std::string& path, const std::string& name, const std::string& text);
StoredValue ReadValue(const std::string& path, const std::string& name);
std::vector<std::string> ValueNames(const std::string& path);
// Every key and value below a path, one line each, for before/after checks.
std::string DumpTree(const std::string& path);
void DeleteTree(const std::string& path);
void DeleteValue(const std::string& path, const std::string& name);
// PlatformRefuseRights, undone by ClassRootTest when the test ends, before
// the keys are deleted.
void RefuseRights(const std::string& path, REGSAM rights);
// Gives every key RefuseRights touched its rights back.
void RestoreRefusedRights();
// Every right a key has (KEY_ALL_ACCESS) but these.
REGSAM AllRightsBut(REGSAM kept);

// The class root as the searches see it, and its "<class>\0000" keys.
std::string ClassRootPath();
std::string InstancePath(const std::string& className, const std::string& instance = "0000");

// A fresh, empty class root for each test, removed afterwards; on the host
// layer it also checks that no registry key was left open.
class ClassRootTest : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;
};

// Also keeps HKLM\SYSTEM\Select as it was, whatever the test does to it, and
// removes the control sets the test made.
class ControlSetTest : public ClassRootTest {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Makes the set's class root if it is missing and gives back the set's own
  // key, "SYSTEM\ControlSetNNN". The first call for a set starts it afresh;
  // the whole set is removed after the test (set 1 is ClassRootTest's own).
  std::string MakeControlSet(int set);
  // The set's "<class root>\<class>\0000".
  static std::string SetInstancePath(int set, const std::string& className);

 private:
  std::vector<std::string> sets_;
  bool selectExisted_ = false;
  std::vector<std::pair<std::string, StoredValue>> select_;
};

// --- Version ----------------------------------------------------------------
// version/version.h's version, "MAJOR.MINOR.PATCH.BUILD", made from its macros
// here rather than taken from the product's own text, so that a product that
// formats it wrongly still fails.
std::string ExpectedVersion();

// --- Log --------------------------------------------------------------------
// A fresh, empty current directory for the running test, and the way back.
struct ScratchDir {
  std::string previous;
  std::string dir;
};
ScratchDir EnterScratchDir();
void LeaveScratchDir(const ScratchDir& scratch);

class ScratchDirTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    scratch_ = EnterScratchDir();
  }
  void TearDown() override { LeaveScratchDir(scratch_); }
  ScratchDir scratch_;
};

// A fresh class root and a fresh current directory, for tests of the job,
// which logs as it goes.
class ClassRootLogTest : public ClassRootTest {
 protected:
  void SetUp() override {
    ClassRootTest::SetUp();
    scratch_ = EnterScratchDir();
  }
  void TearDown() override {
    LeaveScratchDir(scratch_);
    ClassRootTest::TearDown();
  }
  ScratchDir scratch_;
};

// The same over several control sets.
class ControlSetLogTest : public ControlSetTest {
 protected:
  void SetUp() override {
    ControlSetTest::SetUp();
    scratch_ = EnterScratchDir();
  }
  void TearDown() override {
    LeaveScratchDir(scratch_);
    ControlSetTest::TearDown();
  }
  ScratchDir scratch_;
};

// The whole file, or "" when it does not exist.
std::string ReadFileBytes(const std::string& name);
bool FileExists(const std::string& name);
// The log read back with each platform line break turned into "\n".
std::string ReadLogText();
// The log's lines, without line breaks.
std::vector<std::string> ReadLogLines();
