#include "tree_model.h"

#include <cstring>
#include <initializer_list>
#include <sstream>

#include "tests/expected_settings.h"

namespace treemodel {

const char kRootText[] = "SYSTEM\\ControlSet001\\Control\\Class";
const char kTreeBase[] = "SYSTEM\\ControlSet001";

namespace {

const char* const kRootParts[] = {"SYSTEM", "ControlSet001", "Control", "Class"};
// The longest subkey string the A functions take, on the layer and under Wine.
const size_t kMaxPathChars = 260;
const char kOglName[] = "_oglapp_brink.exe";

// --- The generator -----------------------------------------------------------

const char* const kFillerNames[] = {"DriverDesc",
                                    "ProviderName",
                                    "DriverVersion",
                                    "MatchingDeviceId",
                                    "InfPath",
                                    "InfSection",
                                    "DriverDate",
                                    "Gamma",
                                    "HardwareInformation.MemorySize",
                                    "Acceleration.Level",
                                    "UserModeDriverName",
                                    "DefaultSettings.BitsPerPel"};
const char* const kGammaWords[] = {"OSGamma", "CUIGamma"};
const char* const kNearGammaWords[] = {"OSGamm",    "SGamma",   "osgamma",   "OSGAMMA",  "OsGamma",
                                       "OSgamma",   "OS Gamma", "OS_Gamma",  "OSG amma", "CUIGam",
                                       "UIGamma",   "cuigamma", "CUIGAMMA",  "CuiGamma", "CUIgamma",
                                       "CUI Gamma", "CUIGamm",  "CUI_Gamma", "OSGAmma",  "CUIGAmma"};
const char* const kPrefixes[] = {"", "", "Display1_", "DAL2_DATA__2_0_", "M", "x", "DalR", "0"};
const char* const kSuffixes[] = {"", "", "Ramp", "_0", "X", "Table", "Enable", "9"};
const char* const kNearOglNames[] = {"_oglapp_brink.ex",   "_oglapp_brink.exe2", "oglapp_brink.exe",
                                     " _oglapp_brink.exe", "_oglapp_brink_exe",  "_oglapp_brink.exe ",
                                     "_oglapp_brink",      "_oglapp-brink.exe"};
const char* const kOtherInstances[] = {"0001", "0002", "0010", "00000", "000", "Properties"};
const DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_NONE, REG_MULTI_SZ, REG_QWORD, REG_EXPAND_SZ};
const size_t kSizes[] = {0, 1, 4, 8, 16, 60, 127, 128, 129, 200, 300, 1023, 1024, 1025};
const size_t kOglSizes[] = {0, 1, 1023, 1024, 1025, 2048, 5000};
const size_t kLongLengths[] = {127, 128, 129, 140, 200, 255, 256, 300, 1000};
// Class names whose "0000" path is 259, 260 (the last that opens), 261 and
// 296 characters long: the longest name a key may have is 256.
const size_t kLongClassLengths[] = {219, 220, 221, 256};

const std::vector<ExpectedValue>& JobValues() {
  static const std::vector<ExpectedValue> values = SevenValues(false);
  return values;
}

class TreeGenerator {
 public:
  explicit TreeGenerator(Rng& rng) : rng_(rng) {}

  std::vector<Write> Generate() {
    writes_.clear();
    // How often the words turn up varies by tree, so that trees with no
    // match, with one, and with several all come often.
    gammaPercent_ = static_cast<int>(rng_.Pick(kGammaRates));
    oglPercent_ = static_cast<int>(rng_.Pick(kOglRates));
    // A few trees have no class root; their classes sit under a near name.
    bool noRoot = rng_.Percent(3);
    std::vector<std::string> root(std::begin(kRootParts), std::end(kRootParts));
    if (noRoot) root[3] = "Classes";
    if (!noRoot) writes_.push_back(Write{RootPath(root), false, "", REG_NONE, {}});
    // Decoys beside the class root, which the searches never read. They stay
    // in the same control set: on Windows CurrentControlSet is that set.
    if (rng_.Percent(5)) {
      std::vector<std::string> decoy = {"SYSTEM", "ControlSet001", "Control", "DeviceClasses", GuidName(), "0000"};
      AddValue(decoy, "OSGammaRamp");
      AddValue(decoy, kOglName, REG_BINARY);
    }
    static const size_t kClassCounts[] = {0, 1, 1, 2, 2, 3, 3, 4, 4, 5, 6, 7, 8, 10, 12, 16};
    size_t classes = rng_.Pick(kClassCounts);
    std::vector<std::string> names;
    while (names.size() < classes) {
      std::string name = ClassName();
      bool clash = false;
      for (const auto& n : names) clash |= Fold(n) == Fold(name);
      if (!clash) names.push_back(name);
    }
    for (const auto& name : names) AddClass(root, name);
    // Keys come into being in whatever order the writes happen to run.
    for (size_t i = writes_.size(); i > 1; --i) std::swap(writes_[i - 1], writes_[rng_.Below(i)]);
    return writes_;
  }

 private:
  static constexpr int kGammaRates[] = {0, 3, 8, 15, 30};
  static constexpr int kOglRates[] = {0, 3, 8, 20};

  // The root in the letter case of each write; mostly the usual one.
  std::vector<std::string> RootPath(const std::vector<std::string>& root) {
    return rng_.Percent(10) ? Recased(root) : root;
  }

  std::vector<std::string> Recased(std::vector<std::string> parts) {
    for (auto& p : parts) p = Recase(p);
    return parts;
  }

  std::string Recase(std::string s) {
    for (char& c : s)
      if (((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) && rng_.Percent(50)) c ^= 0x20;
    return s;
  }

  std::string Hex(size_t digits, bool lower) {
    static const char kUpper[] = "0123456789ABCDEF";
    std::string out;
    for (size_t i = 0; i < digits; ++i) {
      char c = kUpper[rng_.Below(16)];
      out += lower && c >= 'A' ? static_cast<char>(c + 32) : c;
    }
    return out;
  }

  std::string GuidName() {
    bool lower = rng_.Percent(15);
    // Most share a long prefix with their neighbours, as real class GUIDs do.
    if (rng_.Percent(60)) {
      std::string guid = "{4D36E9" + Hex(2, lower) + "-E325-11CE-BFC1-08002BE10318}";
      return lower ? Fold(guid) : guid;
    }
    return "{" + Hex(8, lower) + "-" + Hex(4, lower) + "-" + Hex(4, lower) + "-" + Hex(4, lower) + "-" +
           Hex(12, lower) + "}";
  }

  // Letters, digits, braces and '-' only: see the header.
  std::string ClassName() {
    if (rng_.Percent(4)) {
      // Long enough that the search's path to its "0000" nears or passes
      // what an open takes; a GUID in front, so it sorts among the others.
      std::string name = GuidName();
      return name + Filler(rng_.Pick(kLongClassLengths) - name.size());
    }
    if (rng_.Percent(55)) return GuidName();
    static const char* const kWords[] = {"Display", "DisplayClass", "Net", "OSGammaClass", "CUIGamma", "a0"};
    if (rng_.Percent(30)) return Recase(rng_.Pick(kWords));
    // Short names over a small alphabet: prefixes of each other, case twins.
    static const char kAlphabet[] = "aAbB0z9";
    std::string name;
    size_t length = 1 + rng_.Below(6);
    for (size_t i = 0; i < length; ++i) name += kAlphabet[rng_.Below(sizeof kAlphabet - 1)];
    return name;
  }

  void AddClass(const std::vector<std::string>& root, const std::string& name) {
    auto path = [&](std::initializer_list<const char*> below) {
      std::vector<std::string> p = RootPath(root);
      p.push_back(rng_.Percent(10) ? Recase(name) : name);
      for (const char* b : below) p.push_back(b);
      return p;
    };
    writes_.push_back(Write{path({}), false, "", REG_NONE, {}});
    if (rng_.Percent(20)) AddValues([&] { return path({}); }, 1 + rng_.Below(2));
    if (rng_.Percent(85)) {
      static const size_t kCounts[] = {0, 1, 2, 3, 4, 5, 6, 8, 12};
      writes_.push_back(Write{path({"0000"}), false, "", REG_NONE, {}});
      AddValues([&] { return path({"0000"}); }, rng_.Pick(kCounts));
      if (rng_.Percent(12)) {
        const char* sub = rng_.Percent(50) ? "Settings" : "OSGamma";
        AddValues([&] { return path({"0000", sub}); }, 1 + rng_.Below(3));
      }
    }
    for (const char* other : kOtherInstances)
      if (rng_.Percent(12)) AddValues([&] { return path({other}); }, rng_.Below(4));
  }

  template <typename PathFn>
  void AddValues(PathFn path, size_t count) {
    for (size_t i = 0; i < count; ++i) {
      std::string name = ValueName();
      AddValue(path(), name);
      // The same name in other letters: the second write overwrites the first.
      if (rng_.Percent(6)) AddValue(path(), Recase(name));
    }
  }

  void AddValue(const std::vector<std::string>& path, const std::string& name, DWORD type = 0xFFFFFFFFu) {
    bool ogl = Fold(name) == kOglName;
    if (type == 0xFFFFFFFFu) type = ogl && rng_.Percent(55) ? REG_BINARY : rng_.Pick(kTypes);
    size_t size = ogl ? rng_.Pick(kOglSizes) : rng_.Pick(kSizes);
    if (rng_.Percent(1)) size = 70000;
    writes_.push_back(Write{path, true, name, type, Data(type, size)});
  }

  Bytes Data(DWORD type, size_t size) {
    Bytes data;
    switch (type) {
      case REG_DWORD:
        size = 4;
        break;
      case REG_QWORD:
        size = 8;
        break;
      case REG_SZ:
      case REG_EXPAND_SZ: {
        // Text that holds the words must not count: only names do.
        std::string text = rng_.Percent(10) ? std::string(rng_.Percent(50) ? "OSGamma" : kOglName) : Filler(size);
        data.assign(text.begin(), text.end());
        data.push_back(0);
        return data;
      }
      case REG_MULTI_SZ: {
        for (size_t n = rng_.Below(4); n > 0; --n) {
          std::string text = Filler(1 + rng_.Below(size + 1));
          data.insert(data.end(), text.begin(), text.end());
          data.push_back(0);
        }
        data.push_back(0);
        return data;
      }
      default:
        break;
    }
    for (size_t i = 0; i < size; ++i) data.push_back(static_cast<BYTE>(rng_.Next()));
    return data;
  }

  // Lower-case letters and digits never form either word on their own.
  std::string Filler(size_t length) {
    static const char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    std::string out;
    for (size_t i = 0; i < length; ++i) out += kChars[rng_.Below(sizeof kChars - 1)];
    return out;
  }

  std::string Embedded(const char* word) { return std::string(rng_.Pick(kPrefixes)) + word + rng_.Pick(kSuffixes); }

  // A name around or past 127 characters, the most the searches' first read
  // holds, with a word at its start or end, just inside that boundary, across
  // it or wholly past it; or with no word.
  std::string LongName(const char* word) {
    size_t length = rng_.Pick(kLongLengths);
    std::string name = Filler(length);
    if (!word) return name;
    size_t w = std::strlen(word);
    const size_t starts[] = {0, length - w, 127 - w, 127 - 1 - rng_.Below(w - 1),
                             length >= 127 + w ? 127 + rng_.Below(length - 127 - w + 1) : length - w};
    size_t start = rng_.Pick(starts);
    if (start + w > length) start = length - w;
    name.replace(start, w, word);
    return name;
  }

  std::string ValueName() {
    int roll = static_cast<int>(rng_.Below(100));
    if (roll < gammaPercent_)
      return rng_.Percent(70) ? Embedded(rng_.Pick(kGammaWords)) : LongName(rng_.Pick(kGammaWords));
    roll -= gammaPercent_;
    if (roll < oglPercent_) return rng_.Percent(70) ? Recase(kOglName) : rng_.Pick(kNearOglNames);
    roll = static_cast<int>(rng_.Below(100));
    if (roll < 40) return rng_.Percent(70) ? std::string(rng_.Pick(kFillerNames)) : Filler(1 + rng_.Below(20));
    if (roll < 62) return Embedded(rng_.Pick(kNearGammaWords));
    if (roll < 75) return Recase(JobValues()[rng_.Below(JobValues().size())].name);
    if (roll < 97) return LongName(rng_.Percent(50) ? rng_.Pick(kNearGammaWords) : nullptr);
    return "";  // the key's default value
  }

  Rng& rng_;
  std::vector<Write> writes_;
  int gammaPercent_ = 0;
  int oglPercent_ = 0;
};

// Creates (or opens) the key of a path. A path too long for one call is
// made one level at a time.
LONG CreatePath(const std::vector<std::string>& path, HKEY* out) {
  DWORD disposition;
  std::string joined = Join(path);
  if (joined.size() <= kMaxPathChars)
    return RegCreateKeyExA(HKEY_LOCAL_MACHINE, joined.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS,
                           nullptr, out, &disposition);
  HKEY key = HKEY_LOCAL_MACHINE;
  for (const auto& part : path) {
    HKEY child = nullptr;
    LONG rc = RegCreateKeyExA(key, part.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &child,
                              &disposition);
    if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return rc;
    key = child;
  }
  *out = key;
  return ERROR_SUCCESS;
}

// Opens HKLM\<path> for reading, a level at a time past the path limit.
LONG OpenPath(const std::vector<std::string>& path, HKEY* out) {
  std::string joined = Join(path);
  if (joined.size() <= kMaxPathChars) return RegOpenKeyExA(HKEY_LOCAL_MACHINE, joined.c_str(), 0, KEY_READ, out);
  HKEY key = HKEY_LOCAL_MACHINE;
  for (const auto& part : path) {
    HKEY child = nullptr;
    LONG rc = RegOpenKeyExA(key, part.c_str(), 0, KEY_READ, &child);
    if (key != HKEY_LOCAL_MACHINE) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) return rc;
    key = child;
  }
  *out = key;
  return ERROR_SUCCESS;
}

std::vector<std::string> SplitPath(const std::string& path) {
  std::vector<std::string> parts;
  std::string part;
  for (char c : path) {
    if (c == '\\') {
      parts.push_back(part);
      part.clear();
    } else {
      part += c;
    }
  }
  if (!path.empty()) parts.push_back(part);
  return parts;
}

bool UnderBase(const std::vector<std::string>& path, const std::vector<std::string>& base) {
  if (path.size() < base.size()) return false;
  for (size_t i = 0; i < base.size(); ++i)
    if (Fold(path[i]) != Fold(base[i])) return false;
  return true;
}

}  // namespace

std::vector<std::string> TreeBasePath() { return SplitPath(kTreeBase); }

std::vector<Write> GenerateTree(uint64_t seed) {
  Rng rng(seed);
  return TreeGenerator(rng).Generate();
}

std::string Fold(const std::string& s) {
  std::string out = s;
  for (char& c : out)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  return out;
}

std::string Join(const std::vector<std::string>& parts) {
  std::string out;
  for (const auto& p : parts) out += (out.empty() ? "" : "\\") + p;
  return out;
}

// --- The reference model -------------------------------------------------------

Model::Model() { keys_[""] = ModelKey(); }

Model::Model(const std::vector<Write>& writes) : Model() {
  for (const Write& w : writes) Apply(w);
}

ModelKey& Model::Create(const std::vector<std::string>& path) {
  std::string folded;
  ModelKey* key = &keys_[""];
  for (const auto& part : path) {
    std::vector<std::string> stored = key->path;
    folded += "\\" + Fold(part);
    auto it = keys_.find(folded);
    if (it == keys_.end()) {
      stored.push_back(part);
      it = keys_.emplace(folded, ModelKey{stored, {}}).first;
    }
    key = &it->second;
  }
  return *key;
}

void Model::Set(ModelKey& key, const std::string& name, DWORD type, const Bytes& data) {
  auto it = key.values.find(Fold(name));
  if (it == key.values.end()) {
    key.values[Fold(name)] = ModelValue{name, type, data};
  } else {
    it->second.type = type;
    it->second.data = data;
  }
}

void Model::Apply(const Write& w) {
  ModelKey& key = Create(w.path);
  if (w.isValue) Set(key, w.name, w.type, w.data);
}

ModelKey* Model::Find(const std::vector<std::string>& path) {
  std::string folded;
  for (const auto& part : path) folded += "\\" + Fold(part);
  auto it = keys_.find(folded);
  return it == keys_.end() ? nullptr : &it->second;
}

std::vector<ModelKey*> Model::Classes() {
  std::vector<std::string> root(std::begin(kRootParts), std::end(kRootParts));
  std::map<std::string, ModelKey*> byName;
  if (!Find(root)) return {};
  for (auto& entry : keys_) {
    ModelKey& key = entry.second;
    if (key.path.size() == root.size() + 1 && UnderBase(key.path, root)) byName[Fold(key.path.back())] = &key;
  }
  std::vector<ModelKey*> out;
  for (auto& entry : byName) out.push_back(entry.second);
  return out;
}

bool Model::Examined(const ModelKey& cls) {
  return std::strlen(kRootText) + 1 + cls.path.back().size() + std::strlen("\\0000") <= kMaxPathChars;
}

ModelKey* Model::FirstInstance(const ModelKey& cls) {
  std::vector<std::string> path = cls.path;
  path.push_back("0000");
  return Find(path);
}

bool Model::HasWord(const std::string& name) {
  return name.find("OSGamma") != std::string::npos || name.find("CUIGamma") != std::string::npos;
}

bool Model::HoldsWord(const ModelKey* key) {
  if (!key) return false;
  for (const auto& entry : key->values)
    if (HasWord(entry.second.name)) return true;
  return false;
}

ModelKey* Model::SettingsKey(std::string* path) {
  for (ModelKey* cls : Classes()) {
    // A class the search cannot look at may be the adapter's: a match
    // after it is no match, and nothing is written.
    if (!Examined(*cls)) return nullptr;
    ModelKey* instance = FirstInstance(*cls);
    if (HoldsWord(instance)) {
      *path = std::string(kRootText) + "\\" + cls->path.back() + "\\0000";
      return instance;
    }
  }
  return nullptr;
}

bool Model::OglAppPresent() {
  for (ModelKey* cls : Classes()) {
    ModelKey* instance = FirstInstance(*cls);
    if (!instance || !Examined(*cls)) continue;
    auto it = instance->values.find(kOglName);
    if (it != instance->values.end() && it->second.type == REG_BINARY) return true;
  }
  return false;
}

Snapshot Model::Content(const std::vector<std::string>& base) const {
  Snapshot out;
  size_t drop = base.empty() ? 0 : base.size() - 1;
  for (const auto& entry : keys_) {
    const ModelKey& key = entry.second;
    if (!UnderBase(key.path, base)) continue;
    auto& values = out[Join(std::vector<std::string>(key.path.begin() + drop, key.path.end()))];
    for (const auto& v : key.values) values[v.second.name] = {v.second.type, v.second.data};
  }
  return out;
}

Outcome RunJob(Model* model) {
  Outcome outcome;
  ModelKey* settings = model->SettingsKey(&outcome.path);
  if (!settings) return outcome;
  outcome.found = true;
  const std::vector<ExpectedValue> options = SevenValues(false);
  for (int i = 0; i < 3; ++i) Model::Set(*settings, options[i].name, options[i].type, HexBytes(options[i].hex));
  outcome.setP = model->OglAppPresent();
  const std::vector<ExpectedValue> colours = SevenValues(outcome.setP);
  for (int i = 3; i < 7; ++i) Model::Set(*settings, colours[i].name, colours[i].type, HexBytes(colours[i].hex));
  return outcome;
}

std::vector<std::string> ClassNames(Model* model) {
  std::vector<std::string> names;
  for (ModelKey* cls : model->Classes()) names.push_back(cls->path.back());
  return names;
}

// --- The registry side -----------------------------------------------------------

bool BuildTree(const std::vector<Write>& writes, std::string* problem) {
  for (const Write& w : writes) {
    HKEY key = nullptr;
    LONG rc = CreatePath(w.path, &key);
    if (rc == ERROR_SUCCESS && w.isValue) {
      static const BYTE kNothing = 0;
      rc = RegSetValueExA(key, w.name.c_str(), 0, w.type, w.data.empty() ? &kNothing : w.data.data(),
                          static_cast<DWORD>(w.data.size()));
    }
    if (key) RegCloseKey(key);
    if (rc != ERROR_SUCCESS) {
      *problem = "building the tree failed with " + std::to_string(rc) + " at " + Join(w.path) + " : " + w.name;
      return false;
    }
  }
  return true;
}

void ReadKey(HKEY key, const std::string& path, Snapshot* out, std::string* problem) {
  auto& values = (*out)[path];
  std::vector<char> name(16384);
  for (DWORD index = 0;; ++index) {
    DWORD length = static_cast<DWORD>(name.size()), type = 0, size = 0;
    LONG rc = RegEnumValueA(key, index, name.data(), &length, nullptr, &type, nullptr, &size);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    Bytes data(size);
    BYTE scratch;
    length = static_cast<DWORD>(name.size());
    if (rc == ERROR_SUCCESS)
      rc = RegEnumValueA(key, index, name.data(), &length, nullptr, &type, size ? data.data() : &scratch, &size);
    if (rc != ERROR_SUCCESS) {
      *problem += "reading a value of " + path + " failed with " + std::to_string(rc) + "\n";
      return;
    }
    data.resize(size);
    values[std::string(name.data(), length)] = {type, data};
  }
  std::vector<std::string> subkeys;
  for (DWORD index = 0;; ++index) {
    char sub[1024];
    DWORD length = sizeof sub;
    LONG rc = RegEnumKeyExA(key, index, sub, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      *problem += "enumerating " + path + " failed with " + std::to_string(rc) + "\n";
      return;
    }
    subkeys.emplace_back(sub, length);
  }
  for (const auto& sub : subkeys) {
    HKEY child;
    if (RegOpenKeyExA(key, sub.c_str(), 0, KEY_READ, &child) != ERROR_SUCCESS) {
      *problem += "opening " + path + "\\" + sub + " failed\n";
      continue;
    }
    ReadKey(child, path.empty() ? sub : path + "\\" + sub, out, problem);
    RegCloseKey(child);
  }
}

Snapshot ReadTree(const std::vector<std::string>& base, std::string* problem) {
  Snapshot out;
  if (base.empty()) {
    ReadKey(HKEY_LOCAL_MACHINE, "", &out, problem);
    return out;
  }
  // The base's own name as stored, from its parent's list.
  std::vector<std::string> parent(base.begin(), base.end() - 1);
  std::string stored;
  for (const auto& name : ReadSubkeyNames(Join(parent), problem))
    if (Fold(name) == Fold(base.back())) stored = name;
  if (stored.empty()) return out;
  HKEY key;
  LONG rc = OpenPath(base, &key);
  if (rc != ERROR_SUCCESS) {
    *problem += "opening " + Join(base) + " failed with " + std::to_string(rc) + "\n";
    return out;
  }
  ReadKey(key, stored, &out, problem);
  RegCloseKey(key);
  return out;
}

std::vector<std::string> ReadSubkeyNames(const std::string& path, std::string* problem) {
  std::vector<std::string> names;
  HKEY key;
  LONG rc = OpenPath(SplitPath(path), &key);
  if (rc == ERROR_FILE_NOT_FOUND) return names;
  if (rc != ERROR_SUCCESS) {
    *problem += "opening " + path + " failed with " + std::to_string(rc) + "\n";
    return names;
  }
  for (DWORD index = 0;; ++index) {
    char name[1024];
    DWORD length = sizeof name;
    rc = RegEnumKeyExA(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
    if (rc == ERROR_NO_MORE_ITEMS) break;
    if (rc != ERROR_SUCCESS) {
      *problem += "enumerating " + path + " failed with " + std::to_string(rc) + "\n";
      break;
    }
    names.emplace_back(name, length);
  }
  RegCloseKey(key);
  return names;
}


std::string Brief(const Bytes& data) {
  std::string hex = Hex(data);
  return std::to_string(data.size()) + " bytes " + (hex.size() > 80 ? hex.substr(0, 80) + "..." : hex);
}

std::string Differences(const Snapshot& want, const Snapshot& got) {
  std::ostringstream out;
  for (const auto& key : want) {
    auto g = got.find(key.first);
    if (g == got.end()) {
      out << "  missing key [" << key.first << "]\n";
      continue;
    }
    for (const auto& v : key.second) {
      auto gv = g->second.find(v.first);
      if (gv == g->second.end())
        out << "  missing value [" << key.first << "] \"" << v.first << "\"\n";
      else if (gv->second != v.second)
        out << "  [" << key.first << "] \"" << v.first << "\": want type " << v.second.first << " "
            << Brief(v.second.second) << ", got type " << gv->second.first << " " << Brief(gv->second.second) << "\n";
    }
    for (const auto& v : g->second)
      if (!key.second.count(v.first)) out << "  extra value [" << key.first << "] \"" << v.first << "\"\n";
  }
  for (const auto& key : got)
    if (!want.count(key.first)) out << "  extra key [" << key.first << "]\n";
  return out.str();
}

std::string Describe(const std::vector<Write>& writes) {
  std::ostringstream out;
  for (const Write& w : writes) {
    out << "  " << (w.isValue ? "value " : "key   ") << Join(w.path);
    if (w.isValue) out << " : \"" << w.name << "\" type " << w.type << " " << Brief(w.data);
    out << "\n";
  }
  return out.str();
}

}  // namespace treemodel
