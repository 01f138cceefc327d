// The program takes no options: arguments are ignored.
#include "service.h"

int main(int, char**) { return RunServiceProcess(); }
