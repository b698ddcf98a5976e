// The hand-written compute loop of `labsim bench`: a Thumb loop in SRAM
// (adds, a store and a load, eors, subs, a taken branch), timed with the
// steady clock around one run of the core.
#include "sim/cpu/bench.h"

#include <chrono>
#include <cstring>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/cpu.h"

namespace labsim {

namespace {
constexpr uint64_t kIterations = 20'000'000;  // 7 instructions each: 1.4 * 10^8 per run
}  // namespace

// The loop, hand-assembled:
//   movs r0, #0; movs r1, #1; ldr r2, =0x20001000 (via adr + ldr)
// loop:
//   adds r0, r0, r1      1840
//   str  r0, [r2, #0]    6010
//   ldr  r3, [r2, #0]    6813
//   eors r3, r1          404B
//   adds r1, #3          3103
//   subs r4, #1          3C01
//   bne  loop            D1F8
void load_compute_loop(uint8_t* sram, uint32_t iterations) {
  const uint16_t code[] = {
      0x2000,          // movs r0, #0
      0x2101,          // movs r1, #1
      0x4A04,          // ldr  r2, [pc, #16]   -> data word below
      0x4C05,          // ldr  r4, [pc, #20]   -> iteration count
      0x1840,          // loop: adds r0, r0, r1
      0x6010,          //       str  r0, [r2, #0]
      0x6813,          //       ldr  r3, [r2, #0]
      0x404B,          //       eors r3, r1
      0x3103,          //       adds r1, #3
      0x3C01,          //       subs r4, #1
      0xD1F8,          //       bne  loop
      0xBE00,          // bkpt #0
  };
  std::memcpy(sram + (kComputeLoopBase - Bus::kSramBase), code, sizeof code);
  // Literal pool at kCodeBase + 0x18 (word aligned): data address, count.
  const uint32_t data = Bus::kSramBase + 0x1000;
  std::memcpy(sram + (kComputeLoopBase - Bus::kSramBase) + 0x18, &data, 4);
  std::memcpy(sram + (kComputeLoopBase - Bus::kSramBase) + 0x1C, &iterations, 4);
}

LoopTiming time_compute_loop(Engine engine) {
  Bus bus;
  Scheduler scheduler;
  Cpu cpu(bus, scheduler);
  if (engine != Engine::kDefault) cpu.set_jit(engine == Engine::kJit);
  load_compute_loop(bus.sram(), static_cast<uint32_t>(kIterations));
  cpu.reset(kComputeLoopBase | 1u, Bus::kVectorTable);
  const auto start = std::chrono::steady_clock::now();
  const CpuStop stop = cpu.run(Scheduler::kNever);
  const auto end = std::chrono::steady_clock::now();
  LoopTiming t;
  t.instructions = cpu.instructions();
  t.cycles = scheduler.now();
  t.seconds = std::chrono::duration<double>(end - start).count();
  t.jit = cpu.jit();
  t.ok = stop == CpuStop::kBkpt && cpu.reg(4) == 0 && t.instructions == 4 + 7 * kIterations + 1;
  return t;
}

}  // namespace labsim
