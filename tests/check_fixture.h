// What the tests of quelmo.exe check share: the classes of their small
// registries, the adapter's key as a start of the service leaves it, and
// the program run as from a console, its output caught.
#pragma once

#include <string>
#include <vector>

// The display adapter's class; a class listed after it whose "0000" key
// holds a value of no interest; a class that holds _oglapp_brink.exe for
// set P.
inline const char kAdapter[] = "{4D36E968-E325-11CE-BFC1-08002BE10318}";
inline const char kDecoy[] = "{4D36E96C-E325-11CE-BFC1-08002BE10318}";
inline const char kBrink[] = "{6BDD1FC6-810F-11D0-BEC7-08002BE2092F}";

// The adapter's "0000" key, relative to HKEY_LOCAL_MACHINE.
std::string Adapter();

// The adapter's key as a start leaves it: a gamma value and the seven
// values of set A, or of set P with the brink value beside them; and the
// decoy class.
void WriteAsAStart(bool setP);

// The registry as a row of a table of cases starts from: an empty class
// root, no HKLM\SYSTEM\Select, every refused right given back; and on the
// host layer no fault, no hook and the call counts at zero.
void StartAfresh();

struct ProgramRun {
  int code;
  std::string output;
};
// quelmo.exe with these arguments (without the program's name), through
// RunProgram: its exit code and all it printed.
ProgramRun RunQuelmo(const std::vector<std::string>& args);
