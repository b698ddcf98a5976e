// A small disassembler for diagnostics (test failures, traces, debugger
// views): assembly syntax from the decoder table's templates.
#pragma once

#include <cstdint>
#include <string>

namespace labsim {

// The instruction at `addr`: `first` is its first halfword and, for a
// 32-bit instruction, `second` the next one. "udf" for undefined encodings.
std::string disassemble(uint32_t addr, uint16_t first, uint16_t second = 0);

}  // namespace labsim
