// The core's fast-forward of wait loops, on small loops over SRAM: a loop
// whose pass changes nothing is skipped to the event that ends it or to the
// run's limit, and the run is the same as without the fast-forward (cycle,
// instruction count, registers, memory); a loop whose pass changes
// something is never skipped.
#include <gtest/gtest.h>

#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

constexpr unsigned kEq = 0, kNe = 1;

struct Outcome {
  CpuStop stop;
  uint64_t cycles, instructions, skipped;
  uint32_t r[16];
  uint32_t xpsr, flag, copy;
  bool operator==(const Outcome& o) const {
    return stop == o.stop && cycles == o.cycles && instructions == o.instructions &&
           std::equal(r, r + 16, o.r) && xpsr == o.xpsr && flag == o.flag && copy == o.copy;
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "stop " << int(o.stop) << " cycles " << o.cycles << " instructions " << o.instructions
            << " skipped " << o.skipped << " pc " << std::hex << o.r[15] << " r0 " << o.r[0] << " r1 " << o.r[1]
            << std::dec;
}

class FastForward : public CoreFixture {
 protected:
  static constexpr uint32_t kFlag = kData, kCopy = kData + 4;

  // Loads `body` as the loop (r7 = kFlag on entry, the loop head right after
  // the literal load), followed by a BKPT; sets the flag at `flag_at`
  // (never when 0); runs to `limit`.
  Outcome run_loop(const std::vector<H>& body, bool fast_forward, uint64_t flag_at, uint64_t limit) {
    Program p{LDRlit(7, 0)};  // patched below to reach the literal word
    for (H h : body) p << h;
    p << BKPT();
    if (p.code.size() % 2 != 0) p << H(0xBF00);
    const uint32_t literal = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p.code[0] = LDRlit(7, (literal - (kCode + 4)) / 4);
    p.word(kFlag);
    start(p);
    std::memset(bus.sram() + (kFlag - Bus::kSramBase), 0, 8);
    cpu.set_fast_forward(fast_forward);
    sched.set_now(0);
    if (flag_at != 0) {
      sched.schedule(sched.add([this] { bus.poke(kFlag, Width::k32, 1); }), flag_at);
    }
    Outcome o{};
    o.stop = cpu.run(limit);
    o.cycles = sched.now();
    o.instructions = cpu.instructions();
    o.skipped = cpu.fast_forwarded_passes();
    for (unsigned i = 0; i < 16; ++i) o.r[i] = cpu.reg(i);
    o.xpsr = cpu.xpsr();
    o.flag = bus.peek(kFlag, Width::k32).value;
    o.copy = bus.peek(kCopy, Width::k32).value;
    return o;
  }
};

// Loop bodies (the head at kCode + 2); a backward branch closes each.
const struct Case {
  const char* name;
  std::vector<H> body;
  bool skippable;
} kCases[] = {
    // ldr r0, [r7]; cmp r0, #0; beq head
    {"flag poll", {LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -8)}, true},
    // ldr r0, [r7]; str r0, [r7, #4]; cmp r0, #0; beq head: the store writes what is there
    {"poll with a same-value store", {LDRi(0, 7, 0), STRi(0, 7, 1), CMPi(0, 0), Bc(kEq, -10)}, true},
    // movs r1, #0; ldr r0, [r7]; tst r0, r0; bne out; b head: two branches, a fixed point
    {"poll with an unconditional branch back", {MOVSi(1, 0), LDRi(0, 7, 0), TST(0, 0), Bc(kNe, 0), B(-12)}, true},
    // adds r1, #1; ldr r0, [r7]; cmp r0, #0; beq head: counts its passes
    {"counting poll", {ADDSi8(1, 1), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -10)}, false},
    // adds r1, #1; str r1, [r7, #4]; ldr r0, [r7]; cmp r0, #0; beq head: stores a new value
    {"poll storing a count", {ADDSi8(1, 1), STRi(1, 7, 1), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -12)}, false},
};

TEST_F(FastForward, SkipsOnlyLoopsThatChangeNothingAndEndsTheSame) {
  for (const Case& c : kCases) {
    // The flag comes at a cycle inside a pass; limits end inside a pass.
    for (uint64_t flag_at : {uint64_t{100'003}, uint64_t{0}}) {
      for (uint64_t limit : {uint64_t{77'777}, uint64_t{250'001}, uint64_t{1'000'000}}) {
        Outcome fast = run_loop(c.body, true, flag_at, limit);
        Outcome slow = run_loop(c.body, false, flag_at, limit);
        SCOPED_TRACE(std::string(c.name) + " flag at " + std::to_string(flag_at) + " limit " +
                     std::to_string(limit));
        EXPECT_EQ(fast, slow);
        EXPECT_EQ(slow.skipped, 0u);
        if (c.skippable) {
          EXPECT_GT(fast.skipped, 1000u) << fast;
        } else {
          EXPECT_EQ(fast.skipped, 0u) << fast;
        }
        if (flag_at != 0 && limit > flag_at) {
          EXPECT_EQ(slow.stop, CpuStop::kBkpt) << slow;
        }
      }
    }
  }
}

// A breakpoint or watch turns the fast-forward off for the run that has it.
TEST_F(FastForward, NoSkipWithABreakpointOrWatch) {
  const std::vector<H> poll = kCases[0].body;
  bus.debug_points().add_breakpoint(0x2001F000);  // never reached
  Outcome with_break = run_loop(poll, true, 0, 100'000);
  bus.clear_debug_points();
  EXPECT_EQ(with_break.skipped, 0u);
  bus.add_watch(0x2001F000, 4, WatchKind::kAccess);
  Outcome with_watch = run_loop(poll, true, 0, 100'000);
  bus.remove_watch(0x2001F000, 4, WatchKind::kAccess);
  EXPECT_EQ(with_watch.skipped, 0u);
  EXPECT_EQ(with_break, with_watch);
  EXPECT_GT(run_loop(poll, true, 0, 100'000).skipped, 0u);
}

}  // namespace
}  // namespace labsim::thumb
