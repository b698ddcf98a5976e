// The basic-block JIT's door: the run loop that executes compiled blocks of
// host code instead of the block cache's handlers, with the same cycles,
// accesses and stops. Only the x86-64 build has one (jit_x64.cpp, Xbyak);
// elsewhere, or built with LABSIM_JIT off, jit_off.cpp says there is none
// and the core runs the interpreter.
#pragma once

#include <cstdint>
#include <memory>

#include "sim/cpu/cpu.h"

namespace labsim {

struct Core;

namespace jit {

// Whether this build has a JIT at all.
bool available();
// Whether a new core runs with it: available, and LABSIM_NO_JIT unset or
// empty in the environment (the suite's way to run everything on the
// interpreter without another build).
bool on_by_default();

class Jit {
 public:
  virtual ~Jit() = default;
  // Core::run's loop with compiled blocks: runs until the limit or a stop,
  // with no breakpoint or watch set (those take the checked loop).
  virtual CpuStop run() = 0;
  // SRAM offsets [begin, end) changed: drops the blocks compiled from them.
  virtual void code_written(uint32_t begin, uint32_t end) = 0;
};

// The JIT for `core`, or nullptr where the build has none.
std::unique_ptr<Jit> make(Core& core);

}  // namespace jit
}  // namespace labsim
