// Model-based check of the class key searches and the settings job on the
// host layer. Each seeded tree is a list of registry writes; a small
// reference store replays the same writes under the registry's rules (a name
// keeps the case it was created with, lookups ignore case, subkeys enumerate
// sorted after folding to lower case) and says what each search must answer
// and what the whole registry must hold once the job has run.
//
// A failure names the tree's seed: QUELMO_MODEL_SEED=<seed>
// QUELMO_MODEL_TREES=1 replays that one tree.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "display/class_key_search.h"
#include "display/display_settings.h"
#include "host_control.h"
#include "log/checkpoint_log.h"
#include "tests/test_support.h"

namespace {

// The sanitizers slow the layer down, ThreadSanitizer most (its many locks);
// fewer trees there keep the run short.
#if defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define QUELMO_MODEL_TSAN 1
#elif __has_feature(address_sanitizer)
#define QUELMO_MODEL_ASAN 1
#endif
#endif
#if defined(__SANITIZE_THREAD__) || defined(QUELMO_MODEL_TSAN)
const int kDefaultTrees = 2000;
#elif defined(__SANITIZE_ADDRESS__) || defined(QUELMO_MODEL_ASAN)
const int kDefaultTrees = 5000;
#else
const int kDefaultTrees = 10000;
#endif

const uint64_t kDefaultSeed = 20261220;

// Written out here rather than taken from the code, so that a wrong root there
// shows up as a wrong path.
const char* const kRootParts[] = {"SYSTEM", "ControlSet001", "Control", "Class"};
const char kRootText[] = "SYSTEM\\ControlSet001\\Control\\Class";

// The seven values of the job, with both colour sets (set A, then set P).
struct JobValue {
  const char* name;
  DWORD type;
  const char* hexA;
  const char* hexP;
};
const JobValue kJobValues[] = {
    {"AppmodeSelectionDialogVisible", REG_DWORD, "00000000", "00000000"},
    {"ApplicationLaunchMode", REG_DWORD, "01000000", "01000000"},
    {"EnableTooltips", REG_DWORD, "00000000", "00000000"},
    {"Display1_67568640ColorEx", REG_BINARY,
     "6400000064000000640000000000000000000000000000003200000032000000320000000A0000000A0000000A000000"
     "000000000000000000000000",
     "640000006400000064000000000000000000000000000000320000003200000032000000120000000000000000000000"
     "000000000000000000000000"},
    {"MP_HueSat_4070400_size_24", REG_BINARY,
     "4E28943F6C9012BE88206BBC20172EBD544A873F3CCD6CBC986A2EBDCC6812BE6EC0973F",
     "4624923F50EA03BE287E53BCE4AC1CBDAE8F863FBA2355BCF8FE1CBD5CC303BE6460953F"},
    {"Display1_68092928ColorEx", REG_BINARY,
     "6400000064000000640000000000000000000000000000003200000032000000320000000A0000000A0000000A000000"
     "000000000000000000000000",
     "640000006400000064000000000000000000000000000000320000003200000032000000120000000000000000000000"
     "000000000000000000000000"},
    {"MP_HueSat_40F0400_size_24", REG_BINARY,
     "4E28943F6C9012BE88206BBC20172EBD544A873F3CCD6CBC986A2EBDCC6812BE6EC0973F",
     "4624923F50EA03BE287E53BCE4AC1CBDAE8F863FBA2355BCF8FE1CBD5CC303BE6460953F"},
};

// splitmix64: tiny, and the same sequence everywhere, so a seed replays.
class Rng {
 public:
  explicit Rng(uint64_t seed) : state_(seed) {}
  uint64_t Next() {
    uint64_t z = (state_ += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  size_t Below(size_t n) { return static_cast<size_t>(Next() % n); }
  bool Percent(int p) { return Below(100) < static_cast<size_t>(p); }
  template <typename T, size_t N>
  const T& Pick(const T (&items)[N]) {
    return items[Below(N)];
  }

 private:
  uint64_t state_;
};

// ASCII only: every generated name is ASCII, and for these characters the
// lower-case fold and the upper-case one give the same order.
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

// One write of a generated tree: a key with its missing parents, or a value
// in a key (created as needed).
struct Write {
  std::vector<std::string> path;
  bool isValue;
  std::string name;
  DWORD type;
  Bytes data;
};

// --- The reference store -----------------------------------------------------

struct ModelValue {
  std::string name;
  DWORD type;
  Bytes data;
};

struct ModelKey {
  std::vector<std::string> path;             // as stored: first writer's case
  std::map<std::string, ModelValue> values;  // by folded name
};

// The content as stored: key path -> value name -> (type, data).
typedef std::map<std::string, std::map<std::string, std::pair<DWORD, Bytes>>> Snapshot;

class Model {
 public:
  Model() { keys_[""] = ModelKey(); }

  ModelKey& Create(const std::vector<std::string>& path) {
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

  static void Set(ModelKey& key, const std::string& name, DWORD type, const Bytes& data) {
    auto it = key.values.find(Fold(name));
    if (it == key.values.end()) {
      key.values[Fold(name)] = ModelValue{name, type, data};
    } else {
      it->second.type = type;
      it->second.data = data;
    }
  }

  void Apply(const Write& w) {
    ModelKey& key = Create(w.path);
    if (w.isValue) Set(key, w.name, w.type, w.data);
  }

  ModelKey* Find(const std::vector<std::string>& path) {
    std::string folded;
    for (const auto& part : path) folded += "\\" + Fold(part);
    auto it = keys_.find(folded);
    return it == keys_.end() ? nullptr : &it->second;
  }

  // The classes in enumeration order: by folded name, a prefix first.
  std::vector<ModelKey*> Classes() {
    std::vector<std::string> root(std::begin(kRootParts), std::end(kRootParts));
    std::map<std::string, ModelKey*> byName;
    if (!Find(root)) return {};
    for (auto& entry : keys_) {
      ModelKey& key = entry.second;
      if (key.path.size() != root.size() + 1) continue;
      bool under = true;
      for (size_t i = 0; i < root.size(); ++i) under &= Fold(key.path[i]) == Fold(root[i]);
      if (under) byName[Fold(key.path.back())] = &key;
    }
    std::vector<ModelKey*> out;
    for (auto& entry : byName) out.push_back(entry.second);
    return out;
  }

  ModelKey* FirstInstance(const ModelKey& cls) {
    std::vector<std::string> path = cls.path;
    path.push_back("0000");
    return Find(path);
  }

  static bool HasWord(const std::string& name) {
    return name.find("OSGamma") != std::string::npos || name.find("CUIGamma") != std::string::npos;
  }

  static bool HoldsWord(const ModelKey* key) {
    if (!key) return false;
    for (const auto& entry : key->values)
      if (HasWord(entry.second.name)) return true;
    return false;
  }

  // Where the settings must land, or null.
  ModelKey* SettingsKey(std::string* path) {
    for (ModelKey* cls : Classes()) {
      ModelKey* instance = FirstInstance(*cls);
      if (HoldsWord(instance)) {
        *path = std::string(kRootText) + "\\" + cls->path.back() + "\\0000";
        return instance;
      }
    }
    return nullptr;
  }

  bool OglAppPresent() {
    for (ModelKey* cls : Classes()) {
      ModelKey* instance = FirstInstance(*cls);
      if (!instance) continue;
      auto it = instance->values.find("_oglapp_brink.exe");
      if (it != instance->values.end() && it->second.type == REG_BINARY) return true;
    }
    return false;
  }

  Snapshot Content() const {
    Snapshot out;
    for (const auto& entry : keys_) {
      auto& values = out[Join(entry.second.path)];
      for (const auto& v : entry.second.values) values[v.second.name] = {v.second.type, v.second.data};
    }
    return out;
  }

 private:
  std::map<std::string, ModelKey> keys_;  // by folded path, "" the root
};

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
const char kOglName[] = "_oglapp_brink.exe";
const char* const kNearOglNames[] = {"_oglapp_brink.ex",   "_oglapp_brink.exe2", "oglapp_brink.exe",
                                     " _oglapp_brink.exe", "_oglapp_brink_exe",  "_oglapp_brink.exe ",
                                     "_oglapp_brink",      "_oglapp-brink.exe"};
const char* const kOtherInstances[] = {"0001", "0002", "0010", "00000", "000", "Properties"};
const DWORD kTypes[] = {REG_SZ, REG_DWORD, REG_BINARY, REG_NONE, REG_MULTI_SZ, REG_QWORD, REG_EXPAND_SZ};
const size_t kSizes[] = {0, 1, 4, 8, 16, 60, 127, 128, 129, 200, 300, 1023, 1024, 1025};
const size_t kOglSizes[] = {0, 1, 1023, 1024, 1025, 2048, 5000};
const size_t kLongLengths[] = {127, 128, 129, 140, 200, 255, 256, 300, 1000};

class TreeGenerator {
 public:
  explicit TreeGenerator(Rng& rng) : rng_(rng) {}

  std::vector<Write> Generate() {
    writes_.clear();
    // How often the words turn up varies by tree, so that trees with no
    // match, with one, and with several all come often.
    gammaPercent_ = static_cast<int>(rng_.Pick(kGammaRates));
    oglPercent_ = static_cast<int>(rng_.Pick(kOglRates));
    // A few trees have no class root; their classes sit in another control set.
    bool noRoot = rng_.Percent(3);
    std::vector<std::string> root(std::begin(kRootParts), std::end(kRootParts));
    if (noRoot) root[1] = "ControlSet002";
    if (!noRoot) writes_.push_back(Write{RootPath(root), false, "", REG_NONE, {}});
    // Decoys under the current control set, which the searches never read.
    if (rng_.Percent(5)) {
      std::vector<std::string> decoy = {"SYSTEM", "CurrentControlSet", "Control", "Class", GuidName(), "0000"};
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

  std::string ClassName() {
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
    if (roll < 75) return Recase(rng_.Pick(kJobValues).name);
    if (roll < 97) return LongName(rng_.Percent(50) ? rng_.Pick(kNearGammaWords) : nullptr);
    return "";  // the key's default value
  }

  Rng& rng_;
  std::vector<Write> writes_;
  int gammaPercent_ = 0;
  int oglPercent_ = 0;
};

// --- The registry side -------------------------------------------------------

bool Build(const std::vector<Write>& writes, std::string* problem) {
  for (const Write& w : writes) {
    HKEY key;
    DWORD disposition;
    LONG rc = RegCreateKeyExA(HKEY_LOCAL_MACHINE, Join(w.path).c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE,
                              KEY_ALL_ACCESS, nullptr, &key, &disposition);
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

// Reads everything below the key, with buffers large enough for any name.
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

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

// What the trees covered, for the record.
struct Tally {
  int trees = 0, found = 0, setP = 0, onlyLongNames = 0, severalClasses = 0;
};

// Runs the searches and the job on one tree; "" when all agree with the model.
std::string CheckTree(uint64_t seed, Tally* tally) {
  Rng rng(seed);
  std::vector<Write> writes = TreeGenerator(rng).Generate();
  host::ResetRegistry();
  host::ResetCallCounts();
  std::remove(kLogFileName);

  std::string problems;
  if (!Build(writes, &problems)) return problems + "\n" + Describe(writes);
  Model model;
  for (const Write& w : writes) model.Apply(w);

  std::string wantPath;
  ModelKey* settings = model.SettingsKey(&wantPath);
  bool wantOgl = model.OglAppPresent();
  int matches = 0;
  for (ModelKey* cls : model.Classes()) matches += Model::HoldsWord(model.FirstInstance(*cls));
  bool onlyLong = settings != nullptr;
  for (const auto& v : settings ? settings->values : std::map<std::string, ModelValue>())
    if (Model::HasWord(v.second.name) && v.second.name.size() <= 127) onlyLong = false;

  std::ostringstream out;
  char path[kAdapterKeyPathSize];
  std::memset(path, 'X', sizeof path);
  bool found = FindDisplaySettingsKey(path);
  if (found != (settings != nullptr))
    out << "FindDisplaySettingsKey returned " << found << ", want " << (settings != nullptr) << "\n";
  if (found && settings && wantPath != path) out << "found \"" << path << "\", want \"" << wantPath << "\"\n";
  if (!found)
    for (char c : path)
      if (c != 'X') {
        out << "the path buffer was touched on failure\n";
        break;
      }
  if (host::OpenKeyCount() != 0) out << host::OpenKeyCount() << " keys left open by FindDisplaySettingsKey\n";

  bool ogl = HasOglAppValue();
  if (ogl != wantOgl) out << "HasOglAppValue returned " << ogl << ", want " << wantOgl << "\n";
  if (host::OpenKeyCount() != 0) out << host::OpenKeyCount() << " keys left open by HasOglAppValue\n";

  // The job, in the model: three options, then the brink value decides the set.
  bool setP = false;
  if (settings) {
    for (int i = 0; i < 3; ++i)
      Model::Set(*settings, kJobValues[i].name, kJobValues[i].type, HexBytes(kJobValues[i].hexA));
    setP = model.OglAppPresent();
    for (int i = 3; i < 7; ++i)
      Model::Set(*settings, kJobValues[i].name, kJobValues[i].type,
                 HexBytes(setP ? kJobValues[i].hexP : kJobValues[i].hexA));
  }
  if (!ApplyDisplaySettings()) out << "ApplyDisplaySettings returned false\n";
  if (host::OpenKeyCount() != 0) out << host::OpenKeyCount() << " keys left open by ApplyDisplaySettings\n";

  Snapshot got;
  ReadKey(HKEY_LOCAL_MACHINE, "", &got, &problems);
  out << problems;
  std::string diff = Differences(model.Content(), got);
  if (!diff.empty())
    out << "the registry after the job differs from the model" << (settings ? (setP ? " (set P)" : " (set A)") : "")
        << ":\n"
        << diff;

  std::vector<std::string> log = ReadLogLines();
  std::vector<std::string> wantLog;
  if (settings) wantLog.push_back("Chpoint Find RegKey");
  if (log != wantLog) out << "the log holds " << log.size() << " lines, want " << wantLog.size() << "\n";

  ++tally->trees;
  tally->found += settings != nullptr;
  tally->setP += settings != nullptr && setP;
  tally->onlyLongNames += onlyLong;
  tally->severalClasses += matches > 1;
  std::string result = out.str();
  if (!result.empty()) result += "the tree, in the order written:\n" + Describe(writes);
  return result;
}

// The job logs to the current directory. This run is long, so it gets a
// directory of its own process: one named after the test alone is shared
// with any other run of the suite going on at the same time.
class SearchModelTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ResetPlatform();
    namespace fs = std::filesystem;
    scratch_.previous = fs::current_path().string();
    fs::path dir = fs::temp_directory_path() / ("quelmo-model-" + std::to_string(getpid()));
    fs::remove_all(dir);
    fs::create_directories(dir);
    fs::current_path(dir);
    scratch_.dir = dir.string();
  }
  void TearDown() override { LeaveScratchDir(scratch_); }
  ScratchDir scratch_;
};

TEST_F(SearchModelTest, RandomTreesAgreeWithTheReferenceModel) {
  const uint64_t base = EnvNumber("QUELMO_MODEL_SEED", kDefaultSeed);
  const int trees = static_cast<int>(EnvNumber("QUELMO_MODEL_TREES", kDefaultTrees));
  Tally tally;
  for (int i = 0; i < trees; ++i) {
    const uint64_t seed = base + static_cast<uint64_t>(i);
    std::string failure = CheckTree(seed, &tally);
    if (!failure.empty()) {
      ADD_FAILURE() << "tree " << i << ": replay with QUELMO_MODEL_SEED=" << seed << " QUELMO_MODEL_TREES=1\n"
                    << failure;
      break;
    }
  }
  std::printf(
      "model: %d trees from seed %llu; key found in %d (set P in %d, by a name past 127 characters only in %d), "
      "several matching classes in %d\n",
      tally.trees, static_cast<unsigned long long>(base), tally.found, tally.setP, tally.onlyLongNames,
      tally.severalClasses);
}

}  // namespace
