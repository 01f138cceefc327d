/*
 * Builds, reads back and removes registry keys below HKEY_LOCAL_MACHINE for the test fixtures, and
 * gives a test its own working directory whose log can be read as text. The fixtures' SetUp clears
 * what an earlier run left before creating the class root, and their TearDown must restore refused
 * rights before deleting keys. The list of refused keys is shared by the whole process, so
 * RefuseRights fills it and RestoreRefusedRights empties it. The several-control-set fixture also
 * saves the Select key on the way in and rebuilds it on the way out, around the base fixture's
 * steps.
 */
#include "test_support.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <random>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "display/class_key_search.h"
#include "version/version.h"

namespace fs = std::filesystem;

Bytes Repeat(BYTE byte, size_t count) { return Bytes(count, byte); }

std::string ExpectedVersion() {
  return std::to_string(QUELMO_VERSION_MAJOR) + "." + std::to_string(QUELMO_VERSION_MINOR) + "." +
         std::to_string(QUELMO_VERSION_PATCH) + "." + std::to_string(QUELMO_VERSION_BUILD);
}

// RegCreateKeyExA makes missing parents and opens a key that already exists, so calling this twice
// does no harm and keeps the key's content. A failed ASSERT returns from this helper only; the
// calling test runs on.
void CreateKey(const std::string& path) {
  HKEY key;
  DWORD disposition;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &key, &disposition))
      << path;
  RegCloseKey(key);
}

void SetValue(const std::string& path, const std::string& name, DWORD type, const Bytes& data) {
  HKEY key;
  DWORD disposition;
  ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                                           KEY_ALL_ACCESS, nullptr, &key, &disposition))
      << path;
  // An empty vector's data() may be null, so an empty value is written from a real address with
  // size 0.
  static const BYTE kNothing = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegSetValueExA(key, name.c_str(), 0, type, data.empty() ? &kNothing : data.data(),
                                          static_cast<DWORD>(data.size())))
      << path << " " << name;
  RegCloseKey(key);
}

void SetDwordValue(const std::string& path, const std::string& name, DWORD value) {
  Bytes data(4);
  // Low byte first, as REG_DWORD is stored: 0x01020304 becomes 04 03 02 01.
  for (int i = 0; i < 4; ++i) data[i] = static_cast<BYTE>(value >> (8 * i));
  SetValue(path, name, REG_DWORD, data);
}

void SetStringValue(const std::string& path, const std::string& name, const std::string& text) {
  Bytes data(text.begin(), text.end());
  // The terminator counts as part of the data, so "ab" is stored as three bytes.
  data.push_back(0);
  SetValue(path, name, REG_SZ, data);
}

// The reads ask for no more than they use, so they work on keys that a test
// made refuse the other rights.
StoredValue ReadValue(const std::string& path, const std::string& name) {
  StoredValue value{false, REG_NONE, {}};
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return value;
  DWORD size = 0;
  // With no buffer the call reports just the type and the size, which sizes the buffer for the
  // second call.
  if (RegQueryValueExA(key, name.c_str(), nullptr, &value.type, nullptr, &size) == ERROR_SUCCESS) {
    value.data.resize(size);
    BYTE scratch;
    // A null buffer would make this another size query, so an empty value is read into scratch
    // with size 0. Only when this read succeeds is the value reported as existing.
    if (RegQueryValueExA(key, name.c_str(), nullptr, &value.type, size ? value.data.data() : &scratch, &size) ==
        ERROR_SUCCESS) {
      value.exists = true;
      value.data.resize(size);
    }
  }
  RegCloseKey(key);
  return value;
}

std::vector<std::string> ValueNames(const std::string& path) {
  std::vector<std::string> names;
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) return names;
  // A value name has at most 16383 characters, so this holds the longest one with its terminator.
  std::vector<char> name(16384);
  for (DWORD index = 0;; ++index) {
    // The call overwrites length with the name's own length, so it must be set to the full buffer
    // size again on every pass.
    DWORD length = static_cast<DWORD>(name.size());
    if (RegEnumValueA(key, index, name.data(), &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    names.emplace_back(name.data(), length);
  }
  RegCloseKey(key);
  return names;
}

namespace {

// Writes the key's path, its values and then its subkeys, depth first, in enumeration order. A key
// that cannot be opened for enumeration still shows its path line, but nothing below it.
void DumpKey(const std::string& path, std::ostringstream& out) {
  out << "[" << path << "]\n";
  for (const auto& name : ValueNames(path)) {
    StoredValue value = ReadValue(path, name);
    out << "  " << name << " " << value.type << " " << Hex(value.data) << "\n";
  }
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ENUMERATE_SUB_KEYS, &key) != ERROR_SUCCESS) return;
  std::vector<std::string> subkeys;
  for (DWORD index = 0;; ++index) {
    char name[1024];
    DWORD length = sizeof name;
    if (RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS) break;
    subkeys.emplace_back(name, length);
  }
  // Closed before the recursion, so a deep tree does not hold one handle open per level.
  RegCloseKey(key);
  for (const auto& sub : subkeys) DumpKey(path + "\\" + sub, out);
}

}  // namespace

std::string DumpTree(const std::string& path) {
  std::ostringstream out;
  DumpKey(path, out);
  return out.str();
}

void DeleteTree(const std::string& path) {
  LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, path.c_str());
  // A missing key counts as success, so fixtures can delete before they know whether anything is
  // there.
  ASSERT_TRUE(rc == ERROR_SUCCESS || rc == ERROR_FILE_NOT_FOUND) << path << " " << rc;
}

void DeleteValue(const std::string& path, const std::string& name) {
  HKEY key;
  if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return;
  RegDeleteValueA(key, name.c_str());
  RegCloseKey(key);
}

namespace {

std::vector<std::string> Refused;

}  // namespace

// Keys that refuse rights may refuse to be deleted, too.
void RestoreRefusedRights() {
  for (const auto& path : Refused) PlatformRestoreRights(path);
  Refused.clear();
}

void RefuseRights(const std::string& path, REGSAM rights) {
  // ASSERT returns on failure, so only keys whose rights were really changed are listed for
  // restoring.
  ASSERT_TRUE(PlatformRefuseRights(path, rights)) << path;
  Refused.push_back(path);
}

// For example, keeping KEY_QUERY_VALUE (0x1) turns 0xF003F into 0xF003E; refusing that leaves a
// key whose values can be read and nothing more.
REGSAM AllRightsBut(REGSAM kept) { return KEY_ALL_ACCESS & ~kept; }

std::string ClassRootPath() { return kClassRoot; }

std::string InstancePath(const std::string& className, const std::string& instance) {
  return ClassRootPath() + "\\" + className + "\\" + instance;
}

void ClassRootTest::SetUp() {
  ResetPlatform();
  DeleteTree("SYSTEM\\ControlSet001");
  CreateKey(ClassRootPath());
}

void ClassRootTest::TearDown() {
  if (OnHostLayer()) {
    // Checked before this method's own cleanup calls, and only on the host layer, since elsewhere
    // the count may be -1.
    EXPECT_EQ(0, OpenRegistryKeys()) << "a registry key was left open";
  }
  RestoreRefusedRights();
  DeleteTree("SYSTEM\\ControlSet001");
}

namespace {

const char kSelect[] = "SYSTEM\\Select";

std::string ControlSetPath(int set) {
  char name[32];
  std::snprintf(name, sizeof name, "SYSTEM\\ControlSet%03d", set);
  return name;
}

}  // namespace

void ControlSetTest::SetUp() {
  ClassRootTest::SetUp();
  HKEY key;
  // Remembered apart from the values, because a missing key and a key without values both give an
  // empty name list.
  selectExisted_ = RegOpenKeyExA(HKEY_LOCAL_MACHINE, kSelect, 0, KEY_QUERY_VALUE, &key) == ERROR_SUCCESS;
  if (selectExisted_) RegCloseKey(key);
  for (const auto& name : ValueNames(kSelect)) select_.emplace_back(name, ReadValue(kSelect, name));
}

void ControlSetTest::TearDown() {
  RestoreRefusedRights();
  for (const auto& set : sets_) DeleteTree(set);
  // Deleting the key first also drops values the test added; writing the saved ones over it would
  // leave those behind.
  DeleteTree(kSelect);
  if (selectExisted_) CreateKey(kSelect);
  for (const auto& value : select_) SetValue(kSelect, value.first, value.second.type, value.second.data);
  ClassRootTest::TearDown();
}

std::string ControlSetTest::MakeControlSet(int set) {
  std::string path = ControlSetPath(set);
  // Only a set's first call clears it, so later calls keep what the test has put there. Set 1 is
  // never cleared or listed here, since that would wipe the class root the base SetUp made.
  if (set != 1 && std::find(sets_.begin(), sets_.end(), path) == sets_.end()) {
    DeleteTree(path);
    sets_.push_back(path);
  }
  CreateKey(path + "\\Control\\Class");
  return path;
}

std::string ControlSetTest::SetInstancePath(int set, const std::string& className) {
  return ControlSetPath(set) + "\\Control\\Class\\" + className + "\\0000";
}

ScratchDir EnterScratchDir() {
  ScratchDir scratch;
  scratch.previous = fs::current_path().string();
  // Null unless a test is running, so this must be called from within a test or its SetUp.
  const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
  // Unique per run, so that test processes running at once never share one.
  static const std::string run = std::to_string(std::random_device()()) + "-" +
                                 std::to_string(std::chrono::steady_clock::now().time_since_epoch().count());
  fs::path dir = fs::temp_directory_path() / "quelmo-tests" / run /
                 (std::string(info->test_suite_name()) + "." + info->name());
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::current_path(dir);
  scratch.dir = dir.string();
  return scratch;
}

void LeaveScratchDir(const ScratchDir& scratch) {
  // Step out first: Windows does not remove a directory that is some process's current one.
  fs::current_path(scratch.previous);
  std::error_code ignored;
  fs::remove_all(scratch.dir, ignored);
  fs::remove(fs::path(scratch.dir).parent_path(), ignored);  // the run's folder, once empty
}

std::string ReadFileBytes(const std::string& name) {
  std::ifstream in(name, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

bool FileExists(const std::string& name) { return fs::is_regular_file(name); }

std::string ReadLogText() {
  std::string raw = ReadFileBytes("T_KWZ.txt");
  std::string lineBreak = TextLineBreak();
  std::string text;
  // A piece at a time: a log can hold megabytes, and the sanitizers watch
  // every byte touched.
  for (size_t i = 0; i < raw.size();) {
    // With "\r\n" as the break, "a\r\nb" gives "a", a "\n", then "b"; a "\r" on its own is kept.
    // The piece after the last break is copied without adding a break.
    size_t at = raw.find(lineBreak, i);
    text.append(raw, i, at == std::string::npos ? std::string::npos : at - i);
    if (at == std::string::npos) break;
    text += '\n';
    i = at + lineBreak.size();
  }
  return text;
}

std::vector<std::string> ReadLogLines() {
  std::vector<std::string> lines;
  std::istringstream in(ReadLogText());
  // A final line break adds no empty line, but blank lines inside are kept: "a\n\nb\n" gives "a",
  // "" and "b".
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}
