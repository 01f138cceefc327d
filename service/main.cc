// Without arguments the service; "check" and anything else: service/console.h.
#include "console.h"

int main(int argc, char** argv) { return RunProgram(argc, argv); }
