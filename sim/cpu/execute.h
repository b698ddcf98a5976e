// The instruction handlers of the table in thumb_table.h, named after the
// architecture manual's instruction and encoding. They are defined in
// execute_inl.h, compiled into the run loop's translation unit so that its
// threaded dispatch can inline them.
#pragma once

#include "sim/cpu/core.h"
#include "sim/cpu/thumb_table.h"

namespace labsim::exec {

#define LABSIM_SKIP(...)
// Every handler once, in the table's order (the 16-bit ones are the run
// loop's label table): X(handler, kind, name, pattern, syntax).
#define LABSIM_HANDLERS_16(X) LABSIM_THUMB16(X, LABSIM_SKIP) LABSIM_THUMB16_UNDEFINED(X)
#define LABSIM_HANDLERS_32(X) LABSIM_THUMB32(X) LABSIM_THUMB32_UNDEFINED(X)

#define LABSIM_DECLARE(name, ...) uint32_t name(Core& c, uint32_t op);
LABSIM_HANDLERS_16(LABSIM_DECLARE)
LABSIM_HANDLERS_32(LABSIM_DECLARE)
#undef LABSIM_DECLARE

enum class HandlerId : uint8_t {
#define LABSIM_ID(name, ...) name,
  LABSIM_HANDLERS_16(LABSIM_ID)
#undef LABSIM_ID
  kCount
};

enum class Kind : uint8_t { pure, branch, full };
constexpr Kind kind_of(HandlerId id) {
#define LABSIM_KIND_CASE(name, kind, ...) \
  if (id == HandlerId::name) return Kind::kind;
  LABSIM_HANDLERS_16(LABSIM_KIND_CASE)
#undef LABSIM_KIND_CASE
  return Kind::full;
}
constexpr bool is_pure_alu(HandlerId id) { return kind_of(id) == Kind::pure; }
// A branch that may close a loop (the fast-forward's candidates).
constexpr bool is_loop_branch(HandlerId id) { return kind_of(id) == Kind::branch; }

}  // namespace labsim::exec
