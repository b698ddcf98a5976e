// The cycle table: what each instruction class costs on the board's core.
// Figures are the Cortex-M4 timings of the ARMv6-M subset, with a pipeline
// refill P of 2 cycles for every taken branch or other write to the pc.
// This is the one place where cycle counts are defined.
#pragma once

#include <cstdint>

namespace labsim::cycles {

inline constexpr uint32_t kPipelineRefill = 2;                     // P
inline constexpr uint32_t kDataProcessing = 1;                     // ALU, shifts, moves, extends, ADR, SP arithmetic
inline constexpr uint32_t kMultiply = 1;                           // MULS (single-cycle multiplier)
inline constexpr uint32_t kLoadStore = 2;                          // LDR*/STR* of one register
inline constexpr uint32_t kBranchTaken = 1 + kPipelineRefill;      // B, B<cond> taken
inline constexpr uint32_t kBranchNotTaken = 1;                     // B<cond> not taken
inline constexpr uint32_t kBranchExchange = 1 + kPipelineRefill;   // BX, BLX
inline constexpr uint32_t kWritePc = 1 + kPipelineRefill;          // MOV pc / ADD pc
inline constexpr uint32_t kBranchWithLink = 4;                     // BL (32-bit)
inline constexpr uint32_t kMultipleBase = 1;                       // LDM/STM/PUSH/POP: 1 + N registers
inline constexpr uint32_t kPopPcExtra = kPipelineRefill;           // POP including pc: 1 + N + P
inline constexpr uint32_t kStatusRegister = 1;                     // MRS, MSR, CPS
inline constexpr uint32_t kBarrier = 1;                            // DMB, DSB, ISB: no write buffer to drain
inline constexpr uint32_t kHint = 1;                               // NOP, YIELD, SEV, WFI, WFE (before sleeping)
inline constexpr uint32_t kSupervisorCall = 1;                     // SVC (serviced in place, or before entry)
inline constexpr uint32_t kBreakpoint = 0;                         // BKPT stops before completing
inline constexpr uint32_t kFaultingInstruction = 1;                // an instruction that faults, before entry
inline constexpr uint32_t kExceptionEntry = 12;                    // stacking and vector fetch
inline constexpr uint32_t kExceptionReturn = 10;                   // BX/POP of EXC_RETURN, unstacking included

}  // namespace labsim::cycles
