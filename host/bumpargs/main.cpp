#include "host/bumpargs/bumpargs.h"

int main() {
  int x1 = 0;
  int x2 = 0;
  labsim::inc1(x1);
  labsim::inc2(&x2);
  // Here x1 is still 0 and x2 is 1; the program shows it to a debugger only.
  return 0;
}
