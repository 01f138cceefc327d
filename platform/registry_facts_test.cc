// What the registry does with names and data that do not fit, with missing
// values and other types, with keys deleted under an open handle, and with
// access rights. The
// searches rely on exactly these codes and sizes; the same tests run on our
// host layer and on the real registry under Wine, so the two cannot drift.
#include <cstring>
#include <string>

#include "tests/test_support.h"

namespace {

class RegistryFactsTest : public ClassRootTest {
 protected:
  std::string Key(const std::string& name) { return ClassRootPath() + "\\" + name; }
  HKEY Open(const std::string& path) {
    HKEY key = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, KEY_ALL_ACCESS, &key)) << path;
    return key;
  }
};

TEST_F(RegistryFactsTest, SubkeysEnumerateSortedIgnoringCaseAndKeepTheirCase) {
  for (const char* name : {"b", "A", "{C1}", "a0", "0001", "0000", "B2"}) CreateKey(Key(name));
  HKEY root = Open(ClassRootPath());
  std::string order;
  DWORD index = 0;
  for (;; ++index) {
    char name[1024];
    DWORD length = sizeof name;
    LONG rc = RegEnumKeyExA(root, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    ASSERT_EQ(ERROR_SUCCESS, rc);
    EXPECT_EQ(std::strlen(name), length);
    order += std::string(name) + " ";
  }
  EXPECT_EQ("0000 0001 A a0 b B2 {C1} ", order);
  EXPECT_EQ(7u, index);

  // Past the end, and a buffer too small: nothing is copied, the length stays.
  char name[8] = "keep";
  DWORD length = sizeof name;
  EXPECT_EQ(ERROR_NO_MORE_ITEMS, RegEnumKeyExA(root, 100, name, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("keep", name);
  EXPECT_EQ(sizeof name, length);
  CreateKey(Key("elevenchars"));  // index 6, before {C1}
  length = 5;
  EXPECT_EQ(ERROR_MORE_DATA, RegEnumKeyExA(root, 6, name, &length, nullptr, nullptr, nullptr, nullptr));
  EXPECT_STREQ("keep", name);
  EXPECT_EQ(5u, length);
  RegCloseKey(root);

  // Lookups ignore case; a second create in other letters opens the first.
  HKEY key;
  EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key("b2").c_str(), 0, KEY_ALL_ACCESS, &key));
  RegCloseKey(key);
  DWORD disposition = 0;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_LOCAL_MACHINE, Key("B").c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, &disposition));
  EXPECT_EQ(static_cast<DWORD>(REG_OPENED_EXISTING_KEY), disposition);
  RegCloseKey(key);
}

TEST_F(RegistryFactsTest, OpenKeyPaths) {
  CreateKey(Key("outer\\inner"));
  struct Case {
    std::string path;
    LONG rc;
  };
  const Case cases[] = {
      {Key("outer\\inner"), ERROR_SUCCESS},
      {Key("OUTER\\Inner"), ERROR_SUCCESS},
      {Key("outer\\inner\\"), ERROR_SUCCESS},
      {Key("outer\\\\inner"), ERROR_SUCCESS},
      {Key("outer\\missing"), ERROR_FILE_NOT_FOUND},
      {Key("missing\\inner"), ERROR_FILE_NOT_FOUND},
      {"\\" + Key("outer"), ERROR_BAD_PATHNAME},
  };
  for (const Case& c : cases) {
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(c.rc, RegOpenKeyExA(HKEY_LOCAL_MACHINE, c.path.c_str(), 0, KEY_ALL_ACCESS, &key)) << c.path;
    if (c.rc == ERROR_SUCCESS) {
      RegCloseKey(key);
    } else {
      EXPECT_EQ(nullptr, key) << c.path;
    }
  }
}

TEST_F(RegistryFactsTest, NameLengthLimits) {
  HKEY root = Open(ClassRootPath());
  HKEY key;
  DWORD disposition;
  EXPECT_EQ(ERROR_SUCCESS, RegCreateKeyExA(root, std::string(256, 'k').c_str(), 0, nullptr, 0, KEY_ALL_ACCESS,
                                           nullptr, &key, &disposition));
  RegCloseKey(key);
  EXPECT_EQ(ERROR_INVALID_PARAMETER, RegCreateKeyExA(root, std::string(257, 'k').c_str(), 0, nullptr, 0,
                                                     KEY_ALL_ACCESS, nullptr, &key, &disposition));
  // A subkey string of 261 characters or more fails, whatever its parts.
  std::string deep = std::string(11, 'a') + "\\" + std::string(11, 'b') + "\\" + std::string(11, 'c') + "\\" +
                     std::string(240, 'd');
  EXPECT_EQ(ERROR_MORE_DATA,
            RegCreateKeyExA(root, deep.c_str(), 0, nullptr, 0, KEY_ALL_ACCESS, nullptr, &key, &disposition));
  RegCloseKey(root);
}

// RegEnumValueA with the searches' buffers: 128 characters, 128 bytes.
struct EnumRead {
  LONG rc;
  DWORD nameLength;
  std::string name;
  DWORD dataSize;
  DWORD type;
};

EnumRead ReadAt(HKEY key, DWORD index) {
  char name[128];
  BYTE data[128];
  std::memset(name, '#', sizeof name);
  name[127] = 0;
  EnumRead read;
  read.nameLength = 128;
  read.dataSize = 128;
  read.type = 0xDEAD;
  read.rc = RegEnumValueA(key, index, name, &read.nameLength, nullptr, &read.type, data, &read.dataSize);
  read.name = name;
  return read;
}

TEST_F(RegistryFactsTest, EnumValueWithBuffersThatDoNotFit) {
  const std::string untouched(127, '#');
  struct Case {
    const char* what;
    std::string name;
    DWORD type;
    size_t size;
    LONG rc;
    DWORD nameLength;
    std::string nameSeen;
    DWORD dataSize;
  };
  const std::string n200(200, 'n');
  const Case cases[] = {
      {"data over the buffer", "abcd", REG_BINARY, 300, ERROR_MORE_DATA, 128, untouched, 300},
      {"name over the buffer", n200, REG_BINARY, 4, ERROR_MORE_DATA, 128, n200.substr(0, 127), 4},
      {"both over: data first", n200, REG_BINARY, 300, ERROR_MORE_DATA, 128, untouched, 300},
      {"name of 127", std::string(127, 'm'), REG_BINARY, 4, ERROR_SUCCESS, 127, std::string(127, 'm'), 4},
      {"name of 128", std::string(128, 'm'), REG_BINARY, 4, ERROR_MORE_DATA, 128, std::string(127, 'm'), 4},
      {"empty binary", "abcd", REG_BINARY, 0, ERROR_SUCCESS, 4, "abcd", 0},
      {"exactly 128 bytes", "abcd", REG_BINARY, 128, ERROR_SUCCESS, 4, "abcd", 128},
      {"129 bytes", "abcd", REG_BINARY, 129, ERROR_MORE_DATA, 128, untouched, 129},
      {"a long string", "abcd", REG_SZ, 200, ERROR_MORE_DATA, 128, untouched, 200},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(Key("v"));
    Bytes data = Repeat('x', c.size);
    if (c.type == REG_SZ) data.back() = 0;
    SetValue(Key("v"), c.name, c.type, data);
    HKEY key = Open(Key("v"));
    EnumRead read = ReadAt(key, 0);
    EXPECT_EQ(c.rc, read.rc);
    EXPECT_EQ(c.nameLength, read.nameLength);
    EXPECT_EQ(c.nameSeen, read.name);
    EXPECT_EQ(c.dataSize, read.dataSize);
    EXPECT_EQ(c.type, read.type);

    // Past the last value: nothing at all is touched, not even the type.
    read = ReadAt(key, 1);
    EXPECT_EQ(ERROR_NO_MORE_ITEMS, read.rc);
    EXPECT_EQ(128u, read.nameLength);
    EXPECT_EQ(untouched, read.name);
    EXPECT_EQ(128u, read.dataSize);
    EXPECT_EQ(0xDEADu, read.type);
    RegCloseKey(key);
  }
}

TEST_F(RegistryFactsTest, EnumValueSecondReads) {
  SetValue(Key("v"), "abcd", REG_BINARY, Repeat(7, 300));
  SetValue(Key("v"), std::string(200, 'n'), REG_BINARY, Repeat(7, 4));
  HKEY key = Open(Key("v"));
  // Values have no fixed order: tell the two apart by what the read brings.
  for (DWORD index = 0; index < 2; ++index) {
    char name[128];
    std::vector<BYTE> block(300);
    DWORD nameLength = 128, dataSize = 300, type;
    LONG rc = RegEnumValueA(key, index, name, &nameLength, nullptr, &type, block.data(), &dataSize);
    if (std::string(name) == "abcd") {
      // A block of the reported size brings name and data.
      EXPECT_EQ(ERROR_SUCCESS, rc);
      EXPECT_EQ(4u, nameLength);
      EXPECT_EQ(300u, dataSize);
    } else {
      // A name that does not fit fails again however large the data block.
      EXPECT_EQ(ERROR_MORE_DATA, rc);
      EXPECT_EQ(128u, nameLength);
      char longName[400];
      DWORD longLength = sizeof longName;
      EXPECT_EQ(ERROR_SUCCESS, RegEnumValueA(key, index, longName, &longLength, nullptr, nullptr, nullptr, nullptr));
      EXPECT_EQ(200u, longLength);
      EXPECT_EQ(std::string(200, 'n'), longName);
    }
  }
  RegCloseKey(key);
}

TEST_F(RegistryFactsTest, GetValueRestrictedToBinary) {
  struct Case {
    const char* what;
    bool exists;
    DWORD type;
    size_t size;
    LONG rc;
    DWORD sizeAfter;
    DWORD typeAfter;
  };
  const Case cases[] = {
      {"missing", false, REG_NONE, 0, ERROR_FILE_NOT_FOUND, 1024, REG_NONE},
      {"empty binary", true, REG_BINARY, 0, ERROR_SUCCESS, 0, REG_BINARY},
      {"5 bytes", true, REG_BINARY, 5, ERROR_SUCCESS, 5, REG_BINARY},
      {"1023 bytes", true, REG_BINARY, 1023, ERROR_SUCCESS, 1023, REG_BINARY},
      {"1024 bytes", true, REG_BINARY, 1024, ERROR_SUCCESS, 1024, REG_BINARY},
      {"1025 bytes", true, REG_BINARY, 1025, ERROR_MORE_DATA, 1025, REG_BINARY},
      {"5000 bytes", true, REG_BINARY, 5000, ERROR_MORE_DATA, 5000, REG_BINARY},
      {"a string", true, REG_SZ, 4, ERROR_UNSUPPORTED_TYPE, 4, REG_SZ},
      {"a DWORD", true, REG_DWORD, 4, ERROR_UNSUPPORTED_TYPE, 4, REG_DWORD},
      {"REG_NONE", true, REG_NONE, 3, ERROR_UNSUPPORTED_TYPE, 3, REG_NONE},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DeleteTree(Key("g"));
    CreateKey(Key("g"));
    Bytes data = Repeat('y', c.size);
    if (c.type == REG_SZ) data.back() = 0;
    if (c.exists) SetValue(Key("g"), "_oglapp_brink.exe", c.type, data);
    HKEY key = Open(Key("g"));
    BYTE buffer[1024];
    DWORD size = sizeof buffer;
    DWORD type = 0xBEEF;
    EXPECT_EQ(c.rc, RegGetValueA(key, nullptr, "_oglapp_brink.exe", RRF_RT_REG_BINARY, &type, buffer, &size));
    EXPECT_EQ(c.sizeAfter, size);
    EXPECT_EQ(c.typeAfter, type);
    // Without a buffer a missing value reads as size 0.
    size = sizeof buffer;
    RegGetValueA(key, nullptr, "_oglapp_brink.exe", RRF_RT_REG_BINARY, &type, nullptr, &size);
    EXPECT_EQ(c.exists ? c.sizeAfter : 0u, size);
    RegCloseKey(key);
  }
}

TEST_F(RegistryFactsTest, SetValueOverwritesTypeAndTerminatesStrings) {
  SetStringValue(Key("s"), "value", "hello");
  SetDwordValue(Key("s"), "VALUE", 0x12345678);
  StoredValue value = ReadValue(Key("s"), "value");
  EXPECT_EQ(static_cast<DWORD>(REG_DWORD), value.type);
  EXPECT_EQ("78563412", Hex(value.data));
  EXPECT_EQ(std::vector<std::string>{"value"}, ValueNames(Key("s")));

  SetValue(Key("s"), "bare", REG_SZ, Bytes{'a', 'b', 'c'});
  EXPECT_EQ("61626300", Hex(ReadValue(Key("s"), "bare").data));
}

TEST_F(RegistryFactsTest, KeyDeletedUnderAnOpenHandle) {
  SetDwordValue(Key("gone"), "a", 1);
  SetDwordValue(Key("gone"), "b", 2);
  HKEY key = Open(Key("gone"));
  EXPECT_EQ(ERROR_SUCCESS, RegDeleteKeyA(HKEY_LOCAL_MACHINE, Key("gone").c_str()));
  // Every index fails the same way, never with ERROR_NO_MORE_ITEMS.
  for (DWORD index = 0; index < 3; ++index) {
    EXPECT_EQ(ERROR_KEY_DELETED, ReadAt(key, index).rc);
    char name[64];
    DWORD length = sizeof name;
    EXPECT_EQ(ERROR_KEY_DELETED, RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr));
  }
  DWORD one = 1;
  EXPECT_EQ(ERROR_KEY_DELETED, RegSetValueExA(key, "c", 0, REG_DWORD, reinterpret_cast<const BYTE*>(&one), 4));
  EXPECT_EQ(ERROR_SUCCESS, RegCloseKey(key));

  // A key with subkeys cannot be deleted alone.
  CreateKey(Key("parent\\child"));
  EXPECT_EQ(ERROR_ACCESS_DENIED, RegDeleteKeyA(HKEY_LOCAL_MACHINE, Key("parent").c_str()));
}

// Each call checks the handle's own rights, before anything else: past the
// last subkey a handle without the right still gets ERROR_ACCESS_DENIED.
// Opening a subkey through a handle needs no right on it.
TEST_F(RegistryFactsTest, EachCallNeedsItsRightOnTheHandle) {
  SetDwordValue(Key("r"), "v", 1);
  CreateKey(Key("r\\child"));
  struct Case {
    const char* what;
    REGSAM rights;
    LONG enumKey, enumKeyPastEnd, enumValue, query, get, set;
  };
  const LONG ok = ERROR_SUCCESS, no = ERROR_ACCESS_DENIED;
  const Case cases[] = {
      {"KEY_QUERY_VALUE", KEY_QUERY_VALUE, no, no, ok, ok, ok, no},
      {"KEY_ENUMERATE_SUB_KEYS", KEY_ENUMERATE_SUB_KEYS, ok, ERROR_NO_MORE_ITEMS, no, no, no, no},
      {"KEY_SET_VALUE", KEY_SET_VALUE, no, no, no, no, no, ok},
      {"KEY_READ", KEY_READ, ok, ERROR_NO_MORE_ITEMS, ok, ok, ok, no},
      {"no rights at all", 0, no, no, no, no, no, no},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    HKEY key = nullptr;
    ASSERT_EQ(ERROR_SUCCESS, RegOpenKeyExA(HKEY_LOCAL_MACHINE, Key("r").c_str(), 0, c.rights, &key));
    char name[64];
    DWORD length = sizeof name;
    EXPECT_EQ(c.enumKey, RegEnumKeyExA(key, 0, name, &length, nullptr, nullptr, nullptr, nullptr));
    length = sizeof name;
    EXPECT_EQ(c.enumKeyPastEnd, RegEnumKeyExA(key, 5, name, &length, nullptr, nullptr, nullptr, nullptr));
    EXPECT_EQ(c.enumValue, ReadAt(key, 0).rc);
    BYTE data[4];
    DWORD size = sizeof data, type;
    EXPECT_EQ(c.query, RegQueryValueExA(key, "v", nullptr, &type, data, &size));
    size = sizeof data;
    EXPECT_EQ(c.get, RegGetValueA(key, nullptr, "v", RRF_RT_REG_DWORD, &type, data, &size));
    EXPECT_EQ(c.set, RegSetValueExA(key, "w", 0, REG_DWORD, data, 4));
    EXPECT_EQ(c.set, RegDeleteValueA(key, "w"));
    HKEY child = nullptr;
    EXPECT_EQ(ERROR_SUCCESS, RegOpenKeyExA(key, "child", 0, KEY_READ, &child));
    RegCloseKey(child);
    size = sizeof data;
    EXPECT_EQ(ERROR_FILE_NOT_FOUND, RegGetValueA(key, "child", "missing", RRF_RT_ANY, &type, data, &size));
    RegCloseKey(key);
  }
}

// A key whose access list refuses some rights: an open or create asking for
// any of them fails, one asking for the others succeeds.
TEST_F(RegistryFactsTest, AnOpenAskingForARefusedRightFails) {
  const REGSAM adminRights = DELETE | WRITE_DAC | WRITE_OWNER;
  struct Case {
    const char* what;
    REGSAM refused;
    REGSAM asked;
    LONG rc;
  };
  const Case cases[] = {
      {"all, of a key refusing DELETE, WRITE_DAC, WRITE_OWNER", adminRights, KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {"KEY_READ of it", adminRights, KEY_READ, ERROR_SUCCESS},
      {"KEY_QUERY_VALUE of it", adminRights, KEY_QUERY_VALUE, ERROR_SUCCESS},
      {"KEY_ENUMERATE_SUB_KEYS of it", adminRights, KEY_ENUMERATE_SUB_KEYS, ERROR_SUCCESS},
      {"KEY_SET_VALUE of it", adminRights, KEY_SET_VALUE, ERROR_SUCCESS},
      {"KEY_SET_VALUE of a key refusing it", KEY_SET_VALUE, KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {"query and set of it", KEY_SET_VALUE, KEY_QUERY_VALUE | KEY_SET_VALUE, ERROR_ACCESS_DENIED},
      {"all of it", KEY_SET_VALUE, KEY_ALL_ACCESS, ERROR_ACCESS_DENIED},
      {"KEY_READ of it", KEY_SET_VALUE, KEY_READ, ERROR_SUCCESS},
      {"KEY_QUERY_VALUE of a key refusing it", KEY_QUERY_VALUE, KEY_QUERY_VALUE, ERROR_ACCESS_DENIED},
      {"KEY_ENUMERATE_SUB_KEYS of it", KEY_QUERY_VALUE, KEY_ENUMERATE_SUB_KEYS, ERROR_SUCCESS},
      {"KEY_QUERY_VALUE of a key refusing all else", AllRightsBut(KEY_QUERY_VALUE), KEY_QUERY_VALUE, ERROR_SUCCESS},
      {"KEY_READ of it", AllRightsBut(KEY_QUERY_VALUE), KEY_READ, ERROR_ACCESS_DENIED},
  };
  int made = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string path = Key("refusing" + std::to_string(made++));
    SetDwordValue(path, "v", 1);
    RefuseRights(path, c.refused);
    HKEY key = reinterpret_cast<HKEY>(1);
    EXPECT_EQ(c.rc, RegOpenKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, c.asked, &key));
    if (c.rc == ERROR_SUCCESS) {
      RegCloseKey(key);
    } else {
      EXPECT_EQ(nullptr, key);
    }
    DWORD disposition = 0;
    key = nullptr;
    EXPECT_EQ(c.rc, RegCreateKeyExA(HKEY_LOCAL_MACHINE, path.c_str(), 0, nullptr, 0, c.asked, nullptr, &key,
                                    &disposition));
    if (key) RegCloseKey(key);
    // RegGetValueA opens a subkey for KEY_QUERY_VALUE alone.
    DWORD value = 0, size = sizeof value;
    EXPECT_EQ(c.refused & KEY_QUERY_VALUE ? ERROR_ACCESS_DENIED : ERROR_SUCCESS,
              RegGetValueA(HKEY_LOCAL_MACHINE, path.c_str(), "v", RRF_RT_REG_DWORD, nullptr, &value, &size));
  }
}

}  // namespace
