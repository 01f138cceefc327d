// The exact registry calls of the searches and the job, on small fixed trees
// that hold the boundary sizes: value names of 127 and 128 characters, data
// of 128 and 129 bytes, a key with no values, a class without "0000", the
// match in the last value of the last class. Each fixture states how many
// calls of each kind the job needs; every run is also checked call by call:
// no enumeration goes on past ERROR_NO_MORE_ITEMS, a value is read again only
// after ERROR_MORE_DATA, and each buffer has exactly its documented size.
#include <functional>
#include <map>
#include <sstream>
#include <utility>

#include "display/display_settings.h"
#include "host_control.h"
#include "log/checkpoint_log.h"
#include "tests/test_support.h"

namespace {

const char kEmpty[] = "{0A-empty}";
const char kNoInstance[] = "{0B-none}";
const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";

// Enumerated in this order (sorted after folding, '_' first): one read each,
// but the 128-character name (three) and the 129 bytes (two). The last name
// decides whether the key matches.
void BuildBoundaryTree(const std::string& lastName) {
  const std::string key = InstancePath(kAdapter);
  SetValue(key, "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
  SetValue(key, std::string(127, 'a'), REG_BINARY, Repeat(2, 4));
  SetValue(key, std::string(128, 'b'), REG_BINARY, Repeat(3, 4));
  SetValue(key, "c128", REG_BINARY, Repeat(4, 128));
  SetValue(key, "d129", REG_BINARY, Repeat(5, 129));
  SetValue(key, lastName, REG_BINARY, Repeat(6, 4));
  CreateKey(InstancePath(kEmpty));
  SetValue(InstancePath(kNoInstance, "0001"), "OSGamma", REG_BINARY, Repeat(7, 4));
  SetDwordValue("SYSTEM\\Select", "Current", 1);
}

// Calls of each kind; opens by the rights they ask for.
struct Counts {
  int selectReads, openRoot, openRead, openWrite, enumKeys, enumValues, brinkReads, sets, closes;
};

bool operator==(const Counts& a, const Counts& b) {
  return a.selectReads == b.selectReads && a.openRoot == b.openRoot && a.openRead == b.openRead &&
         a.openWrite == b.openWrite && a.enumKeys == b.enumKeys && a.enumValues == b.enumValues &&
         a.brinkReads == b.brinkReads && a.sets == b.sets && a.closes == b.closes;
}

std::ostream& operator<<(std::ostream& out, const Counts& c) {
  return out << "{select " << c.selectReads << ", open root " << c.openRoot << ", open to read " << c.openRead
             << ", open to write " << c.openWrite << ", enum keys " << c.enumKeys << ", enum values "
             << c.enumValues << ", brink reads " << c.brinkReads << ", sets " << c.sets << ", closes " << c.closes
             << "}";
}

// Counts the calls, and checks each against the walks' contract; problems go
// to *out, one line each.
Counts Check(const std::vector<host::RegistryCall>& calls, std::ostringstream* out) {
  Counts n{};
  // Per handle and kind of enumeration: the last call's index and code.
  std::map<std::pair<int, std::string>, std::pair<DWORD, LONG>> last;
  std::map<std::pair<int, DWORD>, int> readsAtIndex;  // value reads at one index, in a row
  for (size_t i = 0; i < calls.size(); ++i) {
    const host::RegistryCall& c = calls[i];
    std::ostringstream at;
    at << "call " << i << " (" << c.call << " index " << c.index << "): ";
    if (c.call == "RegGetValueA") {
      if (c.subKey == "SYSTEM\\Select") {
        ++n.selectReads;
        if (c.dataSize != 4 || !c.dataBuffer) *out << at.str() << "Select read with " << c.dataSize << " bytes\n";
      } else {
        ++n.brinkReads;
        if (c.dataSize != 1024 || !c.dataBuffer) *out << at.str() << "brink read with " << c.dataSize << " bytes\n";
      }
    } else if (c.call == "RegOpenKeyExA") {
      if (c.rights == KEY_ENUMERATE_SUB_KEYS && c.subKey == ClassRootPath()) {
        ++n.openRoot;
      } else if (c.rights == KEY_QUERY_VALUE) {
        ++n.openRead;
      } else if (c.rights == KEY_SET_VALUE) {
        ++n.openWrite;
      } else {
        *out << at.str() << "open of " << c.subKey << " asks for rights 0x" << std::hex << c.rights << std::dec
             << "\n";
      }
    } else if (c.call == "RegEnumKeyExA" || c.call == "RegEnumValueA") {
      bool values = c.call == "RegEnumValueA";
      ++(values ? n.enumValues : n.enumKeys);
      auto previous = last.find({c.handle, c.call});
      if (previous == last.end()) {
        if (c.index != 0) *out << at.str() << "a walk starts past index 0\n";
      } else if (previous->second.second == ERROR_NO_MORE_ITEMS) {
        *out << at.str() << "a call after ERROR_NO_MORE_ITEMS\n";
      } else if (c.index == previous->second.first) {
        if (previous->second.second != ERROR_MORE_DATA) *out << at.str() << "read again without ERROR_MORE_DATA\n";
      } else if (c.index != previous->second.first + 1) {
        *out << at.str() << "index " << previous->second.first << " followed by another than the next\n";
      }
      last[{c.handle, c.call}] = {c.index, c.result};
      if (!values) {
        if (c.nameLength != 1024) *out << at.str() << "class name length " << c.nameLength << "\n";
        continue;
      }
      // First read: 128 and 128; after data that did not fit, a block of the
      // reported size with 128 again; after a name that did not fit, the
      // longest name a value may have and no data.
      int read = ++readsAtIndex[{c.handle, c.index}];
      long wantName = read == 3 ? 16384 : 128;
      long wantData = read == 1 ? 128 : read == 2 ? calls[i - 1].dataSizeOut : -1;
      if (read > 3 || c.nameLength != wantName || c.dataSize != wantData || c.dataBuffer != (wantData >= 0))
        *out << at.str() << "read " << read << " with name length " << c.nameLength << " and data size "
             << c.dataSize << (c.dataBuffer ? "" : " (no buffer)") << ", want " << wantName << " and " << wantData
             << "\n";
    } else if (c.call == "RegSetValueExA") {
      ++n.sets;
    } else if (c.call == "RegCloseKey") {
      ++n.closes;
    } else {
      *out << at.str() << "a call the job has no need of\n";
    }
  }
  return n;
}

class RegistryCallsTest : public ClassRootLogTest {};

TEST_F(RegistryCallsTest, TheJobMakesExactlyTheCallsItNeeds) {
  struct Case {
    const char* what;
    std::function<void()> build;
    Counts job;
    bool written;  // ApplyDisplaySettings' answer: the key found and every value written
  };
  const Case cases[] = {
      // Select once for the whole start, and the root's walk ending at once;
      // the no-key event names the class root that was searched.
      {"no class root", [] { DeleteTree(ClassRootPath()); }, {1, 1, 0, 0, 0, 0, 0, 0, 0}, false},
      {"an empty class root", [] {}, {1, 1, 0, 0, 1, 0, 0, 0, 1}, false},
      // The search walks all three classes to their end, and the adapter's
      // values to theirs: 1 + (1 + 1 + 3 + 1 + 2 + 1 + 1) value reads.
      {"no match in the last value", [] { BuildBoundaryTree("zOSGamm"); }, {1, 1, 3, 0, 4, 11, 0, 0, 3}, false},
      // Find: 3 classes, 1 + 9 value reads. The brink search: 3 classes, two
      // of them open. Then seven writes, each open, set, close.
      {"the match in the last value of the last class",
       [] { BuildBoundaryTree("zOSGamma"); },
       {1, 2, 6, 7, 6, 10, 2, 7, 13},
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(ClassRootPath());
    CreateKey(ClassRootPath());
    c.build();
    host::ResetCallCounts();
    host::RecordRegistryCalls(true);
    EXPECT_EQ(c.written, ApplyDisplaySettings());
    host::RecordRegistryCalls(false);
    std::ostringstream problems;
    Counts got = Check(host::RegistryCalls(), &problems);
    EXPECT_EQ(c.job, got);
    EXPECT_EQ("", problems.str());
  }
}

}  // namespace
