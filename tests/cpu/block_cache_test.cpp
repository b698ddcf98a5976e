// The run loop's JIT and block cache against code that changes: programs
// that store into their own instructions (ahead of the pc, right after the
// store, the second halfword of a BL, a literal) run the new code on every
// path (the JIT, the block cache, the checked loop, single steps) with the same registers,
// cycles and instruction count; code changed between runs by a debugger's
// write or behind the bus's back runs as changed.
#include <gtest/gtest.h>

#include <chrono>
#include <random>
#include <thread>
#include <utility>
#include <vector>

#include "sim/cpu/execute.h"
#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

constexpr unsigned kNe = 1;

struct Outcome {
  CpuStop stop;
  uint64_t cycles, instructions;
  uint32_t r[16];
  bool operator==(const Outcome& o) const {
    return stop == o.stop && cycles == o.cycles && instructions == o.instructions && std::equal(r, r + 16, o.r);
  }
};

std::ostream& operator<<(std::ostream& os, const Outcome& o) {
  return os << "stop " << int(o.stop) << " cycles " << o.cycles << " instructions " << o.instructions << " pc "
            << std::hex << o.r[15] << " r0 " << o.r[0] << " r4 " << o.r[4] << std::dec;
}

enum class Path { kBlocks, kChecked, kStep };
const char* path_name(Path p) {
  return p == Path::kBlocks ? "run loop (JIT or block cache)" : p == Path::kChecked ? "checked loop" : "single steps";
}

class BlockCache : public CoreFixture {
 protected:
  Outcome run_by(Path path) {
    CpuStop stop = CpuStop::kNone;
    if (path == Path::kStep) {
      for (int i = 0; i < 100000 && stop == CpuStop::kNone; ++i) stop = cpu.step();
    } else {
      if (path == Path::kChecked) bus.debug_points().add_breakpoint(0x2001F000);  // never reached
      stop = cpu.run(sched.now() + 100000);
      bus.clear_debug_points();
    }
    Outcome o{};
    o.stop = stop;
    o.cycles = sched.now();
    o.instructions = cpu.instructions();
    for (unsigned i = 0; i < 16; ++i) o.r[i] = cpu.reg(i);
    return o;
  }
};

// The run loops that decode (or compile) code once and must drop it when it
// changes: the JIT where the build has one, and the block cache.
class RunLoops : public BlockCache, public ::testing::WithParamInterface<bool> {
 protected:
  RunLoops() { cpu.set_jit(GetParam()); }
};
std::vector<bool> engines() {
  Bus bus;
  Scheduler sched;
  Cpu probe(bus, sched);
  probe.set_jit(true);
  if (probe.jit()) return {true, false};
  return {false};
}
INSTANTIATE_TEST_SUITE_P(Engines, RunLoops, ::testing::ValuesIn(engines()),
                         [](const ::testing::TestParamInfo<bool>& info) { return info.param ? "Jit" : "BlockCache"; });

// ldr rN, [pc, #k]: the word at literal index k of a program whose literals
// start at code word `first_literal` (instruction at halfword `at`).
H ldr_literal(unsigned t, unsigned at, unsigned first_literal, unsigned k) {
  const uint32_t pc_word = (2 * at + 4) / 4;
  return LDRlit(t, first_literal + k - pc_word);
}

TEST_P(RunLoops, ProgramsThatRewriteTheirOwnCodeRunTheNewCode) {
  // Each program ends at a BKPT with its result in r4; its literal words
  // follow the code at code word 16 (halfword 32): k = 0, 1, 2.
  constexpr unsigned kLit = 16;
  const uint32_t lit_addr = kCode + 4 * kLit;
  // r6 = address to rewrite, r7 = halfword to store there.
  struct Case {
    const char* what;
    std::vector<H> code;  // up to 32 halfwords
    std::vector<uint32_t> literals;
    uint32_t r4;
  };
  const std::vector<H> bl_f1 = BL(2 * 10 - (2 * 6 + 4));   // BL at halfword 6 to f1 at 10
  const std::vector<H> bl_f2 = BL(2 * 12 - (2 * 6 + 4));   // ... to f2 at 12
  const std::vector<H> bl_store = BL(2 * 6 - (2 * 20 + 4));  // BL at halfword 20 to halfword 6
  const Case cases[] = {
      {"an instruction ahead of the pc, rewritten after it ran once",
       {ldr_literal(6, 0, kLit, 0), ldr_literal(7, 1, kLit, 1), MOVSi(5, 0), MOVSi(4, 0),
        /* 4: loop */ MOVSi(0, 1), ADDSr(4, 4, 0), STRHi(7, 6, 0), ADDSi8(5, 1), CMPi(5, 2),
        Bc(kNe, 2 * 4 - (2 * 9 + 4)), BKPT()},
       {kCode + 2 * 4, MOVSi(0, 2)},
       1 + 2},
      {"the instruction right after the store, rewritten on each pass",
       {ldr_literal(6, 0, kLit, 0), ldr_literal(7, 1, kLit, 1), MOVSi(5, 0), MOVSi(4, 0),
        /* 4: loop */ STRHi(7, 6, 0), /* 5 */ MOVSi(0, 1), ADDSr(4, 4, 0), ADDSi8(7, 1), ADDSi8(5, 1),
        CMPi(5, 3), Bc(kNe, 2 * 4 - (2 * 10 + 4)), BKPT()},
       {kCode + 2 * 5, MOVSi(0, 2)},
       2 + 3 + 4},
      {"the second halfword of a BL, rewritten to call another function",
       {ldr_literal(6, 0, kLit, 0), ldr_literal(7, 1, kLit, 1), MOVSi(5, 0), MOVSi(4, 0), NOP, NOP,
        /* 6: loop */ bl_f1[0], bl_f1[1], /* 8 */ STRHi(7, 6, 0), B(2 * 14 - (2 * 9 + 4)),
        /* 10: f1 */ ADDSi8(4, 1), BX(LR), /* 12: f2 */ ADDSi8(4, 16), BX(LR),
        /* 14 */ ADDSi8(5, 1), CMPi(5, 2), Bc(kNe, 2 * 6 - (2 * 16 + 4)), BKPT()},
       {kCode + 2 * 7, bl_f2[1]},
       1 + 16},
      {"a literal, rewritten between two loads of it",
       {ldr_literal(6, 0, kLit, 0), MOVSi(4, 0), MOVSi(5, 0),
        /* 3: loop */ ldr_literal(0, 3, kLit, 1), ADDSr(4, 4, 0), MOVSi(0, 40), STRi(0, 6, 0), ADDSi8(5, 1),
        CMPi(5, 2), Bc(kNe, 2 * 3 - (2 * 9 + 4)), BKPT()},
       {lit_addr + 4, 2},
       2 + 40},
      {"a loop whose call stores into a data word in the loop's granule, then into the loop",
       // The data word (halfwords 16 and 17) shares the loop's 32-byte
       // granule, and the storing function (halfword 6) lies in another:
       // storing the data leaves the loop's code as it was, and the store
       // into the loop that follows must still be seen.
       {ldr_literal(6, 0, kLit, 0), ldr_literal(3, 1, kLit, 1), ldr_literal(7, 2, kLit, 2), MOVSi(5, 0),
        MOVSi(4, 0), B(2 * 18 - (2 * 5 + 4)), /* 6: store */ STRHi(7, 6, 0), BX(LR), NOP, NOP, NOP, NOP, NOP,
        NOP, NOP, NOP, /* 16: data */ 0, 0,
        /* 18: loop */ MOVSi(0, 1), ADDSr(4, 4, 0), bl_store[0], bl_store[1], /* 22 */ ADDSi8(5, 1), CMPi(5, 3),
        Bc(kNe, 2 * 26 - (2 * 24 + 4)), /* 25 */ ADDSi3(6, 3, 0), /* 26 */ CMPi(5, 5),
        Bc(kNe, 2 * 18 - (2 * 27 + 4)), BKPT()},
       {kCode + 2 * 16, kCode + 2 * 18, MOVSi(0, 2)},
       // Three passes store the data word, the fourth rewrites movs r0, #1
       // (after it ran), the fifth runs movs r0, #2.
       1 + 1 + 1 + 1 + 2},
  };
  ASSERT_EQ(bl_f1[0], bl_f2[0]);  // the calls differ in their second halfword only
  for (const Case& c : cases) {
    Program p;
    for (H h : c.code) p << h;
    while (p.code.size() < 2 * kLit) p << NOP;
    for (uint32_t w : c.literals) p.word(w);
    Outcome first{};
    for (Path path : {Path::kBlocks, Path::kChecked, Path::kStep}) {
      SCOPED_TRACE(std::string(c.what) + ", " + path_name(path));
      start(p);
      sched.set_now(0);
      const Outcome o = run_by(path);
      ASSERT_EQ(o.stop, CpuStop::kBkpt) << cpu.last_fault() << "\n" << p.listing(kCode);
      EXPECT_EQ(o.r[4], c.r4) << p.listing(kCode);
      if (path == Path::kBlocks) {
        first = o;
      } else {
        EXPECT_EQ(o, first);
      }
    }
  }
}

// Code changed between two runs: by the debugger's write (through the bus),
// and straight into SRAM's bytes (behind it). Both runs on the block cache.
TEST_P(RunLoops, CodeChangedBetweenRunsRunsAsChanged) {
  for (bool behind_the_bus : {false, true}) {
    SCOPED_TRACE(behind_the_bus ? "written into SRAM's bytes" : "written by a debugger");
    start(Program{MOVSi(4, 0), ADDSi8(4, 3), ADDSi8(4, 4), BKPT()});
    ASSERT_EQ(run(), CpuStop::kBkpt);
    EXPECT_EQ(cpu.reg(4), 7u);
    const H changed = SUBSi8(4, 4);
    if (behind_the_bus) {
      std::memcpy(bus.sram() + (kCode + 4 - Bus::kSramBase), &changed, 2);
    } else {
      bus.poke(kCode + 4, Width::k16, changed);
    }
    cpu.reset(kCode | 1u, kStack);
    ASSERT_EQ(run(), CpuStop::kBkpt);
    EXPECT_EQ(cpu.reg(4), uint32_t(3 - 4));
  }
}

// A function copied to another address and called there, then overwritten
// by a different one at the same address and called again (a loader's
// pattern); the copy runs on the block cache from a run that never stops.
TEST_P(RunLoops, CodeCopiedToRamAndReplacedRunsTheReplacement) {
  constexpr uint32_t kTarget = kCode + 0x400;
  // r1 = destination, r2 = source of the first function, r3 = of the second.
  Program p;
  p << LDRlit(1, 5) << LDRlit(2, 5) << LDRlit(3, 6) << MOVSi(4, 0);
  // 4: copy 2 words from r2 to r1, call r1 | 1 (via blx), then from r3.
  p << LDRi(0, 2, 0) << STRi(0, 1, 0) << LDRi(0, 2, 1) << STRi(0, 1, 1);   // 4..7
  p << ADDSi3(0, 1, 1) << BLX(0);                                         // 8, 9
  p << LDRi(0, 3, 0) << STRi(0, 1, 0) << LDRi(0, 3, 1) << STRi(0, 1, 1);   // 10..13
  p << ADDSi3(0, 1, 1) << BLX(0) << BKPT() << NOP;                         // 14..17
  // 18: literals (word 9, 10, 11): destination, source 1, source 2.
  p.word(kTarget).word(kCode + 2 * 24).word(kCode + 2 * 28);
  // 24: function 1: adds r4, #5; bx lr; nop; nop   28: function 2: adds r4, #50; ...
  p << ADDSi8(4, 5) << BX(LR) << NOP << NOP << ADDSi8(4, 50) << BX(LR) << NOP << NOP;
  // Fix the literal loads (pc-relative words from each instruction).
  p.code[0] = LDRlit(1, 9 - 1);
  p.code[1] = LDRlit(2, 10 - 1);
  p.code[2] = LDRlit(3, 11 - 2);
  start(p);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault() << p.listing(kCode);
  EXPECT_EQ(cpu.reg(4), 55u);
}

// Flags set just before a load or store that leaves the compiled code (here
// an unaligned word load, which faults) are the core's when it leaves: the
// HardFault frame holds the xPSR of that moment, whichever instruction set
// them, though the block sets every flag again after the load. Each setter
// runs from operand pairs that give carries, overflows, zero and negative
// results; the reference is the same program run in single steps.
TEST_P(RunLoops, FlagsSetBeforeAnAccessThatLeavesAreInTheFaultFrame) {
  constexpr uint32_t kHandler = kCode + 0x100;
  constexpr unsigned kLit = 16;  // literals at code word 16: the bad address, A, B
  const std::vector<std::pair<const char*, std::vector<Piece>>> setters = {
      {"adds r1, r1, r2", {ADDSr(1, 1, 2)}},
      {"adds r1, r2, r1", {ADDSr(1, 2, 1)}},
      {"adds r3, r1, r2", {ADDSr(3, 1, 2)}},
      {"adds r1, r1, r1", {ADDSr(1, 1, 1)}},
      {"adds r3, r1, r1", {ADDSr(3, 1, 1)}},
      {"subs r1, r1, r2", {SUBSr(1, 1, 2)}},
      {"subs r1, r2, r1", {SUBSr(1, 2, 1)}},
      {"subs r3, r1, r2", {SUBSr(3, 1, 2)}},
      {"adds r1, r1, #7", {ADDSi3(1, 1, 7)}},
      {"adds r3, r1, #7", {ADDSi3(3, 1, 7)}},
      {"subs r1, r1, #7", {SUBSi3(1, 1, 7)}},
      {"subs r3, r1, #1", {SUBSi3(3, 1, 1)}},
      {"adds r1, #200", {ADDSi8(1, 200)}},
      {"subs r1, #200", {SUBSi8(1, 200)}},
      {"cmp r1, #5", {CMPi(1, 5)}},
      {"cmp r1, r2", {CMPr(1, 2)}},
      {"cmn r1, r2", {CMN(1, 2)}},
      {"tst r1, r2", {TST(1, 2)}},
      {"ands r1, r2", {ANDS(1, 2)}},
      {"eors r1, r2", {EORS(1, 2)}},
      {"orrs r1, r2", {ORRS(1, 2)}},
      {"bics r1, r2", {BICS(1, 2)}},
      {"mvns r1, r2", {MVNS(1, 2)}},
      {"muls r1, r2", {MULS(1, 2)}},
      {"movs r1, #0", {MOVSi(1, 0)}},
      {"movs r1, r2", {LSLSi(1, 2, 0)}},
      {"lsls r1, r2, #3", {LSLSi(1, 2, 3)}},
      {"lsrs r1, r2, #1", {LSRSi(1, 2, 1)}},
      {"adcs r1, r2", {ADCS(1, 2)}},
      {"negs r1, r2", {RSBS(1, 2)}},
      // The operands change before the load: the flags cannot be worked out
      // from them afterwards.
      {"adds r3, r1, r2; uxtb r1, r4", {ADDSr(3, 1, 2), UXTB(1, 4)}},
      {"adds r1, r1, r2; uxtb r1, r4", {ADDSr(1, 1, 2), UXTB(1, 4)}},
      // Two setters: C and V from the first, N and Z from the second.
      {"adds r3, r1, r2; ands r4, r2", {ADDSr(3, 1, 2), ANDS(4, 2)}},
      {"subs r1, r1, r2; str r1, [r0]", {SUBSr(1, 1, 2), STRi(1, 0, 0)}},
  };
  const std::pair<uint32_t, uint32_t> operands[] = {
      {0x7FFFFFFFu, 1}, {0xFFFFFFFFu, 1}, {5, 5}, {0x80000000u, 0x80000000u}, {3, 0xFFFFFFF0u}};
  for (const auto& [what, setter] : setters) {
    for (const auto& [a, b] : operands) {
      SCOPED_TRACE(std::string(what) + " from " + std::to_string(a) + ", " + std::to_string(b));
      Program p;
      p << ldr_literal(6, 0, kLit, 0) << ldr_literal(1, 1, kLit, 1) << ldr_literal(2, 2, kLit, 2);
      p << ldr_literal(0, 3, kLit, 3) << MOVSi(4, 0x5A);
      for (const Piece& piece : setter) p << piece.h;
      p << LDRi(5, 6, 0) << CMPr(0, 0) << BKPT();
      while (p.code.size() < 2 * kLit) p << NOP;
      p.word(kData + 1).word(a).word(b).word(kData + 8);
      uint32_t reference = 0;
      for (Path path : {Path::kStep, Path::kBlocks}) {
        SCOPED_TRACE(path_name(path));
        start(p);
        // The handler reads the stacked xPSR into r7.
        load(Program{LDRsp(7, 7), BKPT()}, kHandler);
        vector(3, kHandler);
        const Outcome o = run_by(path);
        ASSERT_EQ(o.stop, CpuStop::kBkpt) << cpu.last_fault() << "\n" << p.listing(kCode);
        ASSERT_EQ(o.r[15], kHandler + 2) << "the load faulted";
        if (path == Path::kStep) {
          reference = o.r[7];
        } else {
          EXPECT_EQ(o.r[7] >> 28, reference >> 28) << std::hex << "stacked xPSR " << o.r[7] << ", single steps "
                                                   << reference << "\n" << p.listing(kCode);
        }
      }
    }
  }
}

// A stop requested from another thread ends a run of a loop that touches
// neither memory nor a device (its backward branch sees it), between two
// instructions: the count is whole passes plus the instructions before.
TEST_P(RunLoops, AStopFromAnotherThreadEndsALoopOfPureInstructions) {
  // movs r1, #0; loop: adds r1, #1; cmp r0, r0; beq loop
  start(Program{MOVSi(1, 0), ADDSi8(1, 1), CMPr(0, 0), Bc(0, 2 * 1 - (2 * 3 + 4)), BKPT()});
  cpu.set_fast_forward(false);  // else the counting loop is skipped to the limit at once
  sched.set_now(0);
  std::thread stopper([this] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cpu.request_stop();
  });
  // A limit some minutes of host time away: the stop comes long before.
  constexpr uint64_t kLimit = 20'000'000'000ull;
  const CpuStop stop = cpu.run(kLimit);
  stopper.join();
  ASSERT_EQ(stop, CpuStop::kStopRequested);
  EXPECT_LT(sched.now(), kLimit);
  const uint64_t passes = cpu.reg(1);
  EXPECT_GT(passes, 0u);
  EXPECT_EQ(cpu.reg(15), kCode + 2);  // at the loop head, after a whole pass
  EXPECT_EQ(cpu.instructions(), 1 + 3 * passes);
  EXPECT_EQ(sched.now(), 1 + 5 * passes);  // adds, cmp: 1 each; beq taken: 3
}

// The flag table that the dead-flag analysis trusts, against what every
// halfword that the block cache runs as pure does, from random registers
// and each flag flipped: a flag it does not list as set never changes; one
// it lists as set (and not read) ends the same whatever it was before; one
// it does not list as read changes nothing else.
TEST_F(BlockCache, FlagTableHoldsForEveryPureHalfword) {
  std::mt19937 rng(77);
  struct Result {
    uint32_t r[16];
    uint32_t flags;
  };
  auto run_one = [&](H hw, const uint32_t* regs, uint32_t flags) {
    start(Program{hw, BKPT()});
    for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, regs[i]);
    cpu.set_xpsr(flags | (1u << 24));
    EXPECT_EQ(cpu.step(), CpuStop::kNone);
    Result out{};
    for (unsigned i = 0; i < 16; ++i) out.r[i] = cpu.reg(i);
    out.flags = cpu.xpsr() & 0xF0000000u;
    return out;
  };
  unsigned pure = 0, faults = 0;
  for (unsigned h = 0; h < 65536 && faults < 5; ++h) {
    exec::FlagUse use;
    if (!exec::block_flag_use(static_cast<uint16_t>(h), kCode, &use)) continue;
    ++pure;
    uint32_t regs[15];
    for (uint32_t& r : regs) r = rng() % 3 == 0 ? rng() % 40 : rng();
    regs[13] = kStack - 0x100;
    const uint32_t base = rng() & 0xF0000000u;
    for (unsigned f = 0; f < 4; ++f) {
      const uint32_t bit = 1u << (28 + f);  // V C Z N for f = 0..3
      const Result a = run_one(static_cast<H>(h), regs, base);
      const Result b = run_one(static_cast<H>(h), regs, base ^ bit);
      const bool sets = (use.writes >> f) & 1u, reads = (use.reads >> f) & 1u;
      bool ok = true;
      if (!sets) ok &= (a.flags & bit) == (base & bit) && (b.flags & bit) == ((base ^ bit) & bit);
      if (sets && !reads) ok &= (a.flags & bit) == (b.flags & bit);
      if (!reads) ok &= std::equal(a.r, a.r + 16, b.r) && ((a.flags ^ b.flags) & ~bit) == 0;
      if (!ok) {
        ++faults;
        ADD_FAILURE() << "halfword " << std::hex << h << " (" << disassemble(kCode, static_cast<H>(h), 0)
                      << "): flag bit " << std::dec << 28 + f << " reads " << reads << " sets " << sets;
      }
    }
  }
  EXPECT_GT(pure, 20000u);
}

// A core passes its cache on to the next core it makes room for: the next
// one runs its own program, also where the first one's was decoded.
TEST(BlockCacheReuse, TheNextCoreRunsItsOwnProgram) {
  constexpr uint32_t kAt = 0x20000200u;
  auto run_program = [](const Program& p) {
    Bus bus;
    Scheduler sched;
    Cpu cpu(bus, sched);
    // Through the bus: nothing tells this core that SRAM changed behind it.
    for (size_t i = 0; i < p.code.size(); ++i) {
      bus.poke(kAt + 2 * static_cast<uint32_t>(i), Width::k16, p.code[i]);
    }
    cpu.reset(kAt | 1u, Bus::kVectorTable);
    EXPECT_EQ(cpu.run(sched.now() + 1000), CpuStop::kBkpt);
    return cpu.reg(4);
  };
  EXPECT_EQ(run_program(Program{MOVSi(4, 1), ADDSi8(4, 2), ADDSi8(4, 3), BKPT()}), 6u);
  for (int i = 0; i < 3; ++i) {
    EXPECT_EQ(run_program(Program{MOVSi(4, 10), SUBSi8(4, 2), SUBSi8(4, 3), BKPT()}), 5u);
  }
}

}  // namespace
}  // namespace labsim::thumb
