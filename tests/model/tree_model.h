// Seeded random registry trees under the class root, and a reference model
// of what the class key searches and the settings job must make of them.
//
// Each tree is a list of registry writes. The model replays the same writes
// under the registry's rules (a name keeps the case it was created with,
// lookups ignore case, subkeys enumerate sorted after folding to lower case)
// and says which key the job must find, which colour set it must write and
// what the registry must hold afterwards.
//
// Only the platform's registry calls and the standard library are used, so
// a seed gives the same tree on the host layer and under Wine, and a tree
// that fails in one place can be replayed in the other.
//
// What makes the model the same on the layer, under Wine and on Windows:
// class names use only letters, digits, '{', '}' and '-', which sort alike
// whether a registry folds to lower or to upper case (the first matching
// class wins, so class order matters); no check reads value order, which is
// sorted under Wine and creation order on Windows. A class whose "0000" path
// is longer than 260 characters cannot be opened by that path on the layer
// or under Wine, so the searches never examine it; a match after it is no
// match (the job writes nothing), since it may have been the adapter's.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "platform.h"
#include "tests/test_bytes.h"

namespace treemodel {

using ::Bytes;

// The class root, written out here rather than taken from the code under
// test, so that a wrong root there shows up as a wrong path.
extern const char kRootText[];
// Every tree lives below this key and nowhere else, so deleting it removes a
// tree whole.
extern const char kTreeBase[];
std::vector<std::string> TreeBasePath();

// One write of a generated tree: a key with its missing parents, or a value
// in a key (created as needed).
struct Write {
  std::vector<std::string> path;  // below HKEY_LOCAL_MACHINE
  bool isValue;
  std::string name;
  DWORD type;
  Bytes data;
};

// The writes of the tree of this seed, in the order they are to be made.
std::vector<Write> GenerateTree(uint64_t seed);

// --- The reference model ------------------------------------------------------

struct ModelValue {
  std::string name;  // as stored: first writer's case
  DWORD type;
  Bytes data;
};

struct ModelKey {
  std::vector<std::string> path;             // as stored: first writer's case
  std::map<std::string, ModelValue> values;  // by folded name
};

// Registry content: key path -> value name -> (type, data).
typedef std::map<std::string, std::map<std::string, std::pair<DWORD, Bytes>>> Snapshot;

// ASCII lower-case fold: every generated name is ASCII.
std::string Fold(const std::string& s);
std::string Join(const std::vector<std::string>& parts);

class Model {
 public:
  Model();
  explicit Model(const std::vector<Write>& writes);

  void Apply(const Write& w);
  ModelKey& Create(const std::vector<std::string>& path);
  static void Set(ModelKey& key, const std::string& name, DWORD type, const Bytes& data);
  ModelKey* Find(const std::vector<std::string>& path);

  // The classes in enumeration order: by folded name, a prefix first.
  std::vector<ModelKey*> Classes();
  // Whether the searches can open the class's "0000" by its path at all.
  static bool Examined(const ModelKey& cls);
  ModelKey* FirstInstance(const ModelKey& cls);

  static bool HasWord(const std::string& name);
  static bool HoldsWord(const ModelKey* key);
  // Where the settings must land, or null; *path is then its path below
  // HKEY_LOCAL_MACHINE as the search reports it. Null also when a class
  // before the first match cannot be examined: that class may be the
  // adapter's.
  ModelKey* SettingsKey(std::string* path);
  // A binary "_oglapp_brink.exe" in an examined class's "0000".
  bool OglAppPresent();

  // Every key at or below base (all of them for an empty base), named by its
  // stored path from base's last part on, so that the case of the levels
  // above base, which may predate the tree, plays no part.
  Snapshot Content(const std::vector<std::string>& base = {}) const;

 private:
  std::map<std::string, ModelKey> keys_;  // by folded path, "" the root
};

// What the job must do: find the key (or not) and pick a colour set.
struct Outcome {
  bool found = false;
  std::string path;   // below HKEY_LOCAL_MACHINE
  bool setP = false;  // only meaningful when found
};

// Runs the settings job on the model: three options, then the brink value
// decides the set of the four colour values.
Outcome RunJob(Model* model);

// --- The registry side ----------------------------------------------------------

// Makes the writes through RegCreateKeyExA and RegSetValueExA; on failure
// *problem names the write.
bool BuildTree(const std::vector<Write>& writes, std::string* problem);

// Reads every key and value below an open key into *out, named as path and
// its children below it, with buffers large enough for any name. Problems
// are appended to *problem.
void ReadKey(HKEY key, const std::string& path, Snapshot* out, std::string* problem);

// Reads the key at base (everything for an empty base) as Model::Content
// names it; a base that does not exist reads as nothing.
Snapshot ReadTree(const std::vector<std::string>& base, std::string* problem);

// The subkeys of HKLM\<path> in enumeration order; empty if it is missing.
std::vector<std::string> ReadSubkeyNames(const std::string& path, std::string* problem);
// The model's class names in its enumeration order.
std::vector<std::string> ClassNames(Model* model);

// "" when both hold the same; otherwise one line per difference.
std::string Differences(const Snapshot& want, const Snapshot& got);
// The tree, one write a line, for a failure report.
std::string Describe(const std::vector<Write>& writes);

// Size and the first bytes, for reports.
std::string Brief(const Bytes& data);

}  // namespace treemodel
