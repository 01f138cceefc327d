// quelmo_model: the random trees of the model test, in the real registry.
// It builds the tree of a seed, says what the settings job must make of it,
// and compares the registry with that once the installed service has run.
//
//   quelmo_model build SEED              replaces HKLM\SYSTEM\ControlSet001
//                                        with the tree of SEED
//   quelmo_model expect SEED             "found A|P KEYPATH" or "none"
//   quelmo_model search SEED             runs the searches in this process on
//                                        the built tree and compares them with
//                                        the model; where no key is to be
//                                        found, also the job (logging to the
//                                        current directory) and the registry
//                                        after it
//   quelmo_model wait-job SEED TIMEOUT_MS
//                                        waits until the last of the seven
//                                        values holds what the job writes
//   quelmo_model check SEED              the registry under ControlSet001
//                                        against the model after the job
//   quelmo_model describe SEED           the tree's writes, one a line
//
// Exit code: 0 done (check: no difference), 1 failed, timed out or
// differences (printed), 2 wrong usage.
#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "display/class_key_search.h"
#include "display/display_settings.h"
#include "log/checkpoint_log.h"
#include "tests/expected_settings.h"
#include "tests/model/tree_model.h"

namespace {

using treemodel::Model;
using treemodel::Outcome;

const DWORD kPollMs = 20;

int Usage() {
  std::fprintf(stderr,
               "usage: quelmo_model build SEED | expect SEED | search SEED | wait-job SEED TIMEOUT_MS |\n"
               "       check SEED | describe SEED\n");
  return 2;
}

bool ParseNumber(const char* text, unsigned long long* out) {
  char* end = nullptr;
  *out = std::strtoull(text, &end, 0);
  return end != text && *end == '\0';
}

// Deleting HKLM\SYSTEM\ControlSet001 is only for a throwaway Wine prefix: on
// a real Windows machine that is the system's own configuration.
bool UnderWine() {
  HMODULE ntdll = GetModuleHandleA("ntdll.dll");
  return ntdll != nullptr && GetProcAddress(ntdll, "wine_get_version") != nullptr;
}

// The model of the tree once the job has run on it.
Outcome ModelAfterJob(uint64_t seed, Model* model) {
  for (const treemodel::Write& w : treemodel::GenerateTree(seed)) model->Apply(w);
  return treemodel::RunJob(model);
}

int Build(uint64_t seed) {
  if (!UnderWine()) {
    std::fprintf(stderr, "build replaces HKLM\\%s: refused outside Wine\n", treemodel::kTreeBase);
    return 2;
  }
  LONG rc = RegDeleteTreeA(HKEY_LOCAL_MACHINE, treemodel::kTreeBase);
  if (rc != ERROR_SUCCESS && rc != ERROR_FILE_NOT_FOUND) {
    std::printf("deleting HKLM\\%s failed with %ld\n", treemodel::kTreeBase, static_cast<long>(rc));
    return 1;
  }
  std::vector<treemodel::Write> writes = treemodel::GenerateTree(seed);
  std::string problem;
  if (!treemodel::BuildTree(writes, &problem)) {
    std::printf("%s\n", problem.c_str());
    return 1;
  }
  std::printf("built %llu: %llu writes\n", static_cast<unsigned long long>(seed),
              static_cast<unsigned long long>(writes.size()));
  return 0;
}

int Expect(uint64_t seed) {
  Model model;
  Outcome outcome = ModelAfterJob(seed, &model);
  if (outcome.found)
    std::printf("found %c %s\n", outcome.setP ? 'P' : 'A', outcome.path.c_str());
  else
    std::printf("none\n");
  return 0;
}

// Where the model finds no key, the service's worker gives no sign of
// having finished, so its result cannot be waited for from outside; the
// same searches and job run here, in the real registry, and end before this
// returns. Where a key is found the job is left to the service: this only
// reads.
int Search(uint64_t seed) {
  Model model(treemodel::GenerateTree(seed));
  std::string wantPath;
  const bool wantFound = model.SettingsKey(&wantPath) != nullptr;
  const bool wantOgl = model.OglAppPresent();
  std::string out;

  char path[kAdapterKeyPathSize];
  std::memset(path, 'X', sizeof path);
  const bool found = FindDisplaySettingsKey(path);
  if (found != wantFound)
    out += std::string("  FindDisplaySettingsKey returned ") + (found ? "true" : "false") + ", want " +
           (wantFound ? "true" : "false") + "\n";
  if (found && wantFound && wantPath != path) out += "  found \"" + std::string(path) + "\", want \"" + wantPath + "\"\n";
  if (!found && std::count(path, path + sizeof path, 'X') != sizeof path) out += "  the path buffer was touched on failure\n";
  const bool ogl = HasOglAppValue();
  if (ogl != wantOgl)
    out += std::string("  HasOglAppValue returned ") + (ogl ? "true" : "false") + ", want " +
           (wantOgl ? "true" : "false") + "\n";

  if (!wantFound) {
    DeleteFileA(kLogFileName);
    if (ApplyDisplaySettings()) out += "  ApplyDisplaySettings returned true with no key to write\n";
    // With no key the job changes nothing: the tree as built.
    std::string problems;
    const std::vector<std::string> base = treemodel::TreeBasePath();
    std::string diff = treemodel::Differences(model.Content(base), treemodel::ReadTree(base, &problems));
    if (!diff.empty()) out += "  the registry after the job differs from the model:\n" + diff;
    if (!problems.empty()) out += "  " + problems;
    if (GetFileAttributesA(kLogFileName) != INVALID_FILE_ATTRIBUTES) out += "  the job wrote a log\n";
    DeleteFileA(kLogFileName);
  }

  if (out.empty()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("the searches disagree with the model (%s):\n%s", wantFound ? "key found" : "no key", out.c_str());
  return 1;
}

// The job writes its values one after another; once the last holds its
// data, all have been written.
int WaitJob(uint64_t seed, DWORD timeoutMs) {
  Model model;
  Outcome outcome = ModelAfterJob(seed, &model);
  if (!outcome.found) {
    std::printf("none: nothing to wait for\n");
    return 0;
  }
  const ExpectedValue last = SevenValues(outcome.setP).back();
  const treemodel::Bytes want = HexBytes(last.hex);
  ULONGLONG start = GetTickCount64();
  for (;;) {
    HKEY key;
    DWORD type = REG_NONE;
    BYTE data[256];
    DWORD size = sizeof data;
    bool done = false;
    if (RegOpenKeyExA(HKEY_LOCAL_MACHINE, outcome.path.c_str(), 0, KEY_READ, &key) == ERROR_SUCCESS) {
      done = RegQueryValueExA(key, last.name, nullptr, &type, data, &size) == ERROR_SUCCESS && type == last.type &&
             treemodel::Bytes(data, data + size) == want;
      RegCloseKey(key);
    }
    ULONGLONG waited = GetTickCount64() - start;
    if (done) {
      std::printf("done waited_ms=%llu\n", waited);
      return 0;
    }
    if (waited >= timeoutMs) {
      std::printf("timeout waited_ms=%llu: %s in %s never held its data\n", waited, last.name, outcome.path.c_str());
      return 1;
    }
    Sleep(kPollMs);
  }
}

int Check(uint64_t seed) {
  Model model;
  Outcome outcome = ModelAfterJob(seed, &model);
  const std::vector<std::string> base = treemodel::TreeBasePath();
  std::string problems;
  std::string out;
  // The searches' "first class wins" rests on the class order.
  std::vector<std::string> order = treemodel::ReadSubkeyNames(treemodel::kRootText, &problems);
  std::vector<std::string> wantOrder = treemodel::ClassNames(&model);
  if (order != wantOrder) {
    out += "  the classes enumerate as:\n";
    for (const auto& name : order) out += "    " + name + "\n";
    out += "  want:\n";
    for (const auto& name : wantOrder) out += "    " + name + "\n";
  }
  treemodel::Snapshot got = treemodel::ReadTree(base, &problems);
  out += treemodel::Differences(model.Content(base), got);
  if (!problems.empty()) out += "  " + problems;
  if (out.empty()) {
    std::printf("ok\n");
    return 0;
  }
  std::printf("HKLM\\%s differs from the model after the job (%s):\n%s", treemodel::kTreeBase,
              outcome.found ? (outcome.setP ? "set P" : "set A") : "no key", out.c_str());
  return 1;
}

int Describe(uint64_t seed) {
  std::printf("%s", treemodel::Describe(treemodel::GenerateTree(seed)).c_str());
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Plain "\n" line ends: the script compares the output.
  _setmode(_fileno(stdout), _O_BINARY);
  std::setvbuf(stdout, nullptr, _IOLBF, 4096);
  unsigned long long seed = 0, timeout = 0;
  if (argc < 3 || !ParseNumber(argv[2], &seed)) return Usage();
  std::string command = argv[1];
  if (command == "build" && argc == 3) return Build(seed);
  if (command == "expect" && argc == 3) return Expect(seed);
  if (command == "search" && argc == 3) return Search(seed);
  if (command == "wait-job" && argc == 4 && ParseNumber(argv[3], &timeout) && timeout <= 0xFFFFFFFFull)
    return WaitJob(seed, static_cast<DWORD>(timeout));
  if (command == "check" && argc == 3) return Check(seed);
  if (command == "describe" && argc == 3) return Describe(seed);
  return Usage();
}
