// Model-based check of the class key searches and the settings job on the
// host layer: seeded random trees (tests/model/tree_model.h) are built in the
// layer's registry, the searches and the job run on them, and the reference
// model says what each search must answer and what the whole registry must
// hold afterwards. The same trees run under Wine through the installed
// service (tests/model/model_e2e.sh).
//
// A failure names the tree's seed: QUELMO_MODEL_SEED=<seed>
// QUELMO_MODEL_TREES=1 replays that one tree.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "display/class_key_search.h"
#include "display/display_settings.h"
#include "host_control.h"
#include "log/checkpoint_log.h"
#include "tests/model/tree_model.h"
#include "tests/test_support.h"

namespace {

using treemodel::Model;
using treemodel::ModelKey;
using treemodel::ModelValue;
using treemodel::Write;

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

uint64_t EnvNumber(const char* name, uint64_t fallback) {
  const char* text = std::getenv(name);
  return text && *text ? std::strtoull(text, nullptr, 0) : fallback;
}

std::string Lines(const std::vector<std::string>& names) {
  std::string out;
  for (const auto& n : names) out += "    " + n + "\n";
  return out;
}

// What the trees covered, for the record.
struct Tally {
  int trees = 0, found = 0, setP = 0, onlyLongNames = 0, severalClasses = 0, pastPathLimit = 0;
};

// Runs the searches and the job on one tree; "" when all agree with the model.
std::string CheckTree(uint64_t seed, Tally* tally) {
  std::vector<Write> writes = treemodel::GenerateTree(seed);
  host::ResetRegistry();
  host::ResetCallCounts();
  std::remove(kLogFileName);

  std::string problems;
  if (!treemodel::BuildTree(writes, &problems)) return problems + "\n" + treemodel::Describe(writes);
  Model model(writes);

  std::string wantPath;
  ModelKey* settings = model.SettingsKey(&wantPath);
  bool wantOgl = model.OglAppPresent();
  int matches = 0;
  bool skipped = false;
  for (ModelKey* cls : model.Classes()) {
    bool holds = Model::HoldsWord(model.FirstInstance(*cls));
    matches += holds && Model::Examined(*cls);
    skipped |= holds && !Model::Examined(*cls);
  }
  bool onlyLong = settings != nullptr;
  for (const auto& v : settings ? settings->values : std::map<std::string, ModelValue>())
    if (Model::HasWord(v.second.name) && v.second.name.size() <= 127) onlyLong = false;

  std::ostringstream out;
  // The searches' "first class wins" rests on this order.
  std::vector<std::string> order = treemodel::ReadSubkeyNames(treemodel::kRootText, &problems);
  if (order != treemodel::ClassNames(&model))
    out << "the classes enumerate as\n" << Lines(order) << "  want\n" << Lines(treemodel::ClassNames(&model));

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

  treemodel::Outcome outcome = treemodel::RunJob(&model);
  bool written = ApplyDisplaySettings();
  if (written != outcome.found)
    out << "ApplyDisplaySettings returned " << written << ", want " << outcome.found << "\n";
  if (host::OpenKeyCount() != 0) out << host::OpenKeyCount() << " keys left open by ApplyDisplaySettings\n";

  treemodel::Snapshot got = treemodel::ReadTree({}, &problems);
  out << problems;
  std::string diff = treemodel::Differences(model.Content(), got);
  if (!diff.empty())
    out << "the registry after the job differs from the model"
        << (outcome.found ? (outcome.setP ? " (set P)" : " (set A)") : "") << ":\n"
        << diff;

  std::vector<std::string> log = ReadLogLines();
  std::vector<std::string> wantLog;
  if (outcome.found) wantLog.push_back("Chpoint Find RegKey");
  if (log != wantLog) out << "the log holds " << log.size() << " lines, want " << wantLog.size() << "\n";

  ++tally->trees;
  tally->found += outcome.found;
  tally->setP += outcome.found && outcome.setP;
  tally->onlyLongNames += onlyLong;
  tally->severalClasses += matches > 1;
  tally->pastPathLimit += skipped;
  std::string result = out.str();
  if (!result.empty()) result += "the tree, in the order written:\n" + treemodel::Describe(writes);
  return result;
}

// The job logs to the current directory: a scratch one of this process.
// The trees are cut into shards, each a test of its own, so that CTest runs
// them side by side and each keeps within its time limit on a machine that
// is small or busy (under ThreadSanitizer a tree takes a hundred times as
// long); together they check every tree.
const int kShards = 10;
class SearchModelTest : public ScratchDirTest, public ::testing::WithParamInterface<int> {};

TEST_P(SearchModelTest, RandomTreesAgreeWithTheReferenceModel) {
  const uint64_t base = EnvNumber("QUELMO_MODEL_SEED", kDefaultSeed);
  const int trees = static_cast<int>(EnvNumber("QUELMO_MODEL_TREES", kDefaultTrees));
  const int shard = GetParam();
  const int first = static_cast<int>(static_cast<long long>(trees) * shard / kShards);
  const int end = static_cast<int>(static_cast<long long>(trees) * (shard + 1) / kShards);
  Tally tally;
  for (int i = first; i < end; ++i) {
    const uint64_t seed = base + static_cast<uint64_t>(i);
    std::string failure = CheckTree(seed, &tally);
    if (!failure.empty()) {
      ADD_FAILURE() << "tree " << i << ": replay with QUELMO_MODEL_SEED=" << seed << " QUELMO_MODEL_TREES=1\n"
                    << failure;
      break;
    }
  }
  std::printf(
      "model, shard %d of %d: %d trees from seed %llu; key found in %d (set P in %d, by a name past 127 characters "
      "only in %d), several matching classes in %d, a matching class past the path limit in %d\n",
      shard + 1, kShards, tally.trees, static_cast<unsigned long long>(base + static_cast<uint64_t>(first)),
      tally.found, tally.setP, tally.onlyLongNames, tally.severalClasses, tally.pastPathLimit);
}

INSTANTIATE_TEST_SUITE_P(Shards, SearchModelTest, ::testing::Range(0, kShards));

}  // namespace
