#include "host/bumpargs/bumpargs.h"

namespace labsim {

// The parameter is the function's own copy; the increment is meant to be
// lost when the function returns.
void inc1(int x) {
  x = x + 1;
  static_cast<void>(x);
}

void inc2(int* x) { *x = *x + 1; }

}  // namespace labsim
