// A timer event that moves later while it is scheduled (SysTick reloaded
// with its interrupt on, timer 6's counter rewritten while it counts) must
// let the run go on: the interrupt comes when the moved event is due, and a
// run without one ends at its cycle limit.
#include <gtest/gtest.h>

#include "sim/chip/basic_timer.h"
#include "sim/env/machine.h"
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

}  // namespace
}  // namespace labsim
