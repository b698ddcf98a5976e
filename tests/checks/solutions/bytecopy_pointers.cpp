// bytecopy written another way: the two registers as plain volatile
// pointers, set-up inside main, a while loop.
#include <cstdint>

int main() {
  volatile std::uint32_t* const mode = reinterpret_cast<volatile std::uint32_t*>(0x40020C00u);
  volatile std::uint8_t* const in = reinterpret_cast<volatile std::uint8_t*>(0x40020C11u);
  volatile std::uint8_t* const out = reinterpret_cast<volatile std::uint8_t*>(0x40020C14u);
  *mode = 0x00005555u;
  while (true) {
    *out = *in;
  }
}
