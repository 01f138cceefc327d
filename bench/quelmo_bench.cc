// Times the settings job, its two searches and the check on the host registry layer for
// growing numbers of device classes, and counts the registry calls each run
// makes, so that the growth per class can be read off. It measures and
// prints; it checks nothing beyond the searches finding what was planted.
//
//   quelmo_bench [classes ...]        default: 100 1000 10000 100000
//
// Every class has a "0000" key of 20 to 40 values; the adapter's class sorts
// last and holds both the gamma value and "_oglapp_brink.exe", so each
// search walks every class before it succeeds.
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <vector>

#include "display/class_key_search.h"
#include "display/display_settings.h"
#include "display/settings_check.h"
#include "host_control.h"
#include "tests/test_bytes.h"

namespace {

const char kAdapterClass[] = "{FFFFFFFF-FFFF-FFFF-FFFF-FFFFFFFFFFFF}";

// A run this long, at least, makes a figure; shorter runs are repeated.
const double kMinSecondsPerFigure = 0.3;

HKEY Create(HKEY parent, const std::string& path) {
  HKEY key = nullptr;
  DWORD disposition;
  if (RegCreateKeyExA(parent, path.c_str(), 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, &key,
                      &disposition) != ERROR_SUCCESS) {
    std::fprintf(stderr, "quelmo_bench: cannot create %s\n", path.c_str());
    std::exit(1);
  }
  return key;
}

void Set(HKEY key, const std::string& name, DWORD type, const std::vector<BYTE>& data) {
  static const BYTE kNothing = 0;
  RegSetValueExA(key, name.c_str(), 0, type, data.empty() ? &kNothing : data.data(), static_cast<DWORD>(data.size()));
}

std::vector<BYTE> Bytes(Rng& rng, size_t size) {
  std::vector<BYTE> data(size);
  for (auto& b : data) b = static_cast<BYTE>(rng.Next());
  return data;
}

std::vector<BYTE> Text(const std::string& text) {
  std::vector<BYTE> data(text.begin(), text.end());
  data.push_back(0);
  return data;
}

// Values of the kind a driver leaves in its instance key: short strings,
// DWORDs and small binaries, one in ten with data past the searches' 128-byte
// buffer, and now and then a name past 127 characters.
void FillInstance(HKEY key, Rng& rng) {
  static const char* const kNames[] = {"DriverDesc",     "ProviderName", "DriverVersion",   "DriverDate",
                                       "InfPath",        "InfSection",   "InfSectionExt",   "MatchingDeviceId",
                                       "DriverDateData", "ComponentId",  "Characteristics", "BusType"};
  size_t count = 20 + rng.Below(21);
  for (size_t i = 0; i < count; ++i) {
    std::string name = i < 12 ? kNames[i] : "Setting" + std::to_string(i);
    if (rng.Below(100) < 2) name = std::string(150, 'q') + std::to_string(i);
    size_t kind = rng.Below(10);
    if (kind == 0)
      Set(key, name, REG_BINARY, Bytes(rng, 200 + rng.Below(400)));
    else if (kind < 4)
      Set(key, name, REG_SZ, Text("value of " + name));
    else if (kind < 7)
      Set(key, name, REG_DWORD, Bytes(rng, 4));
    else
      Set(key, name, REG_BINARY, Bytes(rng, 8 + rng.Below(56)));
  }
}

std::string GuidName(Rng& rng) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string name = "{";
  // The first digit stops at E so that the adapter's class stays last.
  name += kHex[rng.Below(15)];
  for (int i = 1; i < 32; ++i) {
    if (i == 8 || i == 12 || i == 16 || i == 20) name += '-';
    name += kHex[rng.Below(16)];
  }
  return name + "}";
}

void BuildTree(size_t classes) {
  Rng rng(classes);
  std::set<std::string> names;  // upper-case hex: this order is the registry's
  while (names.size() + 1 < classes) names.insert(GuidName(rng));
  names.insert(kAdapterClass);
  // Created in enumeration order, which the layer appends at the end; keys
  // below a class are made through the class's handle, which spares a lookup
  // among all the classes for each.
  HKEY root = Create(HKEY_LOCAL_MACHINE, kClassRoot);
  for (const auto& name : names) {
    HKEY cls = Create(root, name);
    bool adapter = name == kAdapterClass;
    if (!adapter && rng.Below(100) < 3) {  // a class without instances
      RegCloseKey(cls);
      continue;
    }
    HKEY instance = Create(cls, "0000");
    FillInstance(instance, rng);
    if (adapter) {
      Set(instance, "OSGammaRamp", REG_BINARY, Bytes(rng, 300));
      Set(instance, "_oglapp_brink.exe", REG_BINARY, Bytes(rng, 16));
    }
    RegCloseKey(instance);
    if (rng.Below(100) < 10) {
      HKEY second = Create(cls, "0001");
      Set(second, "DriverDesc", REG_SZ, Text("second instance"));
      RegCloseKey(second);
    }
    if (rng.Below(100) < 30) RegCloseKey(Create(cls, "Properties"));
    RegCloseKey(cls);
  }
  RegCloseKey(root);
}

double Seconds(std::chrono::steady_clock::duration d) { return std::chrono::duration<double>(d).count(); }

template <typename Job>
void Measure(const char* name, size_t classes, Job job) {
  // The first run gives the count of calls; short runs are then repeated.
  int runs = 0;
  double calls = 0, elapsed = 0;
  auto start = std::chrono::steady_clock::now();
  do {
    host::ResetCallCounts();  // the layer logs every call; keep that bounded
    bool found = job();
    if (runs++ == 0) {
      calls = host::CallCount("Reg*");
      if (!found) {
        std::fprintf(stderr, "quelmo_bench: %s did not find the adapter's class\n", name);
        std::exit(1);
      }
    }
    elapsed = Seconds(std::chrono::steady_clock::now() - start);
  } while (elapsed < kMinSecondsPerFigure);
  double perRun = elapsed / runs;
  std::printf("%9zu  %-24s %6d %12.3f %12.3f %10.1f %10.0f\n", classes, name, runs, perRun * 1e3,
              perRun * 1e6 / classes, calls / classes, calls);
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<size_t> sizes;
  for (int i = 1; i < argc; ++i) sizes.push_back(std::strtoul(argv[i], nullptr, 10));
  if (sizes.empty()) sizes = {100, 1000, 10000, 100000};

  // The job appends to its log in the current directory: keep that out of
  // the caller's.
  namespace fs = std::filesystem;
  fs::path previous = fs::current_path();
  fs::path scratch = fs::temp_directory_path() /
                     ("quelmo-bench-" + std::to_string(std::chrono::steady_clock::now().time_since_epoch().count()));
  fs::create_directories(scratch);
  fs::current_path(scratch);

  std::printf("%9s  %-24s %6s %12s %12s %10s %10s\n", "classes", "job", "runs", "ms/run", "us/class", "calls/class",
              "calls/run");
  std::fflush(stdout);
  for (size_t classes : sizes) {
    if (classes < 1) continue;
    host::ResetAll();
    auto start = std::chrono::steady_clock::now();
    BuildTree(classes);
    double built = Seconds(std::chrono::steady_clock::now() - start);
    std::printf("%9zu  %-24s %6d %12.3f %12.3f\n", classes, "(building the tree)", 1, built * 1e3,
                built * 1e6 / classes);
    std::fflush(stdout);
    char path[kAdapterKeyPathSize];
    Measure("FindDisplaySettingsKey", classes, [&] { return FindDisplaySettingsKey(path); });
    Measure("HasOglAppValue", classes, [] { return HasOglAppValue(); });
    Measure("ApplyDisplaySettings", classes, [] { return ApplyDisplaySettings(); });
    // After the job, on the registry it wrote: the check finds it right.
    Measure("CheckDisplaySettings", classes, [] {
      static SettingsCheck check;
      CheckDisplaySettings(&check);
      return check.verdict == kCheckPasses;
    });
  }
  host::ResetAll();

  fs::current_path(previous);
  std::error_code ignored;
  fs::remove_all(scratch, ignored);
  return 0;
}
