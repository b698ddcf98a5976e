// Counting loops for the exact fast-forward: a loop pass that changes only
// one counter (a register, and the SRAM words it is saved to) by the same
// step each pass, and the flags that the loop's closing branch tests. The
// analysis follows the counter through the instructions of one recorded
// pass: where it may go (copies, saves to memory and back, an add or
// subtract of a constant, one compare) and where it must not (an address,
// a device, any other computation, a flag test other than the closing
// branch). Then every further pass repeats the recorded one except for the
// counter, and the number of passes until the branch falls through follows
// from the counter's values.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace labsim {

// One instruction of the recorded pass: the registers before it, r[15]
// being its address.
struct TraceEntry {
  uint32_t r[16];
};

struct CountingPass {
  unsigned reg = 0;    // the counter's register
  uint32_t step = 0;   // what each pass adds to it (modulo 2^32)
  // The flags the closing branch tests come from one compare (or add or
  // subtract) of a counter value with a constant; none: the branch tests
  // no counter flag and the loop never ends by the counter.
  bool has_compare = false;
  bool compare_adds = false;   // ADDS (flags of x + y), else a subtraction (x - y)
  uint32_t compare_x = 0;      // the counter value it took in the recorded pass
  uint32_t compare_y = 0;      // the constant
  unsigned condition = 14;     // the closing branch's condition
};

// Whether the recorded pass (trace, ending with its closing branch at
// branch_pc) is a counting pass with the counter in register `reg`, the
// words `changed_words` (SRAM addresses) changed by the pass. `code` reads
// halfwords of the program at an address.
bool analyse_counting_pass(const TraceEntry* trace, size_t count, uint32_t branch_pc, unsigned reg,
                           const std::vector<uint32_t>& changed_words, const uint8_t* sram,
                           CountingPass* out);

// The flags of the pass's compare for counter value x: NZCV as bits 3..0.
unsigned counting_flags(const CountingPass& p, uint32_t x);

// Whether the closing branch is taken when its compare saw counter value x.
bool counting_branch_taken(const CountingPass& p, uint32_t x);

// How many passes after the recorded one (pass 0) take the closing branch
// back in a row, at most `cap`: passes j = 1..n whose compare sees
// compare_x + j * step.
uint64_t counting_passes(const CountingPass& p, uint64_t cap);

}  // namespace labsim
