// A timer event that moves later while it is scheduled (SysTick reloaded
// with its interrupt on, timer 6's counter rewritten while it counts) must
// let the run go on: the interrupt comes when the moved event is due, and a
// run without one ends at its cycle limit.
#include <gtest/gtest.h>

#include "sim/chip/basic_timer.h"
#include "sim/env/machine.h"
#include "tests/cpu/thumb_asm.h"
#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

using test::ElfWriter;

std::unique_ptr<Machine> load_code(const std::string& name, const std::vector<uint16_t>& code) {
  ElfWriter w;
  w.code(0x20000000, code);
  w.entry = 0x20000001;
  std::string path = test::temp_path(name);
  w.write(path);
  std::string error;
  auto m = Machine::load(path, "", &error);
  EXPECT_TRUE(m) << error;
  return m;
}

TEST(TimerRestart, SysTickReloadedWithItsInterruptOnFiresOnce) {
  // ldr r0, =0xE000E010; ldr r1, =1000; str r1, [r0, #4] (reload)
  // movs r1, #7; str r1, [r0, #0] (enable, interrupt, processor clock)
  // movs r2, #0; str r2, [r0, #8] (clear the counter: its zero moves later)
  // loop: nop; b loop
  auto m = load_code("systick_restart.elf",
                     {0x4804, 0x4905, 0x6041, 0x2107, 0x6001, 0x2200, 0x6082, 0xBF00, 0xE7FD,
                      0xBF00, 0xE010, 0xE000, 1000, 0});
  ASSERT_TRUE(m);
  m->set_cycle_limit(1'000'000);
  EXPECT_EQ(m->run_to_end(), Halt::kUnhandledException);
  EXPECT_NE(m->halt_message().find("unhandled exception 15 (SysTick)"), std::string::npos)
      << m->halt_message();
  // Setup (about 14 cycles), 1001 processor clocks to the zero after the
  // clear, and the exception entry.
  EXPECT_GE(m->cycles(), 1001u);
  EXPECT_LE(m->cycles(), 1050u);
}

TEST(TimerRestart, Timer6CounterRewrittenWhileCountingRunsToTheLimit) {
  // ldr r0, =0x40001000; movs r1, #0; strh r1, [r0, #0x28] (PSC)
  // ldr r1, =1000; strh r1, [r0, #0x2C] (ARR); movs r1, #1; strh r1, [r0, #0] (CEN)
  // movs r2, #0; str r2, [r0, #0x24] (CNT: the update moves later)
  // loop: nop; b loop
  auto m = load_code("timer6_restart.elf",
                     {0x4805, 0x2100, 0x8501, 0x4905, 0x8581, 0x2101, 0x8001, 0x2200, 0x6242,
                      0xBF00, 0xE7FD, 0xBF00, 0x1000, 0x4000, 1000, 0});
  ASSERT_TRUE(m);
  m->set_cycle_limit(100'000);
  EXPECT_EQ(m->run_to_end(), Halt::kCycleLimit);
  EXPECT_GE(m->cycles(), 100'000u);
  EXPECT_LT(m->cycles(), 100'010u);
  // Updates kept coming after the rewrite: the update flag is set.
  EXPECT_EQ(m->bus().peek(BasicTimer::kBase + BasicTimer::kSr, Width::k16).value & 1u, 1u);
}

// A running SysTick read, written and taken inside straight-line code:
// each read of its counter gives the cycle it happens at, so the compiled
// code's clock at every device access (and the interrupt's place between
// instructions) shows in what the program stores. The JIT, where the build
// has one, and the interpreter give the same run.
TEST(TimerRestart, ASysTickReadInsideCompiledCodeSeesItsCycle) {
  using namespace thumb;
  constexpr uint32_t kData = 0x20010000u, kHandler = 0x20000040u;
  constexpr unsigned kLit = 12;  // literal words at code word 12: SysTick's base, kData, the reload
  auto lit = [](unsigned t, unsigned at, unsigned k) { return LDRlit(t, kLit + k - (2 * at + 4) / 4); };
  thumb::Program p;
  p << lit(7, 0, 0) << lit(6, 1, 1) << MOVSi(0, 0) << lit(1, 3, 2) << STRi(1, 7, 1)  // reload 97
    << MOVSi(1, 0) << STRi(1, 7, 2) << MOVSi(1, 7) << STRi(1, 7, 0)                 // clear, enable with interrupt
    /* 9: loop */ << LDRi(1, 7, 2) << ADDSi8(0, 1) << LDRi(2, 7, 2) << LDRi(3, 7, 0)  // two counts and the flags
    << STRi(1, 6, 0) << STRi(2, 6, 1) << STRi(3, 6, 2) << ADDSr(5, 5, 1) << ADDSr(5, 5, 2)
    << CMPi(0, 250) << Bc(1, 2 * 9 - (2 * 19 + 4)) << BKPT();
  while (p.code.size() < 2 * kLit) p << NOP;
  p.word(0xE000E010u).word(kData).word(97);
  while (p.code.size() < (kHandler - 0x20000000u) / 2) p << NOP;
  // The interrupt counts itself in the word after the three stored.
  p << LDRi(4, 6, 3) << ADDSi8(4, 1) << STRi(4, 6, 3) << BX(LR);
  struct Run {
    uint64_t cycles, instructions;
    uint32_t sum, ticks, last[3];
  };
  auto run = [&](bool jit) {
    auto m = load_code(jit ? "systick_reads_jit.elf" : "systick_reads.elf", p.code);
    EXPECT_TRUE(m);
    m->set_jit(jit);
    const uint32_t handler = kHandler | 1u;
    m->bus().poke(Bus::kVectorTable + 4 * 15, Width::k32, handler);
    m->set_cycle_limit(1'000'000);
    EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint) << m->halt_message();
    Run r{m->cycles(), m->cpu().instructions(), m->cpu().reg(5), m->bus().peek(kData + 12, Width::k32).value, {}};
    for (unsigned i = 0; i < 3; ++i) r.last[i] = m->bus().peek(kData + 4 * i, Width::k32).value;
    return r;
  };
  const Run interpreted = run(false), compiled = run(true);
  EXPECT_EQ(compiled.cycles, interpreted.cycles);
  EXPECT_EQ(compiled.instructions, interpreted.instructions);
  EXPECT_EQ(compiled.sum, interpreted.sum) << "the counts read differ";
  EXPECT_EQ(compiled.ticks, interpreted.ticks);
  for (unsigned i = 0; i < 3; ++i) EXPECT_EQ(compiled.last[i], interpreted.last[i]) << i;
  EXPECT_GT(interpreted.ticks, 30u) << "the interrupt came many times";
}

// SysTick armed by a store inside compiled code, with its interrupt a few
// cycles away and no device access after it: the interrupt comes at the
// same instruction as in the interpreter (the compiled code leaves once the
// store has moved the next event before the block's mark).
TEST(TimerRestart, ASysTickArmedInsideCompiledCodeInterruptsItOnTime) {
  using namespace thumb;
  constexpr uint32_t kData = 0x20010000u, kHandler = 0x20000040u;
  constexpr unsigned kLit = 12;  // literal words at code word 12: SysTick's base, the reload
  auto lit = [](unsigned t, unsigned at, unsigned k) { return LDRlit(t, kLit + k - (2 * at + 4) / 4); };
  // The loop (halfword 16) runs once before SysTick is armed, so that it is
  // compiled and the call after the arming store goes straight into it.
  thumb::Program p;
  p << lit(7, 0, 0) << lit(1, 1, 1) << STRi(1, 7, 1) << MOVSi(1, 0) << STRi(1, 7, 2)  // reload 60, clear
    << MOVSi(5, 50) << MOVSi(0, 0) << BL(2 * 16 - (2 * 7 + 4))                        // 5: the loop to 50
    /* 9 */ << MOVSi(1, 7) << STRi(1, 7, 0)                                           // interrupts every 61 cycles
    << MOVSi(5, 250) << BL(2 * 16 - (2 * 12 + 4)) << BKPT() << NOP                    // 11: on to 250
    /* 16: loop */ << ADDSi8(0, 1) << LSLSi(2, 0, 3) << ADDSr(3, 3, 2) << CMPr(0, 5)
    << Bc(1, 2 * 16 - (2 * 20 + 4)) << BX(LR);
  while (p.code.size() < 2 * kLit) p << NOP;
  p.word(0xE000E010u).word(60);
  while (p.code.size() < (kHandler - 0x20000000u) / 2) p << NOP;
  // The handler (halfword 32) adds the count it interrupted to a sum and
  // counts itself; its literal, kData, follows it at halfword 40.
  p << LDRlit(6, (80 - 68) / 4) << LDRi(4, 6, 0) << ADDSi8(4, 1) << STRi(4, 6, 0) << LDRi(4, 6, 1)
    << ADDSr(4, 4, 0) << STRi(4, 6, 1) << BX(LR);
  p.word(kData);
  struct Run {
    uint64_t cycles, instructions;
    uint32_t ticks, sum;
  };
  auto run = [&](bool jit) {
    auto m = load_code(jit ? "systick_armed_jit.elf" : "systick_armed.elf", p.code);
    EXPECT_TRUE(m);
    m->set_jit(jit);
    m->set_fast_forward(false);  // no probe of the loop that would leave the compiled code anyway
    m->bus().poke(Bus::kVectorTable + 4 * 15, Width::k32, kHandler | 1u);
    m->set_cycle_limit(1'000'000);
    EXPECT_EQ(m->run_to_end(), Halt::kBreakpoint) << m->halt_message();
    return Run{m->cycles(), m->cpu().instructions(), m->bus().peek(kData, Width::k32).value,
               m->bus().peek(kData + 4, Width::k32).value};
  };
  const Run interpreted = run(false), compiled = run(true);
  EXPECT_EQ(compiled.cycles, interpreted.cycles);
  EXPECT_EQ(compiled.instructions, interpreted.instructions);
  EXPECT_EQ(compiled.ticks, interpreted.ticks);
  EXPECT_EQ(compiled.sum, interpreted.sum) << "the interrupts came at other counts";
  EXPECT_GT(interpreted.ticks, 10u);
}

}  // namespace
}  // namespace labsim
