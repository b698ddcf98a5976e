// A small disassembler for diagnostics (test failures, traces, debugger
// views): assembly syntax from the decoder table's templates.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace labsim {

// The instruction at `addr`: `first` is its first halfword and, for a
// 32-bit instruction, `second` the next one. "udf" for undefined encodings.
std::string disassemble(uint32_t addr, uint16_t first, uint16_t second = 0);

// The same instruction with what a debugger view shows beside its text,
// taken from the decoded fields (a face never re-reads the text): its size,
// the branch or call target, the literal-pool word a pc-relative load reads.
struct Disassembly {
  std::string text;                     // "bl 0x20000120", "ldr r0, [pc, #8]"
  unsigned size = 2;                    // bytes: 2, or 4 for a 32-bit instruction
  std::optional<uint32_t> target;       // where a branch or call goes
  bool call = false;                    // BL or BLX: returns to the next instruction
  bool ret = false;                     // BX, or POP with the pc: how a function returns
  std::optional<uint32_t> literal;      // the address an LDR (literal) reads
};
Disassembly disassemble_parts(uint32_t addr, uint16_t first, uint16_t second = 0);

}  // namespace labsim
