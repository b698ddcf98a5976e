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
  Outcome run_loop(const std::vector<H>& body, bool fast_forward, uint64_t flag_at, uint64_t limit,
                   uint32_t copy = 0) {
    Program p{LDRlit(7, 0)};  // patched below to reach the literal word
    for (H h : body) p << h;
    p << BKPT();
    if (p.code.size() % 2 != 0) p << H(0xBF00);
    const uint32_t literal = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p.code[0] = LDRlit(7, (literal - (kCode + 4)) / 4);
    p.word(kFlag);
    start(p);
    std::memset(bus.sram() + (kFlag - Bus::kSramBase), 0, 8);
    set_word(kCopy, copy);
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
    // adds r1, #1; ldr r0, [r7]; cmp r0, #0; beq head: counts its passes (a
    // counter that nothing reads: each skipped pass adds 1 to it)
    {"counting poll", {ADDSi8(1, 1), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -10)}, true},
    // adds r1, #1; str r1, [r7, #4]; ldr r0, [r7]; cmp r0, #0; beq head: stores
    // the count, a copy of the counter that nothing reads
    {"poll storing a count", {ADDSi8(1, 1), STRi(1, 7, 1), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -12)}, true},
    // adds r1, #1; adds r2, r2, r1; ldr r0, [r7]; cmp r0, #0; beq head: sums the count
    {"poll summing a count", {ADDSi8(1, 1), ADDSr(2, 2, 1), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -12)}, false},
    // adds r1, #1; strb r1, [r7, #4]; ...: the count's low byte, stored
    {"poll storing a count's byte", {ADDSi8(1, 1), STRBi(1, 7, 4), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -12)}, false},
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

// Counting loops: a pass changes one counter (and its saved copies) by a
// constant and the flags of its compare; the skip ends at the pass whose
// closing branch falls through, at the limit inside the loop, or not at all
// where the counter goes anywhere but its compare.
class CountingLoops : public CoreFixture {
 protected:
  struct Result {
    CpuStop stop;
    uint64_t cycles, instructions, skipped;
    uint32_t r[16];
    uint32_t xpsr;
    uint32_t stack[4];  // the words below kStack (saved counters)
    uint32_t data;
    bool operator==(const Result& o) const {
      return stop == o.stop && cycles == o.cycles && instructions == o.instructions &&
             std::equal(r, r + 16, o.r) && xpsr == o.xpsr && std::equal(stack, stack + 4, o.stack) &&
             data == o.data;
    }
  };

  // r1 = n, r2 = m, r7 = kData; then the loop `body` closed by B<cond> to
  // its head; BKPT after it. The word at kStack - 4 (sp after one push)
  // starts at n as well.
  Result run_counting(const std::vector<H>& body, unsigned cond, uint32_t n, uint32_t m, bool fast,
                      uint64_t limit) {
    Program p{LDRlit(1, 0), LDRlit(2, 0), LDRlit(7, 0), SUBsp(1)};
    const uint32_t head = kCode + 2 * static_cast<uint32_t>(p.code.size());
    for (H h : body) p << h;
    const uint32_t at = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p << Bc(cond, static_cast<int>(head) - static_cast<int>(at + 4));
    p << BKPT();
    if (p.code.size() % 2 != 0) p << H(0xBF00);
    const uint32_t literal = kCode + 2 * static_cast<uint32_t>(p.code.size());
    for (unsigned i = 0; i < 3; ++i) {
      const uint32_t pc = kCode + 2 * i;
      p.code[i] = LDRlit(i == 2 ? 7 : i + 1, (literal + 4 * i - ((pc + 4) & ~3u)) / 4);
    }
    p.word(n);
    p.word(m);
    p.word(kData);
    start(p);
    std::memset(bus.sram() + (kData - Bus::kSramBase), 0, 16);
    std::memset(bus.sram() + (kStack - 16 - Bus::kSramBase), 0, 16);
    set_word(kStack - 4, n);
    cpu.set_fast_forward(fast);
    sched.set_now(0);
    Result o{};
    o.stop = cpu.run(limit);
    o.cycles = sched.now();
    o.instructions = cpu.instructions();
    o.skipped = cpu.fast_forwarded_passes();
    for (unsigned i = 0; i < 16; ++i) o.r[i] = cpu.reg(i);
    o.xpsr = cpu.xpsr();
    for (unsigned i = 0; i < 4; ++i) o.stack[i] = word_at(kStack - 16 + 4 * i);
    o.data = word_at(kData);
    return o;
  }
};

TEST_F(CountingLoops, SkipToTheExitOrTheLimitAndEndTheSame) {
  constexpr unsigned kCc = 3, kMi = 4, kGe = 10;
  const struct {
    const char* name;
    std::vector<H> body;
    unsigned cond;
    uint32_t n, m;
    bool skippable;
  } cases[] = {
      // subs r1, #1; bne head
      {"count down", {SUBSi8(1, 1)}, kNe, 5000, 0, true},
      // push {r1}; movs r1, #3; 1: subs r1, #1; bne 1b; pop {r1}; subs r1, #1; cmp r1, #0; bne head:
      // the counter saved across an inner loop that uses its register
      {"count down around an inner loop",
       {PUSH(1u << 1), MOVSi(1, 3), SUBSi8(1, 1), Bc(kNe, -6), POP(1u << 1), SUBSi8(1, 1), CMPi(1, 0)},
       kNe, 3000, 0, true},
      // adds r1, #1; cmp r1, r2; bcc head: counts up to a register
      {"count up to a register", {ADDSi8(1, 1), CMPr(1, 2)}, kCc, 0, 7000, true},
      // subs r1, #1; bge head: down to -1
      {"signed count down", {SUBSi8(1, 1)}, kGe, 4000, 0, true},
      // subs r1, #2; bne head from an odd count: never 0, until the limit
      {"even step past zero", {SUBSi8(1, 2)}, kNe, 4001, 0, true},
      // ldr r3, [sp]; subs r3, #1; str r3, [sp]; cmp r3, #0; bne head: the
      // counter lives in memory (its register enters the loop holding 0)
      {"count in memory", {LDRsp(3, 0), SUBSi8(3, 1), STRsp(3, 0), CMPi(3, 0)}, kNe, 3000, 0, true},
      // adds r1, #4; ldr r3, [r7, r1]; cmp r1, r2; bcc head: the counter is an address
      {"counter as an address", {ADDSi8(1, 4), LDRr(3, 7, 1), CMPr(1, 2)}, kCc, 0, 40000, false},
      // subs r1, #1; bmi .; cmp r1, #0; bne head: its flags tested inside the pass
      {"counter's flags tested inside", {SUBSi8(1, 1), Bc(kMi, -4), CMPi(1, 0)}, kNe, 3000, 0, false},
      // subs r1, #1; strb r1, [r7]; cmp r1, #0; bne head: its byte stored
      {"counter's byte stored", {SUBSi8(1, 1), STRBi(1, 7, 0), CMPi(1, 0)}, kNe, 3000, 0, false},
      // movs r3, #1; ands r3, r1; subs r1, #1; cmp r1, #0; bne head: computed with
      {"counter in a computation", {MOVSi(3, 1), ANDS(3, 1), SUBSi8(1, 1), CMPi(1, 0)}, kNe, 3000, 0, false},
  };
  for (const auto& c : cases) {
    // Limits inside the loop (on no pass boundary) and past its end.
    for (uint64_t limit : {uint64_t{10'007}, uint64_t{33'333}, uint64_t{1'000'000}}) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      Result fast = run_counting(c.body, c.cond, c.n, c.m, true, limit);
      Result slow = run_counting(c.body, c.cond, c.n, c.m, false, limit);
      EXPECT_TRUE(fast == slow) << "cycles " << fast.cycles << " / " << slow.cycles << ", instructions "
                                << fast.instructions << " / " << slow.instructions << ", r1 " << fast.r[1]
                                << " / " << slow.r[1] << ", xpsr " << std::hex << fast.xpsr << " / "
                                << slow.xpsr << std::dec << ", stop " << int(fast.stop) << " / " << int(slow.stop);
      EXPECT_EQ(slow.skipped, 0u);
      if (c.skippable) {
        EXPECT_GT(fast.skipped, 100u);
      } else {
        EXPECT_EQ(fast.skipped, 0u);
      }
    }
  }
  // Consecutive limits: some end the run right at a loop head after a skip,
  // where the report shows the flags the skipped passes' compare left.
  for (const auto& c : cases) {
    if (!c.skippable) continue;
    for (uint64_t limit = 20'000; limit < 20'040; ++limit) {
      SCOPED_TRACE(std::string(c.name) + " limit " + std::to_string(limit));
      Result fast = run_counting(c.body, c.cond, c.n, c.m, true, limit);
      Result slow = run_counting(c.body, c.cond, c.n, c.m, false, limit);
      EXPECT_TRUE(fast == slow) << "pc " << std::hex << fast.r[15] << " / " << slow.r[15] << ", xpsr "
                                << fast.xpsr << " / " << slow.xpsr;
    }
  }
  // The loops that end do so at the BKPT, with the counter at its exit value.
  Result down = run_counting(cases[0].body, kNe, 5000, 0, true, 1'000'000);
  EXPECT_EQ(down.stop, CpuStop::kBkpt);
  EXPECT_EQ(down.r[1], 0u);
  Result up = run_counting(cases[2].body, kCc, 0, 7000, true, 1'000'000);
  EXPECT_EQ(up.stop, CpuStop::kBkpt);
  EXPECT_EQ(up.r[1], 7000u);
  Result signed_down = run_counting(cases[3].body, kGe, 4000, 0, true, 1'000'000);
  EXPECT_EQ(signed_down.r[1], 0xFFFFFFFFu);
}

// A wait loop entered again and again in the same state (a flag polled,
// cleared, polled again) is proven once and remembered: later arrivals
// take the remembered pass without a probe, and the run ends as without the
// fast-forward, also where the flag came before an arrival (the pass's
// input changed) and after a store changed the loop's code.
// A loop whose first passes change something (a word doubled until it is
// 0) and which then only waits: its probes fail at first and are made more
// and more rarely, yet one comes after the change has stopped and the rest
// of the wait is skipped, on the JIT (whose branch is then not even
// counted) and on the block cache alike.
TEST_F(FastForward, ALoopThatTurnsIntoAWaitIsSkippedOnceItWaits) {
  // ldr r1, [r7, #4]; lsls r1, r1, #1; str r1, [r7, #4]; ldr r0, [r7]; cmp r0, #0; beq head
  const std::vector<H> body = {LDRi(1, 7, 1), LSLSi(1, 1, 1), STRi(1, 7, 1), LDRi(0, 7, 0), CMPi(0, 0),
                               Bc(kEq, 2 * 1 - (2 * 6 + 4))};
  constexpr uint64_t kFlagAt = 2'000'000;  // some 180,000 passes of 11 cycles
  for (bool jit : {true, false}) {
    SCOPED_TRACE(jit ? "JIT where built" : "block cache");
    cpu.set_jit(jit);
    const Outcome slow = run_loop(body, false, kFlagAt, 3'000'000, 1);
    const Outcome fast = run_loop(body, true, kFlagAt, 3'000'000, 1);
    EXPECT_EQ(fast, slow);
    EXPECT_EQ(slow.stop, CpuStop::kBkpt) << slow;
    EXPECT_EQ(slow.copy, 0u);
    EXPECT_GT(fast.skipped, 150'000u) << fast;
  }
}

TEST_F(FastForward, RemembersAProvenWaitLoopAndChecksWhatItReads) {
  const std::vector<H> body = {
      MOVSi(1, 5),     // head: movs r1, #5
      STRi(1, 7, 1),   //       str r1, [r7, #4]   a store of what is there (but see poke_at)
      LDRi(0, 7, 0),   //       ldr r0, [r7]
      CMPi(0, 0),      //       cmp r0, #0
      Bc(kEq, -12),    //       beq head
      MOVSi(0, 0),     //       movs r0, #0
      STRi(0, 7, 0),   //       str r0, [r7]       the flag cleared
      LDRi(2, 7, 2),   //       ldr r2, [r7, #8]
      ADDSi8(2, 1),    //       adds r2, #1
      STRi(2, 7, 2),   //       str r2, [r7, #8]   one more flag seen
      MOVSi(2, 0),     //       movs r2, #0
      B(-26),          //       b head
  };
  struct Run {
    Outcome o;
    uint32_t seen;
    uint64_t probes;
  };
  auto run = [&](bool fast_forward, bool rewrite, uint64_t poke_at, uint64_t limit) {
    Program p{LDRlit(7, 0)};
    for (H h : body) p << h;
    p << BKPT();
    if (p.code.size() % 2 != 0) p << H(0xBF00);
    const uint32_t literal = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p.code[0] = LDRlit(7, (literal - (kCode + 4)) / 4);
    p.word(kFlag);
    start(p);
    std::memset(bus.sram() + (kFlag - Bus::kSramBase), 0, 12);
    set_word(kCopy, 5);
    cpu.set_fast_forward(fast_forward);
    sched.set_now(0);
    // The flag every 10,007 cycles; at `poke_at` the word the wait stores
    // to changes (the next pass stores 5 again); at 55,555 the compare
    // becomes cmp r0, #1 (the loop then waits for nothing).
    Scheduler::EventId tick = 0;
    tick = sched.add([&] {
      bus.poke(kFlag, Width::k32, 1);
      sched.schedule(tick, sched.now() + 10'007);
    });
    sched.schedule(tick, 10'007);
    sched.schedule(sched.add([&] { bus.poke(kCopy, Width::k32, 7); }), poke_at);
    if (rewrite) sched.schedule(sched.add([&] { bus.poke(kCode + 8, Width::k16, CMPi(0, 1)); }), 55'555);
    Run r{};
    r.o.stop = cpu.run(limit);
    r.o.cycles = sched.now();
    r.o.instructions = cpu.instructions();
    r.o.skipped = cpu.fast_forwarded_passes();
    for (unsigned i = 0; i < 16; ++i) r.o.r[i] = cpu.reg(i);
    r.o.xpsr = cpu.xpsr();
    r.o.flag = word_at(kFlag);
    r.o.copy = word_at(kCopy);
    r.seen = word_at(kFlag + 8);
    r.probes = cpu.fast_forward_probes();
    return r;
  };
  // The poke at each cycle of a 9-cycle pass: one comes between the pass's
  // store and its closing branch, where the next pass must store again
  // (seen by a run that ends before the next flag).
  for (uint64_t poke_at = 25'003; poke_at < 25'012; ++poke_at) {
    SCOPED_TRACE("poke at " + std::to_string(poke_at));
    const Run fast = run(true, false, poke_at, 28'001), slow = run(false, false, poke_at, 28'001);
    EXPECT_EQ(fast.o, slow.o);
    EXPECT_EQ(slow.o.copy, 5u);
  }
  for (bool rewrite : {false, true}) {
    SCOPED_TRACE(rewrite ? "code rewritten" : "flag polled");
    const uint64_t limit = rewrite ? 80'001 : 500'001;
    const Run fast = run(true, rewrite, 25'003, limit), slow = run(false, rewrite, 25'003, limit);
    EXPECT_EQ(fast.o, slow.o);
    EXPECT_EQ(fast.seen, slow.seen);
    EXPECT_EQ(slow.probes, 0u);
    if (!rewrite) {
      EXPECT_EQ(slow.seen, 49u);
      EXPECT_GT(fast.o.skipped, 10'000u) << fast.o;
      // 49 arrivals at the wait: a few probes, the rest remembered.
      EXPECT_LT(fast.probes, 10u) << fast.probes;
    }
  }
}

// A device of two registers A (offset 0) and B (offset 4) whose whole
// effect is its state: its reads stay as they are, any write counts as a
// change (so a pass that writes it compares the device states).
class TwoRegisters final : public Device, public LoopProbe {
 public:
  uint32_t reg[2] = {0, 0};
  BusResult read(uint32_t offset, Width) override { return BusResult{reg[(offset / 4) & 1]}; }
  BusResult write(uint32_t offset, Width, uint32_t value) override {
    reg[(offset / 4) & 1] = value;
    return BusResult{};
  }
  BusResult peek(uint32_t offset, Width w) override { return read(offset, w); }
  LoopProbe* loop_probe() override { return this; }
  uint64_t read_stable_until(uint32_t, Width) override { return Scheduler::kNever; }
  bool save_state(std::vector<uint32_t>& out, uint64_t) const override {
    out.insert(out.end(), {reg[0], reg[1]});
    return true;
  }
  bool state_is_whole() const override { return true; }
};

class LoggedAccesses final : public AccessSink {
 public:
  void on_access(const Access& a) override { seen.push_back({a.cycle, a.address, a.value, a.write}); }
  struct Seen {
    uint64_t cycle;
    uint32_t address, value;
    bool write;
    bool operator==(const Seen&) const = default;
  };
  std::vector<Seen> seen;
};

// A wait loop that copies B into A (A holds B already: the device comes
// back) is remembered with the device's state; entered again after B
// changed, its registers are as before but its pass writes another value,
// so the remembered pass must not be taken (the access log tells).
TEST_F(FastForward, ARememberedPassIsTakenOnlyWithTheDevicesStatesItHadThen) {
  constexpr uint32_t kDevice = 0x40000000u;
  TwoRegisters device;
  bus.map(kDevice, 0x100, device, "two registers");
  auto run = [&](bool fast_forward) {
    Program p{LDRlit(7, 0), LDRlit(1, 0),
              // outer: B and A from the word at kFlag + 8
              LDRi(3, 7, 2), STRi(3, 1, 1), STRi(3, 1, 0), MOVSi(3, 0),
              // wait: ldr r2, B; str r2, A; movs r2, #0; ldr r0, flag; cmp r0, #0; beq wait
              LDRi(2, 1, 1), STRi(2, 1, 0), MOVSi(2, 0), LDRi(0, 7, 0), CMPi(0, 0), Bc(kEq, -14),
              // the flag cleared, b outer
              MOVSi(0, 0), STRi(0, 7, 0), B(-28), BKPT()};
    const uint32_t literal = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p.code[0] = LDRlit(7, (literal - (kCode + 4)) / 4);
    p.code[1] = LDRlit(1, (literal + 4 - (kCode + 4)) / 4);
    p.word(kFlag).word(kDevice);
    start(p);
    device.reg[0] = device.reg[1] = 0;
    std::memset(bus.sram() + (kFlag - Bus::kSramBase), 0, 12);
    set_word(kFlag + 8, 41);
    cpu.set_fast_forward(fast_forward);
    sched.set_now(0);
    LoggedAccesses log;
    bus.set_access_sink(&log);
    // The flag every 5,003 cycles; B's next value 77 from 20,000 on.
    Scheduler::EventId tick = 0;
    tick = sched.add([&] {
      bus.poke(kFlag, Width::k32, 1);
      sched.schedule(tick, sched.now() + 5'003);
    });
    sched.schedule(tick, 5'003);
    sched.schedule(sched.add([&] { bus.poke(kFlag + 8, Width::k32, 77); }), 20'000);
    Outcome o{};
    o.stop = cpu.run(40'001);
    o.cycles = sched.now();
    o.instructions = cpu.instructions();
    o.skipped = cpu.fast_forwarded_passes();
    for (unsigned i = 0; i < 16; ++i) o.r[i] = cpu.reg(i);
    o.xpsr = cpu.xpsr();
    bus.set_access_sink(nullptr);
    return std::make_pair(o, log.seen);
  };
  const auto fast = run(true), slow = run(false);
  EXPECT_EQ(fast.first, slow.first);
  EXPECT_GT(fast.first.skipped, 1'000u) << fast.first;
  ASSERT_EQ(fast.second.size(), slow.second.size());
  for (size_t i = 0; i < slow.second.size(); ++i) {
    ASSERT_EQ(fast.second[i], slow.second[i]) << "access " << i << " at cycle " << slow.second[i].cycle;
  }
  EXPECT_EQ(device.reg[0], 77u);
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
