/*
 * Walks one global array twice with the same row-by-row loops, so each printed address stands
 * where its element's value stood.
 */
#include "host/gridprint/gridprint.h"

int arrayOfArrays[3][4] = {{1, 2, 3, 4}, {5, 6, 7, 8}, {9, 10, 11, 12}};

namespace labsim {

void print_grid(std::FILE* out) {
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 4; j++) {
      std::fprintf(out, "%d ", arrayOfArrays[i][j]);
    }
    std::fputc('\n', out);
  }
  for (int i = 0; i < 3; i++) {
    for (int j = 0; j < 4; j++) {
      // %p requires a void pointer, hence the cast.
      std::fprintf(out, "%p ", static_cast<void*>(&arrayOfArrays[i][j]));
    }
    std::fputc('\n', out);
  }
}

}  // namespace labsim
