// The handler table's functions (decoder.h): each decodes its operands from
// the instruction and executes it, for single steps, the checked loop, the
// fast-forward's probe and the run loop's instructions near the mark.
#include "sim/cpu/execute_inl.h"

namespace labsim::exec {
// The handler table's form: decode from r[15] (the next halfword) and execute.
#define LABSIM_WRAP16(name, ...)                                \
  uint32_t name(Core& c, uint32_t op) {                         \
    inl::NoSync none;                                           \
    return inl::name(c, inl::operands_##name(op, c.r[15] - 2), none); \
  }
#define LABSIM_WRAP32(name, ...)                                \
  uint32_t name(Core& c, uint32_t op) {                         \
    inl::NoSync none;                                           \
    return inl::name(c, inl::operands_##name(op, c.r[15] - 4), none); \
  }
LABSIM_HANDLERS_16(LABSIM_WRAP16)
LABSIM_HANDLERS_32(LABSIM_WRAP32)
#undef LABSIM_WRAP16
#undef LABSIM_WRAP32
}  // namespace labsim::exec
