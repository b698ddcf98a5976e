// computebench: a compute-bound image for `labsim bench`, real compiled code
// instead of a hand loop. Each round sorts a list of pseudo-random integers,
// multiplies two integer matrices, runs a small state machine over a text
// and folds every result into a CRC-32. Every round computes the same CRC;
// the image publishes it (bench_crc) for a check against its known value.
#include <cstdint>

extern "C" {

// Rounds to run: the bench writes it before the run.
std::uint32_t bench_rounds = 1;
// The CRC of a round (every round's must be the same, else 0).
volatile std::uint32_t bench_crc = 0;
// Rounds completed.
volatile std::uint32_t bench_done = 0;

}  // extern "C"

namespace {

constexpr unsigned kListLength = 48;
constexpr unsigned kMatrixSize = 6;

constinit std::uint32_t list[kListLength] = {};
constinit std::int32_t mat_a[kMatrixSize][kMatrixSize] = {};
constinit std::int32_t mat_b[kMatrixSize][kMatrixSize] = {};
constinit std::int32_t mat_c[kMatrixSize][kMatrixSize] = {};

const char kText[] =
    "set 12 then add 7 and 30, move 4 left; repeat 3 times: 250 steps, stop at 9 or 1024.";

std::uint32_t next_random(std::uint32_t& state) {
  state = state * 1664525u + 1013904223u;
  return state;
}

// CRC-32 (reflected, polynomial 0xEDB88320) of the four bytes of `word`.
std::uint32_t crc_word(std::uint32_t crc, std::uint32_t word) {
  for (unsigned byte = 0; byte < 4; ++byte) {
    crc ^= (word >> (8 * byte)) & 0xFFu;
    for (unsigned bit = 0; bit < 8; ++bit) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  return crc;
}

std::uint32_t run_list(std::uint32_t crc) {
  std::uint32_t state = 2024;
  for (unsigned i = 0; i < kListLength; ++i) list[i] = next_random(state) >> 8;
  // Insertion sort.
  for (unsigned i = 1; i < kListLength; ++i) {
    const std::uint32_t v = list[i];
    unsigned j = i;
    while (j > 0 && list[j - 1] > v) {
      list[j] = list[j - 1];
      --j;
    }
    list[j] = v;
  }
  std::uint32_t sum = 0;
  for (unsigned i = 0; i < kListLength; ++i) {
    sum += list[i];
    crc = crc_word(crc, list[i]);
  }
  return crc_word(crc, sum);
}

std::uint32_t run_matrices(std::uint32_t crc) {
  std::uint32_t state = 77;
  for (unsigned i = 0; i < kMatrixSize; ++i) {
    for (unsigned j = 0; j < kMatrixSize; ++j) {
      mat_a[i][j] = static_cast<std::int32_t>(next_random(state) >> 24) - 128;
      mat_b[i][j] = static_cast<std::int32_t>(next_random(state) >> 25) - 64;
    }
  }
  for (unsigned i = 0; i < kMatrixSize; ++i) {
    for (unsigned j = 0; j < kMatrixSize; ++j) {
      std::int32_t acc = 0;
      for (unsigned k = 0; k < kMatrixSize; ++k) acc += mat_a[i][k] * mat_b[k][j];
      mat_c[i][j] = acc;
      crc = crc_word(crc, static_cast<std::uint32_t>(acc));
    }
  }
  return crc;
}

// Words, numbers and punctuation of kText: a state machine over its characters.
enum class Scan : std::uint8_t { kSpace, kWord, kNumber };

std::uint32_t run_state_machine(std::uint32_t crc) {
  Scan state = Scan::kSpace;
  std::uint32_t words = 0, numbers = 0, marks = 0, value = 0, total = 0;
  for (const char* p = kText;; ++p) {
    const char ch = *p;
    const bool digit = ch >= '0' && ch <= '9';
    const bool letter = (ch >= 'a' && ch <= 'z') || (ch >= 'A' && ch <= 'Z');
    switch (state) {
      case Scan::kSpace:
        if (digit) {
          state = Scan::kNumber;
          value = static_cast<std::uint32_t>(ch - '0');
        } else if (letter) {
          state = Scan::kWord;
        }
        break;
      case Scan::kWord:
        if (!letter) {
          ++words;
          state = digit ? Scan::kNumber : Scan::kSpace;
          value = digit ? static_cast<std::uint32_t>(ch - '0') : 0;
        }
        break;
      case Scan::kNumber:
        if (digit) {
          value = value * 10 + static_cast<std::uint32_t>(ch - '0');
        } else {
          ++numbers;
          total += value;
          state = letter ? Scan::kWord : Scan::kSpace;
        }
        break;
    }
    if (ch == ',' || ch == ';' || ch == ':' || ch == '.') ++marks;
    if (ch == '\0') break;
  }
  crc = crc_word(crc, words);
  crc = crc_word(crc, numbers);
  crc = crc_word(crc, marks);
  return crc_word(crc, total);
}

std::uint32_t run_round() {
  std::uint32_t crc = 0xFFFFFFFFu;
  crc = run_list(crc);
  crc = run_matrices(crc);
  crc = run_state_machine(crc);
  return ~crc;
}

}  // namespace

int main() {
  const std::uint32_t first = run_round();
  bench_done = 1;
  bool same = true;
  for (std::uint32_t r = 1; r < bench_rounds; ++r) {
    if (run_round() != first) same = false;
    bench_done = r + 1;
  }
  bench_crc = same ? first : 0;
  return 0;
}
