// Differential test against an independent reference: the same seeded
// random Thumb sequences run on this core and on Unicorn (QEMU's ARM code,
// Cortex-M0 model); every register, NZCV and the touched memory must match.
#include <gtest/gtest.h>
#include <unicorn/unicorn.h>

#include <cstdio>
#include <random>
#include <utility>

#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

constexpr uint32_t kDataWindow = 0x20010000u;  // r7 points here and is never written
constexpr uint32_t kIndex = 0x40;              // r6: register offset, never written
constexpr uint32_t kSp = 0x2001BC00u;
constexpr unsigned kSequences = 10000;
constexpr unsigned kLength = 24;

// Builds random sequences from the instruction classes the reference
// models exactly: data processing, shifts, multiplies, extends, byte
// reversal, high-register moves, loads and stores in a window, balanced
// push/pop, store/load multiple and forward branches.
class Generator {
 public:
  explicit Generator(uint32_t seed) : rng_(seed) {}

  std::vector<H> sequence() {
    std::vector<H> out;
    while (out.size() < kLength) emit(out);
    return out;
  }

 private:
  unsigned pick(unsigned n) { return std::uniform_int_distribution<unsigned>(0, n - 1)(rng_); }
  unsigned lo() { return pick(8); }        // any low source
  unsigned dst() { return pick(6); }       // r0-r5
  unsigned hi_dst() {                      // r0-r5, r8-r12
    unsigned r = pick(11);
    return r < 6 ? r : r + 2;
  }
  unsigned any_src() { return pick(13); }  // r0-r12

  void emit(std::vector<H>& out) {
    switch (pick(14)) {
      case 0: {
        unsigned k = pick(3);
        H ops[] = {LSLSi(dst(), lo(), pick(32)), LSRSi(dst(), lo(), pick(32)), ASRSi(dst(), lo(), pick(32))};
        out.push_back(ops[k]);
        break;
      }
      case 1: {
        H ops[] = {ADDSr(dst(), lo(), lo()), SUBSr(dst(), lo(), lo()), ADDSi3(dst(), lo(), pick(8)),
                   SUBSi3(dst(), lo(), pick(8))};
        out.push_back(ops[pick(4)]);
        break;
      }
      case 2: {
        H ops[] = {MOVSi(dst(), pick(256)), CMPi(lo(), pick(256)), ADDSi8(dst(), pick(256)), SUBSi8(dst(), pick(256))};
        out.push_back(ops[pick(4)]);
        break;
      }
      case 3:
      case 4: {
        unsigned opc = pick(16);
        bool writes = opc != 8 && opc != 10 && opc != 11;  // TST CMP CMN
        out.push_back(DP(opc, writes ? dst() : lo(), lo()));
        break;
      }
      case 5: {
        H ops[] = {ADDhi(hi_dst(), any_src()), MOVhi(hi_dst(), any_src()), CMPhi(8 + pick(5), any_src())};
        out.push_back(ops[pick(3)]);
        break;
      }
      case 6: {
        H ops[] = {SXTH(dst(), lo()), SXTB(dst(), lo()), UXTH(dst(), lo()), UXTB(dst(), lo()),
                   REV(dst(), lo()), REV16(dst(), lo()), REVSH(dst(), lo())};
        out.push_back(ops[pick(7)]);
        break;
      }
      case 7: {  // stores into the window
        H ops[] = {STRi(lo(), 7, pick(32)), STRHi(lo(), 7, pick(32)), STRBi(lo(), 7, pick(32)),
                   STRr(lo(), 7, 6), STRHr(lo(), 7, 6), STRBr(lo(), 7, 6), STRsp(lo(), pick(256))};
        out.push_back(ops[pick(7)]);
        break;
      }
      case 8: {  // loads from the window
        H ops[] = {LDRi(dst(), 7, pick(32)), LDRHi(dst(), 7, pick(32)), LDRBi(dst(), 7, pick(32)),
                   LDRr(dst(), 7, 6), LDRHr(dst(), 7, 6), LDRBr(dst(), 7, 6), LDRSBr(dst(), 7, 6),
                   LDRSHr(dst(), 7, 6), LDRsp(dst(), pick(256))};
        out.push_back(ops[pick(9)]);
        break;
      }
      case 9: {  // balanced push/pop
        unsigned list = pick(64);  // r0-r5
        if (list == 0) list = 1;
        out.push_back(PUSH(list, pick(2) != 0));
        unsigned list2 = pick(64);
        if (list2 == 0) list2 = 2;
        if (std::popcount(list2) != std::popcount(list) + 0) list2 = list;  // keep SP balanced
        out.push_back(POP(list2));
        if (out.back() != POP(list2)) break;
        // With LR pushed, one more word sits on the stack: take it into r0.
        if ((out[out.size() - 2] & 0x100) != 0) out.push_back(POP(1));
        break;
      }
      case 10: {  // store/load multiple through r5 = r7
        unsigned list = pick(32) | 1;  // r0-r4
        out.push_back(MOVhi(5, 7));
        out.push_back(STM(5, list));
        out.push_back(MOVhi(5, 7));
        out.push_back(LDM(5, pick(64) | 2));
        break;
      }
      case 11:
      case 12: {  // forward conditional branch over 0-3 instructions
        unsigned skip = pick(4);
        out.push_back(Bc(pick(14), int(2 * skip) - 2));
        for (unsigned i = 0; i < skip; ++i) out.push_back(DP(pick(16) == 13 ? 13 : 1, dst(), lo()));
        break;
      }
      default: {  // forward unconditional branch
        unsigned skip = pick(3);
        out.push_back(B(int(2 * skip) - 2));
        for (unsigned i = 0; i < skip; ++i) out.push_back(MOVSi(dst(), pick(256)));
        break;
      }
    }
  }

  std::mt19937 rng_;
};

struct State {
  uint32_t r[16];
  uint32_t nzcv;
};

std::string dump(const State& s) {
  std::string out;
  char buf[64];
  for (unsigned i = 0; i < 13; ++i) {
    std::snprintf(buf, sizeof buf, "r%-2u %08X  ", i, s.r[i]);
    out += buf;
    if (i % 4 == 3) out += "\n";
  }
  std::snprintf(buf, sizeof buf, "sp %08X  lr %08X  nzcv %X\n", s.r[13], s.r[14], s.nzcv >> 28);
  return out + buf;
}

class UnicornDiff : public CoreFixture {
 protected:
  void SetUp() override {
    ASSERT_EQ(uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc_), UC_ERR_OK);
    ASSERT_EQ(uc_ctl_set_cpu_model(uc_, UC_CPU_ARM_CORTEX_M0), UC_ERR_OK);
    ASSERT_EQ(uc_mem_map(uc_, Bus::kSramBase, Bus::kSramSize, UC_PROT_ALL), UC_ERR_OK);
  }
  void TearDown() override {
    if (uc_ != nullptr) uc_close(uc_);
  }
  uc_engine* uc_ = nullptr;

  // The core's ways of executing: the run loop over its block cache (each
  // sequence loaded into SRAM's bytes, so the cache starts afresh; or
  // written in place through the bus over the last one, so that only the
  // bus's reports of stores into code keep the cache right), the checked
  // loop (taken while a breakpoint or watch is set), one step at a time.
  enum class Path { kBlocks, kBlocksInPlace, kChecked, kStep };
  void compare_random_sequences(Path path);
  CpuStop run_by(Path path) {
    switch (path) {
      case Path::kBlocks:
      case Path::kBlocksInPlace: return run(10000);
      case Path::kChecked: {
        bus.debug_points().add_breakpoint(0x2001F000);  // never reached: only selects the checked loop
        CpuStop stop = run(10000);
        bus.clear_debug_points();
        return stop;
      }
      case Path::kStep:
        for (int i = 0; i < 10000; ++i) {
          CpuStop stop = cpu.step();
          if (stop != CpuStop::kNone) return stop;
        }
        return CpuStop::kNone;
    }
    return CpuStop::kNone;
  }
};

TEST_F(UnicornDiff, RandomSequencesMatchTheReference) { compare_random_sequences(Path::kBlocks); }
TEST_F(UnicornDiff, RandomSequencesMatchTheReferenceRewrittenInPlace) {
  compare_random_sequences(Path::kBlocksInPlace);
}
TEST_F(UnicornDiff, RandomSequencesMatchTheReferenceInTheCheckedLoop) { compare_random_sequences(Path::kChecked); }
TEST_F(UnicornDiff, RandomSequencesMatchTheReferenceStepByStep) { compare_random_sequences(Path::kStep); }

void UnicornDiff::compare_random_sequences(Path path) {
  std::mt19937 init(20260101);
  std::vector<uint8_t> window(0x200);
  unsigned mismatches = 0;
  for (unsigned seq = 0; seq < kSequences && mismatches < 3; ++seq) {
    Generator gen(1000 + seq);
    Program p;
    for (H h : gen.sequence()) p << h;
    const uint32_t end = kCode + 2 * static_cast<uint32_t>(p.code.size());

    State in{};
    for (unsigned i = 0; i < 13; ++i) in.r[i] = init();
    if (seq % 4 == 0) {  // small values make carries, zeros and overflows common
      for (unsigned i = 0; i < 13; ++i) in.r[i] = (init() % 5) - 2;
    }
    in.r[6] = kIndex;
    in.r[7] = kDataWindow;
    in.r[13] = kSp;
    in.r[14] = 0x20000F01;
    in.nzcv = init() & 0xF0000000u;
    for (auto& b : window) b = static_cast<uint8_t>(init());

    // This core
    p.code.push_back(BKPT());
    if (path == Path::kBlocksInPlace) {
      // Through the bus only (never SRAM's writable bytes), and only the
      // words that differ: code that stays the same stays decoded.
      for (uint32_t a = 0; a < 0x1000; a += 4) {
        uint32_t w = 0;
        for (unsigned i = 0; i < 2; ++i) {
          const size_t k = a / 2 + i;
          if (k < p.code.size()) w |= uint32_t{p.code[k]} << (16 * i);
        }
        if (bus.peek(Bus::kSramBase + a, Width::k32).value != w) bus.poke(Bus::kSramBase + a, Width::k32, w);
      }
      for (size_t i = 0; i < window.size(); ++i) {
        bus.poke(kDataWindow + static_cast<uint32_t>(i), Width::k8, window[i]);
        bus.poke(kSp + static_cast<uint32_t>(i), Width::k8, window[i]);
      }
      cpu.reset(kCode | 1u, kStack);
    } else {
      std::memset(bus.sram(), 0, 0x1000);
      start(p);
      std::memcpy(bus.sram() + (kDataWindow - Bus::kSramBase), window.data(), window.size());
      std::memcpy(bus.sram() + (kSp - Bus::kSramBase), window.data(), window.size());
    }
    for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, in.r[i]);
    cpu.set_xpsr(in.nzcv | (1u << 24));
    CpuStop stop = run_by(path);
    State ours{};
    for (unsigned i = 0; i < 16; ++i) ours.r[i] = cpu.reg(i);
    ours.nzcv = cpu.xpsr() & 0xF0000000u;

    // The reference
    p.code.pop_back();
    uc_mem_write(uc_, kCode, p.code.data(), p.code.size() * 2);
    uc_ctl_remove_cache(uc_, kCode, kCode + 0x1000);
    uc_mem_write(uc_, kDataWindow, window.data(), window.size());
    uc_mem_write(uc_, kSp, window.data(), window.size());
    static const int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (unsigned i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &in.r[i]);
    uint32_t xpsr = in.nzcv | (1u << 24);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_err err = uc_emu_start(uc_, kCode | 1u, end, 0, 0);
    State ref{};
    for (unsigned i = 0; i < 15; ++i) uc_reg_read(uc_, kRegs[i], &ref.r[i]);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    ref.nzcv = xpsr & 0xF0000000u;

    std::vector<uint8_t> ref_mem(window.size()), ref_stack(window.size());
    uc_mem_read(uc_, kDataWindow, ref_mem.data(), ref_mem.size());
    uc_mem_read(uc_, kSp - 0x40, ref_stack.data(), ref_stack.size());
    const uint8_t* sram = std::as_const(bus).sram();
    bool mem_ok = std::memcmp(ref_mem.data(), sram + (kDataWindow - Bus::kSramBase), ref_mem.size()) == 0 &&
                  std::memcmp(ref_stack.data(), sram + (kSp - 0x40 - Bus::kSramBase), ref_stack.size()) == 0;
    bool regs_ok = std::memcmp(ours.r, ref.r, 15 * sizeof(uint32_t)) == 0 && ours.nzcv == ref.nzcv;
    bool ok = err == UC_ERR_OK && stop == CpuStop::kBkpt && ours.r[15] == end && regs_ok && mem_ok;
    if (!ok) {
      ++mismatches;
      ADD_FAILURE() << "sequence " << seq << " differs (unicorn: " << uc_strerror(err) << ", ours stop "
                    << int(stop) << " at " << std::hex << ours.r[15] << std::dec
                    << (mem_ok ? "" : ", memory differs") << ")\n"
                    << p.listing(kCode) << "initial:\n" << dump(in) << "this core:\n" << dump(ours)
                    << "unicorn:\n" << dump(ref) << cpu.last_fault();
    }
  }
  EXPECT_EQ(mismatches, 0u);
}

// The fast-forward's path: random counting loops (a counter in r1 stepped
// by a constant, compared with a constant or r2 under a random condition,
// saved across an inner loop, with work that each pass repeats) run in the
// run loop (its block cache) with the fast-forward on, which skips most of
// their passes, and end as Unicorn ends them running every pass.
TEST_F(UnicornDiff, CountingLoopsMatchTheReferenceWhenSkipped) {
  std::mt19937 rng(20261220);
  auto pick = [&](unsigned n) { return static_cast<unsigned>(rng() % n); };
  unsigned compared = 0, skipped_loops = 0, mismatches = 0;
  for (unsigned seq = 0; seq < 1500 && mismatches < 3; ++seq) {
    Program p;
    const uint32_t head = kCode;
    if (pick(3) == 0) {  // push {r1}; movs r1, #n; 1: subs r1, #1; bne 1b; pop {r1}
      p << PUSH(1u << 1) << MOVSi(1, 1 + pick(4)) << SUBSi8(1, 1) << Bc(1, -6) << POP(1u << 1);
    }
    if (pick(2) == 0) p << MOVSi(3, pick(256)) << ADDSr(3, 3, 2);  // r3 = k + r2, the same each pass
    if (pick(2) == 0) p << STRi(3, 7, 1) << LDRi(4, 7, 1);         // a store and a load that repeat
    const unsigned step = pick(2) == 0 ? 1 + pick(255) : 1 + pick(3);
    switch (pick(4)) {
      case 0: p << ADDSi8(1, step); break;
      case 1: p << SUBSi8(1, step); break;
      case 2: p << ADDSi3(1, 1, 1 + pick(7)); break;
      default: p << SUBSi3(1, 1, 1 + pick(7)); break;
    }
    if (pick(3) != 0) {
      if (pick(2) == 0) {
        p << CMPi(1, pick(256));
      } else {
        p << CMPr(1, 2);
      }
    }
    const uint32_t at = kCode + 2 * static_cast<uint32_t>(p.code.size());
    p << Bc(pick(14), static_cast<int>(head) - static_cast<int>(at + 4));
    const uint32_t end = kCode + 2 * static_cast<uint32_t>(p.code.size());

    uint32_t r1 = rng(), r2 = rng();
    if (pick(2) == 0) r1 %= 20000;
    if (pick(2) == 0) r2 %= 20000;
    const uint32_t nzcv = rng() & 0xF0000000u;

    // The reference first: loops that do not end within 300,000
    // instructions are not compared.
    uc_mem_write(uc_, kCode, p.code.data(), p.code.size() * 2);
    uc_ctl_remove_cache(uc_, kCode, kCode + 0x1000);
    std::vector<uint8_t> zeros(0x100, 0);
    uc_mem_write(uc_, kDataWindow, zeros.data(), zeros.size());
    uc_mem_write(uc_, kSp - 0x40, zeros.data(), 0x40);
    uint32_t regs[16] = {};
    regs[1] = r1;
    regs[2] = r2;
    regs[7] = kDataWindow;
    regs[13] = kSp;
    static const int kRegs[] = {UC_ARM_REG_R0, UC_ARM_REG_R1, UC_ARM_REG_R2, UC_ARM_REG_R3, UC_ARM_REG_R4,
                                UC_ARM_REG_R5, UC_ARM_REG_R6, UC_ARM_REG_R7, UC_ARM_REG_R8, UC_ARM_REG_R9,
                                UC_ARM_REG_R10, UC_ARM_REG_R11, UC_ARM_REG_R12, UC_ARM_REG_SP, UC_ARM_REG_LR};
    for (unsigned i = 0; i < 15; ++i) uc_reg_write(uc_, kRegs[i], &regs[i]);
    uint32_t xpsr = nzcv | (1u << 24);
    uc_reg_write(uc_, UC_ARM_REG_XPSR, &xpsr);
    uc_err err = uc_emu_start(uc_, kCode | 1u, end, 0, 300'000);
    uint32_t ref_pc = 0;
    uc_reg_read(uc_, UC_ARM_REG_PC, &ref_pc);
    if (err != UC_ERR_OK || ref_pc != end) continue;
    uint32_t ref[15];
    for (unsigned i = 0; i < 15; ++i) uc_reg_read(uc_, kRegs[i], &ref[i]);
    uc_reg_read(uc_, UC_ARM_REG_XPSR, &xpsr);
    std::vector<uint8_t> ref_stack(0x40);
    uc_mem_read(uc_, kSp - 0x40, ref_stack.data(), ref_stack.size());

    std::memset(bus.sram(), 0, 0x1000);
    std::memset(bus.sram() + (kDataWindow - Bus::kSramBase), 0, 0x100);
    std::memset(bus.sram() + (kSp - 0x40 - Bus::kSramBase), 0, 0x40);
    p.code.push_back(BKPT());
    start(p);
    for (unsigned i = 0; i < 15; ++i) cpu.set_reg(i, regs[i]);
    cpu.set_xpsr(nzcv | (1u << 24));
    cpu.set_fast_forward(true);
    const uint64_t skipped_before = cpu.fast_forwarded_passes();
    CpuStop stop = cpu.run(sched.now() + 100'000'000);
    ++compared;
    if (cpu.fast_forwarded_passes() > skipped_before + 10) ++skipped_loops;
    uint32_t ours[15];
    for (unsigned i = 0; i < 15; ++i) ours[i] = cpu.reg(i);
    const bool ok = stop == CpuStop::kBkpt && cpu.reg(15) == end &&
                    std::memcmp(ours, ref, sizeof ours) == 0 &&
                    (cpu.xpsr() & 0xF0000000u) == (xpsr & 0xF0000000u) &&
                    std::memcmp(ref_stack.data(), bus.sram() + (kSp - 0x40 - Bus::kSramBase), 0x40) == 0;
    if (!ok) {
      ++mismatches;
      State a{}, b{};
      std::memcpy(a.r, ours, sizeof ours);
      a.nzcv = cpu.xpsr() & 0xF0000000u;
      std::memcpy(b.r, ref, sizeof ref);
      b.nzcv = xpsr & 0xF0000000u;
      ADD_FAILURE() << "loop " << seq << " differs (ours stop " << int(stop) << " at " << std::hex
                    << cpu.reg(15) << std::dec << ", r1 from " << r1 << ", r2 " << r2 << ")\n"
                    << p.listing(kCode) << "this core:\n" << dump(a) << "unicorn:\n" << dump(b);
    }
  }
  EXPECT_EQ(mismatches, 0u);
  // Enough loops ended within the bound, and many ran long enough to be
  // skipped (the rest end after a few passes).
  EXPECT_GT(compared, 300u);
  EXPECT_GT(skipped_loops, 60u) << compared << " loops compared";
}

}  // namespace
}  // namespace labsim::thumb
