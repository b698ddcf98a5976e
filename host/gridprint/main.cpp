/*
 * Sends the grid demo to standard output and reports success.
 */
#include <cstdio>

#include "host/gridprint/gridprint.h"

int main() {
  labsim::print_grid(stdout);
  return 0;
}
