// A build without the JIT (another host, or LABSIM_JIT off): the core runs
// the interpreter and its block cache only.
#include "sim/cpu/jit/jit.h"

namespace labsim::jit {

bool available() { return false; }
bool on_by_default() { return false; }
std::unique_ptr<Jit> make(Core&) { return nullptr; }

}  // namespace labsim::jit
