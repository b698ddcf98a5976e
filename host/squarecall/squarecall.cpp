// squarecall: a call through a function pointer.
#include <cstdio>

static int square(int x) { return x * x; }

int main() {
  int (*funp)(int) = &square;
  std::printf("fp(5)=%i \n", funp(5));
  return 0;
}
