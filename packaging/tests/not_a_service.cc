// A console program that never connects to the service control manager,
// with Quelmo's version resource: packed as quelmo.exe it makes a package
// whose service cannot start.
#include <cstdio>

int main() {
  std::puts("not a service");
  return 1;
}
