#include "check_fixture.h"

#include <cstdio>

#include "host_control.h"
#include "service/console.h"
#include "tests/expected_settings.h"
#include "tests/test_support.h"

std::string Adapter() { return InstancePath(kAdapter); }

void WriteAsAStart(bool setP) {
  SetValue(Adapter(), "OSGammaRamp", REG_BINARY, Repeat(0x7F, 300));
  SetDwordValue(InstancePath(kDecoy), "Decoy", 3);
  for (const ExpectedValue& e : SevenValues(setP)) SetValue(Adapter(), e.name, e.type, HexBytes(e.hex));
  if (setP) SetValue(InstancePath(kBrink), "_oglapp_brink.exe", REG_BINARY, Repeat(1, 8));
}

void StartAfresh() {
  host::SetCallHook(nullptr);
  host::ClearFaults();
  RestoreRefusedRights();
  DeleteTree(ClassRootPath());
  DeleteTree("SYSTEM\\Select");
  CreateKey(ClassRootPath());
  host::ResetCallCounts();
}

ProgramRun RunQuelmo(const std::vector<std::string>& args) {
  std::vector<std::string> words = {"quelmo.exe"};
  words.insert(words.end(), args.begin(), args.end());
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(&w[0]);
  argv.push_back(nullptr);
  size_t before = host::StdOutputBytes().size();
  ProgramRun run{RunProgram(static_cast<int>(words.size()), argv.data()), ""};
  // What it wrote to standard output (a file, as the layer starts), its
  // lines' CR LF ends (console_output_test.cc) read as "\n".
  for (char c : host::StdOutputBytes().substr(before))
    if (c != '\r') run.output += c;
  return run;
}
