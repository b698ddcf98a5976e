// Exception model tests with small hand-assembled programs: SVC, interrupts
// pended through the NVIC, nested priorities, PRIMASK, the stack frame and
// its alignment bit, EXC_RETURN, HardFault causes, lockup, traps, level
// lines, sleeping and parking.
#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <thread>

#include "sim/cpu/scs.h"
#include "tests/cpu/thumb_asm.h"

namespace labsim::thumb {
namespace {

constexpr uint32_t kIser0 = 0xE000E100u, kIspr0 = 0xE000E200u, kIpr0 = 0xE000E400u;
constexpr uint32_t kHandler = 0x20000200u, kHandler2 = 0x20000300u;

// A device whose word at offset 0 lowers an interrupt line when written.
class LineDevice : public Device {
 public:
  explicit LineDevice(Cpu& cpu, unsigned irq) : cpu_(cpu), irq_(irq) {}
  BusResult read(uint32_t, Width) override { return BusResult{writes}; }
  BusResult write(uint32_t, Width, uint32_t) override {
    ++writes;
    cpu_.set_irq_line(irq_, false);
    return BusResult{};
  }
  BusResult peek(uint32_t, Width) override { return BusResult{writes}; }
  uint32_t writes = 0;

 private:
  Cpu& cpu_;
  unsigned irq_;
};

class Exceptions : public CoreFixture {
 protected:
  std::unique_ptr<SystemControlSpace> scs = map_scs(bus, cpu);
  // A handler that marks r5 = r5 + 1 and returns with BX LR.
  void counting_handler(unsigned exception, uint32_t at = kHandler) {
    load(Program{ADDSi8(5, 1), BX(LR)}, at);
    vector(exception, at);
  }
};

TEST_F(Exceptions, SvcFromThreadIntoHandlerAndBack) {
  start(Program{MOVSi(0, 1), SVC(5), MOVSi(2, 3), BKPT()});
  load(Program{MOVSi(7, 7), MOVhi(4, LR), MRS(6, kSysIpsr), BX(LR)}, kHandler);
  vector(11, kHandler);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(7), 7u);
  EXPECT_EQ(cpu.reg(1), 0u);  // r0-r3 come back from the frame
  EXPECT_EQ(cpu.reg(2), 3u);
  EXPECT_EQ(cpu.reg(4), 0xFFFFFFF9u);  // EXC_RETURN: thread mode, main stack
  EXPECT_EQ(cpu.reg(6), 11u);          // IPSR inside the handler
  EXPECT_EQ(cpu.reg(SP), kStack);
  EXPECT_EQ(cpu.mode(), Mode::kThread);
  EXPECT_EQ(cpu.reg(PC), kCode + 6);
}

class Service : public SvcHandler {
 public:
  bool service(uint8_t number, Cpu& cpu) override {
    calls.push_back(number);
    if (number != 0xF2) return false;
    cpu.set_reg(0, cpu.reg(0) + cpu.reg(1));
    return true;
  }
  std::vector<uint8_t> calls;
};

TEST_F(Exceptions, SvcServiceInPlaceOrSvcall) {
  Service service;
  cpu.set_svc_handler(&service);
  start(Program{MOVSi(0, 2), MOVSi(1, 3), SVC(0xF2), SVC(0x10), BKPT()});
  counting_handler(11);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(0), 5u);  // serviced in place, LR and SP untouched
  EXPECT_EQ(cpu.reg(5), 1u);  // the unserviced number took SVCall once
  EXPECT_EQ(service.calls, (std::vector<uint8_t>{0xF2, 0x10}));
  EXPECT_EQ(cpu.reg(LR), 0xFFFFFFFFu);
}

TEST_F(Exceptions, InterruptPendedThroughIspr) {
  // r0 = ISER0, r1 = ISPR0, r2 = bit 9
  start(Program{STRi(2, 0, 0), STRi(2, 1, 0), MOVSi(3, 1), BKPT()});
  cpu.set_reg(0, kIser0);
  cpu.set_reg(1, kIspr0);
  cpu.set_reg(2, 1u << 9);
  counting_handler(16 + 9);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(5), 1u);
  EXPECT_EQ(cpu.reg(3), 1u);
  EXPECT_FALSE(cpu.exception_pending(16 + 9));
  EXPECT_EQ(word_at(kIser0), 1u << 9);
}

TEST_F(Exceptions, NestedPriorities) {
  struct Case {
    uint8_t prio_irq0, prio_irq1;
    uint32_t order;  // handler marks in r4, oldest in the high nibble
  } cases[] = {
      {0x80, 0x40, 0x132},  // IRQ 1 preempts IRQ 0 as soon as it is pended
      {0x40, 0x80, 0x123},  // IRQ 1 waits for IRQ 0 to return
      {0x40, 0x40, 0x123},  // equal priority never preempts
  };
  for (const Case& c : cases) {
    // Thread: enable both, pend IRQ 0.
    start(Program{STRi(7, 0, 0), MOVSi(7, 1), STRi(7, 1, 0), BKPT()});
    // IRQ 0: mark 1, pend IRQ 1, mark 2.
    load(Program{LSLSi(4, 4, 4), ADDSi8(4, 1), MOVSi(7, 2), STRi(7, 1, 0), LSLSi(4, 4, 4), ADDSi8(4, 2), BX(LR)},
         kHandler);
    load(Program{LSLSi(4, 4, 4), ADDSi8(4, 3), BX(LR)}, kHandler2);
    vector(16, kHandler);
    vector(17, kHandler2);
    bus.write(kIpr0, Width::k8, c.prio_irq0);
    bus.write(kIpr0 + 1, Width::k8, c.prio_irq1);
    cpu.set_reg(0, kIser0);
    cpu.set_reg(1, kIspr0);
    cpu.set_reg(7, 3);
    ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
    EXPECT_EQ(cpu.reg(4), c.order) << int(c.prio_irq0) << " " << int(c.prio_irq1);
    EXPECT_EQ(cpu.reg(SP), kStack);
  }
  // Priorities keep their upper 4 bits only.
  bus.write(kIpr0 + 2, Width::k8, 0xFF);
  EXPECT_EQ(bus.read(kIpr0 + 2, Width::k8).value, 0xF0u);
}

TEST_F(Exceptions, PrimaskHoldsInterruptsBack) {
  start(Program{CPSID, STRi(2, 0, 0), STRi(2, 1, 0), NOP, BKPT(1), CPSIE, NOP, BKPT(2)});
  cpu.set_reg(0, kIser0);
  cpu.set_reg(1, kIspr0);
  cpu.set_reg(2, 1);
  counting_handler(16);
  ASSERT_EQ(run(), CpuStop::kBkpt);
  EXPECT_EQ(cpu.reg(5), 0u);
  EXPECT_TRUE(cpu.exception_pending(16));
  cpu.set_reg(PC, cpu.reg(PC) + 2);
  ASSERT_EQ(run(), CpuStop::kBkpt);
  EXPECT_EQ(cpu.reg(5), 1u);
  EXPECT_EQ(cpu.reg(PC), kCode + 14);
}

TEST_F(Exceptions, FrameLayoutAndAlignmentBit) {
  struct Case {
    uint32_t sp;
    uint32_t handler_sp;
    bool align_bit;
  } cases[] = {{0x2001C000, 0x2001BFE0, false}, {0x2001BFFC, 0x2001BFD8, true}};
  for (const Case& c : cases) {
    // The handler copies its sp to r4 and the stacked xPSR and return address to r6, r7.
    start(Program{SVC(1), BKPT()});
    load(Program{MOVhi(4, SP), LDRsp(6, 7), LDRsp(7, 6), BX(LR)}, kHandler);
    vector(11, kHandler);
    cpu.set_reg(SP, c.sp);
    for (unsigned r = 0; r < 4; ++r) cpu.set_reg(r, 0x100 + r);
    cpu.set_reg(12, 0x112);
    cpu.set_reg(LR, 0x20000AB1);
    cpu.set_xpsr((1u << 24) | (1u << 31));
    ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
    EXPECT_EQ(cpu.reg(4), c.handler_sp);
    EXPECT_EQ((cpu.reg(6) >> 9) & 1u, c.align_bit ? 1u : 0u);
    EXPECT_EQ(cpu.reg(6) & 0xF1000000u, 0x81000000u);  // N and T as stacked
    EXPECT_EQ(cpu.reg(7), kCode + 2);
    for (unsigned r = 0; r < 4; ++r) EXPECT_EQ(word_at(c.handler_sp + 4 * r), 0x100 + r);
    EXPECT_EQ(word_at(c.handler_sp + 16), 0x112u);
    EXPECT_EQ(word_at(c.handler_sp + 20), 0x20000AB1u);
    EXPECT_EQ(cpu.reg(SP), c.sp);  // the padding word is undone on return
  }
}

TEST_F(Exceptions, ExcReturnValues) {
  // Thread on the process stack: SVC -> 0xFFFFFFFD; the handler pends
  // IRQ 0 of higher priority -> nested with 0xFFFFFFF1. Returns by POP {pc}.
  start(Program{MSR(kSysPsp, 0), MSR(kSysControl, 1), SVC(0), MOVhi(2, SP), BKPT()});
  load(Program{PUSH(0, true), MOVhi(4, LR), STRi(7, 6, 0), POP(0, true)}, kHandler);
  load(Program{MOVhi(5, LR), BX(LR)}, kHandler2);
  vector(11, kHandler);
  vector(16, kHandler2);
  cpu.set_reg(0, 0x20018000);
  cpu.set_reg(1, 2);
  cpu.set_reg(6, kIspr0);
  cpu.set_reg(7, 1);
  bus.write(kIser0, Width::k32, 1);
  bus.write(0xE000ED1C, Width::k32, 0x80000000u);  // SVCall priority 0x80, IRQ 0 stays 0
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(4), 0xFFFFFFFDu);
  EXPECT_EQ(cpu.reg(5), 0xFFFFFFF1u);
  EXPECT_EQ(cpu.reg(2), 0x20018000u);  // back on the process stack
  EXPECT_EQ(cpu.msp(), kStack);
}

TEST_F(Exceptions, IpsrHoldsExceptionNumbersAbove63) {
  // IRQ 54 is exception 70 (timer 6's slot): its number must survive in
  // IPSR, in the stacked xPSR of a preempting IRQ 0 and after that return.
  constexpr uint32_t kIser1 = kIser0 + 4, kIspr1 = kIspr0 + 4;
  start(Program{STRi(2, 0, 0), STRi(2, 1, 0), BKPT()});
  load(Program{MRS(6, kSysIpsr), STRi(7, 3, 0), MRS(4, kSysIpsr), BX(LR)}, kHandler);
  load(Program{LDRsp(5, 7), BX(LR)}, kHandler2);
  vector(16 + 54, kHandler);
  vector(16, kHandler2);
  bus.write(kIser0, Width::k32, 1);
  bus.write(kIpr0 + 54, Width::k8, 0x80);  // IRQ 0 keeps priority 0 and preempts
  cpu.set_reg(0, kIser1);
  cpu.set_reg(1, kIspr1);
  cpu.set_reg(2, 1u << (54 - 32));
  cpu.set_reg(3, kIspr0);
  cpu.set_reg(7, 1);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(6), 70u);
  EXPECT_EQ(cpu.reg(5) & 0x1FFu, 70u);  // IPSR in the frame IRQ 0 stacked
  EXPECT_EQ(cpu.reg(4), 70u);           // and back after IRQ 0 returned
  EXPECT_EQ(cpu.mode(), Mode::kThread);
  EXPECT_EQ(cpu.reg(SP), kStack);
}

TEST_F(Exceptions, InvalidExcReturnFaults) {
  start(Program{SVC(0), BKPT()});
  load(Program{BX(0)}, kHandler);
  load(Program{BKPT(0x33)}, kHandler2);
  vector(11, kHandler);
  vector(3, kHandler2);
  cpu.set_reg(0, 0xFFFFFFF5);
  ASSERT_EQ(run(), CpuStop::kBkpt);
  EXPECT_EQ(cpu.reg(PC), kHandler2);
  EXPECT_EQ(cpu.last_fault(), "invalid exception return 0xFFFFFFF5");
}

struct FaultCase {
  const char* name;
  std::vector<Piece> code;
  uint32_t r1;
  const char* text;
  uint32_t fault_offset;  // stacked return address - kCode (or absolute when >= kCode)
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.name; }

class HardFaults : public Exceptions, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(HardFaults, EscalateWithTheirCause) {
  const FaultCase& c = GetParam();
  Program p(c.code);
  p << BKPT(1);
  start(p);
  load(Program{LDRsp(7, 6), MRS(6, kSysIpsr), BKPT(0x33)}, kHandler);
  vector(3, kHandler);
  cpu.set_reg(1, c.r1);
  ASSERT_EQ(run(), CpuStop::kBkpt) << p.listing(kCode);
  EXPECT_EQ(cpu.reg(PC), kHandler + 6) << p.listing(kCode);
  EXPECT_EQ(cpu.last_fault(), c.text);
  EXPECT_EQ(cpu.reg(6), 3u);
  uint32_t expected = c.fault_offset >= kCode ? c.fault_offset : kCode + c.fault_offset;
  EXPECT_EQ(cpu.reg(7), expected);
  EXPECT_EQ(cpu.last_fault_pc(), expected);
}

const FaultCase kFaults[] = {
    {"udf", {NOP, UDF(0)}, 0, "undefined instruction 0xDE00", 2},
    {"udf_w", {UDFW(0x1234)}, 0, "undefined instruction 0xF7F1A234", 0},
    {"undefined_misc", {H(0xB100)}, 0, "undefined instruction 0xB100", 0},
    {"it_is_undefined", {H(0xBF08)}, 0, "undefined instruction 0xBF08", 0},
    {"undefined_32bit", {H(0xE800), H(0x0000)}, 0, "undefined instruction 0xE8000000", 0},
    {"unaligned_word_read", {LDRi(0, 1, 0)}, 0x20000003, "unaligned 32-bit read at 0x20000003", 0},
    {"unaligned_half_write", {STRHi(0, 1, 0)}, 0x20000001, "unaligned 16-bit write at 0x20000001", 0},
    {"unaligned_half_read", {LDRHi(0, 1, 0)}, 0x20000001, "unaligned 16-bit read at 0x20000001", 0},
    {"unmapped_write", {STRi(0, 1, 0)}, 0x50000000, "bus fault: write to unmapped 0x50000000", 0},
    {"unmapped_byte_read", {LDRBi(0, 1, 1)}, 0x60000000, "bus fault: read from unmapped 0x60000001", 0},
    {"execute_outside_sram", {BX(1)}, 0x40000001, "execution from non-executable address 0x40000000", 0x40000000},
    {"branch_without_thumb_bit", {BX(1)}, 0x20000100,
     "execution in ARM state at 0x20000100 (branch target without the Thumb bit)", 0x100},
    // UNPREDICTABLE forms this core turns into HardFault
    {"push_empty_list", {PUSH(0)}, 0, "unpredictable instruction 0xB400", 0},
    {"pop_empty_list", {POP(0)}, 0, "unpredictable instruction 0xBC00", 0},
    {"stm_empty_list", {STM(1, 0)}, 0x20010000, "unpredictable instruction 0xC100", 0},
    {"ldm_empty_list", {LDM(1, 0)}, 0x20010000, "unpredictable instruction 0xC900", 0},
    {"blx_pc", {BLX(PC)}, 0, "unpredictable instruction 0x47F8", 0},
    {"cps_bad_bits", {H(0xB660)}, 0, "unpredictable instruction 0xB660", 0},
    {"msr_from_sp", {MSR(kSysPrimask, SP)}, 0, "unpredictable instruction 0xF38D8810", 0},
    {"mrs_to_pc", {MRS(PC, kSysPrimask)}, 0, "unpredictable instruction 0xF3EF8F10", 0},
};

INSTANTIATE_TEST_SUITE_P(Table, HardFaults, ::testing::ValuesIn(kFaults),
                         [](const ::testing::TestParamInfo<FaultCase>& i) { return std::string(i.param.name); });

TEST_F(Exceptions, UnpredictableFormsThatExecute) {
  // CMP (register) T2 with two low registers compares; BX with non-zero
  // bits 2:0 branches as if they were zero.
  start(Program{H(0x4508), Bc(0, 2), MOVSi(5, 1), BKPT(), ADR(3, 1), ADDSi3(3, 3, 1), H(0x4719), BKPT(1), MOVSi(6, 1), BKPT(2)});
  cpu.set_reg(0, 4);
  cpu.set_reg(1, 4);
  ASSERT_EQ(run(), CpuStop::kBkpt);
  EXPECT_EQ(cpu.reg(5), 0u);  // cmp r0, r1 set Z: the branch skipped the move
}

// Running off the end of SRAM faults at its end address, the same in the
// run loop (whose block cache ends in a guard entry), the checked loop
// and step by step; a UDF in SRAM's last halfword is an undefined
// instruction as anywhere else.
TEST_F(Exceptions, RunningOffTheEndOfSramFaultsAtItsEnd) {
  const uint32_t end = Bus::kSramBase + Bus::kSramSize;
  const struct {
    std::vector<H> tail;  // the last halfwords of SRAM, where the run starts
    const char* text;
    uint32_t fault_pc;
  } cases[] = {
      {{NOP, MOVSi(0, 1)}, "execution from non-executable address 0x20020000", end},
      {{NOP, UDF(0xFF)}, "undefined instruction 0xDEFF", end - 2},
  };
  for (const auto& c : cases) {
    uint64_t cycles[3] = {};
    for (int path = 0; path < 3; ++path) {
      SCOPED_TRACE(std::string(c.text) + " path " + std::to_string(path));
      const uint32_t at = end - 2 * static_cast<uint32_t>(c.tail.size());
      Program tail;
      for (H h : c.tail) tail << h;
      load(tail, at);
      load(Program{LDRsp(7, 6), BKPT(0x33)}, kHandler);
      vector(3, kHandler);
      cpu.reset(at | 1u, kStack);
      sched.set_now(0);
      CpuStop stop = CpuStop::kNone;
      if (path == 0) {
        stop = run();
      } else if (path == 1) {
        bus.debug_points().add_breakpoint(0x2001F000);  // never reached: the checked loop
        stop = run();
        bus.clear_debug_points();
      } else {
        for (int i = 0; i < 10 && stop == CpuStop::kNone; ++i) stop = cpu.step();
      }
      EXPECT_EQ(stop, CpuStop::kBkpt);
      EXPECT_EQ(cpu.reg(PC), kHandler + 2);
      EXPECT_EQ(cpu.last_fault(), c.text);
      EXPECT_EQ(cpu.last_fault_pc(), c.fault_pc);
      EXPECT_EQ(cpu.reg(7), c.fault_pc);  // the stacked return address
      // The two in SRAM's tail (a faulting one counts) and the handler's two.
      EXPECT_EQ(cpu.instructions(), 4u);
      cycles[path] = sched.now();
    }
    EXPECT_EQ(cycles[0], cycles[1]);
    EXPECT_EQ(cycles[0], cycles[2]);
  }
}

TEST_F(Exceptions, FaultInHardFaultLocksUp) {
  start(Program{UDF(1)});
  load(Program{UDF(2)}, kHandler);
  vector(3, kHandler);
  EXPECT_EQ(run(), CpuStop::kLockup);
  EXPECT_EQ(cpu.last_fault(), "undefined instruction 0xDE02");
  EXPECT_EQ(cpu.last_fault_pc(), kHandler);
  EXPECT_EQ(run(), CpuStop::kLockup);  // stays locked up
}

TEST_F(Exceptions, SvcAtSvcallPriorityEscalates) {
  // An SVC inside the SVCall handler cannot preempt itself: HardFault.
  start(Program{SVC(1), BKPT()});
  load(Program{SVC(2)}, kHandler);
  load(Program{BKPT(0x33)}, kHandler2);
  vector(11, kHandler);
  vector(3, kHandler2);
  ASSERT_EQ(run(), CpuStop::kBkpt);
  EXPECT_EQ(cpu.reg(PC), kHandler2);
  EXPECT_EQ(cpu.last_fault(), "supervisor call #2 at a priority that SVCall cannot preempt");
}

TEST_F(Exceptions, UnsetSlotStopsAtItsTrap) {
  start(Program{NOP, SVC(9), BKPT()});
  for (unsigned n = 0; n < kNumExceptions; ++n) {
    set_word(Bus::kVectorTable + 4 * n, kTrapBase + 2 * n + 1);
  }
  ASSERT_EQ(run(), CpuStop::kTrap);
  EXPECT_EQ(cpu.trap_exception(), 11u);
  EXPECT_EQ(cpu.trap_return_address(), kCode + 4);
  // A fault through an unset HardFault slot: the return address is the faulting instruction.
  start(Program{NOP, NOP, UDF(7)});
  ASSERT_EQ(run(), CpuStop::kTrap);
  EXPECT_EQ(cpu.trap_exception(), 3u);
  EXPECT_EQ(cpu.trap_return_address(), kCode + 4);
  EXPECT_EQ(cpu.last_fault(), "undefined instruction 0xDE07");
}

TEST_F(Exceptions, LevelLineRepeatsUntilLowered) {
  LineDevice dev(cpu, 3);
  bus.map(0x40000000, 0x400, dev, "line device");
  start(Program{STRi(2, 0, 0), NOP, NOP, BKPT()});
  // Handler: count; on the third entry lower the line through the device.
  load(Program{ADDSi8(5, 1), CMPi(5, 3), Bc(1, 0), STRi(0, 1, 0), BX(LR)}, kHandler);
  vector(16 + 3, kHandler);
  cpu.set_reg(0, kIser0);
  cpu.set_reg(1, 0x40000000);
  cpu.set_reg(2, 1u << 3);
  cpu.set_irq_line(3, true);
  ASSERT_EQ(run(), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(cpu.reg(5), 3u);
  EXPECT_EQ(dev.writes, 1u);
  EXPECT_FALSE(cpu.exception_pending(16 + 3));
}

// A test peripheral: at a scheduled cycle it pends its interrupt.
class TimerDevice {
 public:
  TimerDevice(Scheduler& s, Cpu& cpu, unsigned irq, uint64_t at) : cpu_(cpu), irq_(irq) {
    id_ = s.add([this, &s] {
      fired_at = s.now();
      cpu_.set_irq_line(irq_, true);
      cpu_.set_irq_line(irq_, false);
    });
    s.schedule(id_, at);
  }
  uint64_t fired_at = 0;

 private:
  Cpu& cpu_;
  unsigned irq_;
  Scheduler::EventId id_{};
};

TEST_F(Exceptions, WfiSleepsUntilTheScheduledInterrupt) {
  TimerDevice timer(sched, cpu, 4, 5000);
  start(Program{STRi(2, 0, 0), WFI, MOVSi(6, 1), BKPT()});
  counting_handler(16 + 4);
  cpu.set_reg(0, kIser0);
  cpu.set_reg(2, 1u << 4);
  ASSERT_EQ(run(1'000'000), CpuStop::kBkpt) << cpu.last_fault();
  EXPECT_EQ(timer.fired_at, 5000u);
  EXPECT_EQ(cpu.reg(5), 1u);
  EXPECT_EQ(cpu.reg(6), 1u);
  EXPECT_LT(cpu.instructions(), 10u);   // no busy loop while asleep
  EXPECT_GE(sched.now(), 5000u + 12);   // exception entry after the wake-up
  EXPECT_LT(sched.now(), 5100u);
}

TEST_F(Exceptions, WfiWithNothingToWaitForRunsToTheLimit) {
  start(Program{WFI, BKPT()});
  EXPECT_EQ(run(7777), CpuStop::kNone);
  EXPECT_EQ(sched.now(), 7777u);
  EXPECT_EQ(cpu.instructions(), 1u);
}

TEST_F(Exceptions, BranchToSelfParksOrWaits) {
  // Nothing enabled: parked at once, pc at the branch.
  start(Program{NOP, B_SELF});
  EXPECT_EQ(run(), CpuStop::kParked);
  EXPECT_EQ(cpu.reg(PC), kCode + 2);
  EXPECT_LT(sched.now(), 20u);

  // An enabled interrupt that a peripheral pends at 3000: time skips there,
  // the handler runs, and the core waits again until the run's limit.
  TimerDevice timer(sched, cpu, 2, 3000);
  start(Program{STRi(2, 0, 0), B_SELF});
  counting_handler(16 + 2);
  cpu.set_reg(0, kIser0);
  cpu.set_reg(2, 1u << 2);
  sched.set_now(0);
  EXPECT_EQ(run(50'000), CpuStop::kNone);
  EXPECT_EQ(timer.fired_at, 3000u);
  EXPECT_EQ(cpu.reg(5), 1u);
  EXPECT_EQ(sched.now(), 50'000u);
  EXPECT_LT(cpu.instructions(), 20u);

  // An armed system exception (SysTick) also keeps it from parking.
  start(Program{B_SELF});
  cpu.set_exception_armed(15, true);
  EXPECT_EQ(run(1000), CpuStop::kNone);
}

TEST_F(Exceptions, StopsForBreakpointsAndRequests) {
  start(Program{MOVSi(0, 1), MOVSi(0, 2), MOVSi(0, 3), BKPT(7)});
  bus.debug_points().add_breakpoint(kCode + 4);
  ASSERT_EQ(run(), CpuStop::kAddressBreak);
  EXPECT_EQ(cpu.reg(PC), kCode + 4);
  EXPECT_EQ(cpu.reg(0), 2u);
  ASSERT_EQ(run(), CpuStop::kBkpt);  // resumes over the breakpoint
  EXPECT_EQ(cpu.reg(PC), kCode + 6);
  EXPECT_EQ(cpu.reg(0), 3u);

  start(Program{B(-4)});  // a loop that never parks on its own
  cpu.set_reg(0, 0);
  cpu.request_stop();
  EXPECT_EQ(run(), CpuStop::kStopRequested);
}

// A yield (asked from another thread) ends a run early with no stop, once;
// a step always executes its instruction, and clear_yield takes one back.
TEST_F(Exceptions, AYieldEndsARunEarlyOnceButNeverAStep) {
  start(Program{ADDSi8(0, 1), B(-6)});  // counts for ever
  cpu.set_fast_forward(false);           // every pass interpreted
  cpu.request_yield();
  EXPECT_EQ(run(1'000'000), CpuStop::kNone);
  EXPECT_EQ(sched.now(), 0u) << "a yield already asked for ends the run before its first instruction";
  EXPECT_EQ(run(1000), CpuStop::kNone);
  EXPECT_GE(sched.now(), 1000u) << "spent: the next run runs to its limit";

  cpu.request_yield();
  const uint32_t pc = cpu.reg(PC);
  EXPECT_EQ(cpu.step(), CpuStop::kNone);
  EXPECT_NE(cpu.reg(PC), pc) << "a step executes its instruction";
  uint64_t at = sched.now();
  EXPECT_EQ(run(1000), CpuStop::kNone);
  EXPECT_GE(sched.now(), at + 1000) << "the step spent the yield";

  cpu.request_yield();
  cpu.clear_yield();
  at = sched.now();
  EXPECT_EQ(run(1000), CpuStop::kNone);
  EXPECT_GE(sched.now(), at + 1000) << "taken back";

  // From another thread, in the middle of a run that would take hours.
  const uint64_t kLong = uint64_t{1} << 36;
  std::thread other([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    cpu.request_yield();
  });
  at = sched.now();
  EXPECT_EQ(run(kLong), CpuStop::kNone);
  other.join();
  // Some milliseconds in (seconds under load), far from the limit: a loop
  // of compiled blocks that never leave sees the yield at its branch too.
  EXPECT_LT(sched.now(), at + kLong / 4) << "the yield ended the run";
  EXPECT_GT(sched.now(), at);
}

TEST_F(Exceptions, StepTakesOneInstructionOrOneEntry) {
  start(Program{MOVSi(0, 1), SVC(3), MOVSi(0, 2)});
  counting_handler(11);
  EXPECT_EQ(cpu.step(), CpuStop::kNone);
  EXPECT_EQ(cpu.reg(PC), kCode + 2);
  EXPECT_EQ(cpu.step(), CpuStop::kNone);  // the SVC
  EXPECT_EQ(cpu.step(), CpuStop::kNone);  // exception entry
  EXPECT_EQ(cpu.reg(PC), kHandler);
  EXPECT_EQ(cpu.mode(), Mode::kHandler);
  EXPECT_EQ(cpu.step(), CpuStop::kNone);
  EXPECT_EQ(cpu.step(), CpuStop::kNone);  // BX LR: return
  EXPECT_EQ(cpu.reg(PC), kCode + 4);
  EXPECT_EQ(cpu.mode(), Mode::kThread);
}

}  // namespace
}  // namespace labsim::thumb
