// gridprint: a 3 x 4 array of ints printed as values, then as the addresses
// of its elements, row by row.
#pragma once

#include <cstdio>

extern int arrayOfArrays[3][4];

namespace labsim {

// Writes the six lines of the demo to out.
void print_grid(std::FILE* out);

}  // namespace labsim
