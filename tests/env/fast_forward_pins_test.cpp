// The fast-forward of a loop whose pass changes port pins and puts them
// back: skipped when every listener of the port keeps nothing but what the
// pins show, never when one records the changes; either way the run is the
// same as without the fast-forward.
#include <gtest/gtest.h>

#include "sim/chip/gpio.h"
#include "sim/env/machine.h"
#include "tests/env/elf_writer.h"

namespace labsim {
namespace {

// Counts the pin changes it is told of: a trace, so not state_in_pins.
class ChangeCounter : public PinListener {
 public:
  void pins_changed(PinPort&, uint16_t, uint16_t) override { ++changes; }
  uint64_t changes = 0;
};

struct End {
  uint64_t cycles, instructions, skipped, changes;
  uint32_t pc, r2, odr;
  bool operator==(const End& o) const {
    return cycles == o.cycles && instructions == o.instructions && changes == o.changes && pc == o.pc &&
           r2 == o.r2 && odr == o.odr;
  }
};

// ldr r0, =0x40020C00 (port D); ldr r1, =0x5555; str r1, [r0] (pins 0-7 outputs)
// loop: movs r2, #1; strb r2, [r0, #0x14]; movs r2, #0; strb r2, [r0, #0x14]; b loop
const std::vector<uint16_t> kToggleBack = {0x4803, 0x4904, 0x6001, 0x2201, 0x7502, 0x2200,
                                           0x7502, 0xE7FA, 0x0C00, 0x4002, 0x5555, 0x0000};
// The same set-up; loop: ldrb r3, [r0, #0x14]; movs r2, #1; eors r3, r2;
// strb r3, [r0, #0x14]; movs r3, #0; b loop: the registers end each pass
// as they began it, but pin 0 flips on every pass.
const std::vector<uint16_t> kFlipEachPass = {0x4804, 0x4905, 0x6001, 0x7D03, 0x2201, 0x4053, 0x7503,
                                             0x2300, 0xE7F9, 0xBF00, 0x0C00, 0x4002, 0x5555, 0x0000};

End run_toggle(bool fast_forward, bool counter_attached, uint64_t cycles,
               const std::vector<uint16_t>& code = kToggleBack) {
  test::ElfWriter w;
  w.code(0x20000000, code);
  w.entry = 0x20000001;
  const std::string path = test::temp_path("toggle.elf");
  w.write(path);
  std::string error;
  auto m = Machine::load(path, "", &error);
  EXPECT_TRUE(m) << error;
  if (!m) return End{};
  ChangeCounter counter;
  if (counter_attached) m->board().gpio('D').add_listener(&counter);
  m->set_fast_forward(fast_forward);
  m->run(cycles);
  if (counter_attached) m->board().gpio('D').remove_listener(&counter);
  return End{m->cycles(), m->cpu().instructions(), m->cpu().fast_forwarded_passes(), counter.changes,
             m->cpu().reg(15), m->cpu().reg(2), m->board().gpio('D').odr()};
}

TEST(FastForwardPins, APassThatPutsThePinsBackIsSkippedUnlessSomeoneTracesThem) {
  for (uint64_t cycles : {uint64_t{200'017}, uint64_t{1'000'003}}) {
    End fast = run_toggle(true, false, cycles);
    End slow = run_toggle(false, false, cycles);
    EXPECT_EQ(fast, slow) << cycles;
    EXPECT_GT(fast.skipped, 1000u) << cycles;
    EXPECT_EQ(slow.skipped, 0u);

    End traced_fast = run_toggle(true, true, cycles);
    End traced_slow = run_toggle(false, true, cycles);
    EXPECT_EQ(traced_fast, traced_slow) << cycles;
    EXPECT_EQ(traced_fast.skipped, 0u) << cycles;
    EXPECT_GT(traced_fast.changes, 1000u);
    EXPECT_EQ(traced_fast.cycles, fast.cycles);
  }
}

TEST(FastForwardPins, APassThatLeavesAPinChangedIsNeverSkipped) {
  for (uint64_t cycles : {uint64_t{200'017}, uint64_t{1'000'003}}) {
    End fast = run_toggle(true, false, cycles, kFlipEachPass);
    End slow = run_toggle(false, false, cycles, kFlipEachPass);
    EXPECT_EQ(fast, slow) << cycles;
    EXPECT_EQ(fast.skipped, 0u) << cycles;
  }
}

}  // namespace
}  // namespace labsim
