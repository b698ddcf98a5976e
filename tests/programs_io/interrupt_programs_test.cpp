// latchcount and tickwatch run on their wired boards: the flip-flop board
// raises interrupt 9, timer 6 raises interrupt 54; checked through the
// handlers' accesses, the shown bytes and the shared variables.
#include "tests/programs_io/io_fixture.h"

namespace labsim::iotest {
namespace {

// ---------------------------------------------------------------- latchcount

// Long enough for an interrupt to be taken and handled and for the main
// loop to copy count many times.
constexpr uint64_t kHandled = 3'000;

class LatchcountTest : public IoProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot("latchcount"));
    ASSERT_TRUE(run_cycles(kHandled));
  }

  // Presses the flip-flop buttons of `flags` (bit k: button k) at one
  // instant and lets the program handle what follows.
  void press_flags(unsigned flags) {
    for (unsigned k = 0; k < 3; ++k) {
      if (flags & (1u << k)) m().board().press_flag(k);
    }
    ASSERT_TRUE(run_cycles(kHandled));
  }

  uint8_t leds() { return m().board().view().leds; }
  uint32_t pending() { return m().bus().peek(kExtiPr, Width::k32).value; }

  // The handler's complete access sequence for one entry with `flags` set
  // and the acknowledge pattern `ack` (0: none).
  static std::vector<Op> handler_ops(unsigned flags, uint8_t ack) {
    // Input byte: pin 7 high from the idle pattern, pin 3 high while a flag
    // is set, the flags on pins 0-2.
    std::vector<Op> ops = {
        R(k8, kPortEInput, 0x80 | 0x08 | flags),
        R(k32, kExtiPr, 0x8),
        R(k32, kExtiPr, 0x8),
        W(k32, kExtiPr, 0x8),
    };
    if (ack != 0) ops.push_back(W(k8, kPortEOutput, ack));
    ops.push_back(W(k8, kPortEOutput, 0x8F));
    return ops;
  }
};

TEST_F(LatchcountTest, ShowsOneBeforeAnyInterrupt) {
  EXPECT_EQ(leds(), 0x01);
  EXPECT_EQ(low_output(), 0x01);
  EXPECT_TRUE(made_by(log(), "irq_handler").empty());
}

TEST_F(LatchcountTest, FlagZeroCountsAndWrapsFromFF) {
  // From the start value 1: 255 interrupts give 0x00, one more 0x01.
  std::vector<uint32_t> shown, expected;
  size_t from = mark();
  for (unsigned i = 1; i <= 256; ++i) {
    ASSERT_NO_FATAL_FAILURE(press_flags(0x1));
    shown.push_back(leds());
    expected.push_back((1 + i) & 0xFF);
  }
  EXPECT_EQ(shown, expected);
  EXPECT_EQ(sym("count"), 0x01u);
  EXPECT_EQ(m().board().view().flags, 0x00) << "each acknowledge clears flag 0";
  // One handler entry per press: the input byte is read once per entry.
  EXPECT_EQ(stores_to(made_by(since(from), "irq_handler"), kPortEOutput).size(), 2u * 256);
  EXPECT_EQ(op_of(made_by(since(from), "irq_handler").front()), R(k8, kPortEInput, 0x89));
}

// The acknowledge clears the flag inside the handler, so pin 3 falls there;
// with the falling trigger off, that edge must not pend line 3 again.
TEST_F(LatchcountTest, FallingEdgeDoesNotRunTheHandler) {
  size_t from = mark();
  ASSERT_NO_FATAL_FAILURE(press_flags(0x1));
  ASSERT_TRUE(run_cycles(20 * kHandled));
  EXPECT_EQ(ops_of(made_by(since(from), "irq_handler")), handler_ops(0x1, 0x10))
      << "exactly one entry";
  EXPECT_EQ(pending() & 0x8, 0u);
  EXPECT_EQ(sym("count"), 2u);
}

struct FlagCase {
  const char* name;
  uint8_t start;
  unsigned flags;  // bit k: flag k set at the interrupt
  uint8_t count;   // count afterwards
  uint8_t ack;     // acknowledge pattern
  uint8_t left;    // flags still set on the board afterwards
};

void PrintTo(const FlagCase& c, std::ostream* os) { *os << c.name; }

class LatchcountFlagTest : public LatchcountTest, public ::testing::WithParamInterface<FlagCase> {};

TEST_P(LatchcountFlagTest, HandlesTheHighestFlagOnly) {
  const FlagCase& c = GetParam();
  set_sym("count", c.start);
  ASSERT_TRUE(run_cycles(kHandled));
  ASSERT_EQ(leds(), c.start);

  size_t from = mark();
  ASSERT_NO_FATAL_FAILURE(press_flags(c.flags));
  EXPECT_EQ(sym("count"), c.count);
  EXPECT_EQ(leds(), c.count);
  std::vector<Access> handler = made_by(since(from), "irq_handler");
  EXPECT_EQ(ops_of(handler), handler_ops(c.flags, c.ack));
  EXPECT_EQ(m().board().view().flags, c.left) << "a lower flag is not acknowledged";
  EXPECT_EQ(pending() & 0x8, 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, LatchcountFlagTest,
    ::testing::Values(FlagCase{"toggle_0_to_FF", 0x00, 0x4, 0xFF, 0x40, 0},
                      FlagCase{"toggle_FF_to_0", 0xFF, 0x4, 0x00, 0x40, 0},
                      FlagCase{"toggle_clears_05", 0x05, 0x4, 0x00, 0x40, 0},
                      FlagCase{"toggle_clears_01", 0x01, 0x4, 0x00, 0x40, 0},
                      FlagCase{"clear_from_37", 0x37, 0x2, 0x00, 0x20, 0},
                      FlagCase{"clear_from_0", 0x00, 0x2, 0x00, 0x20, 0},
                      FlagCase{"clear_from_FF", 0xFF, 0x2, 0x00, 0x20, 0},
                      FlagCase{"count_from_FE", 0xFE, 0x1, 0xFF, 0x10, 0},
                      FlagCase{"toggle_over_count_05", 0x05, 0x5, 0x00, 0x40, 0x1},
                      FlagCase{"toggle_over_count_00", 0x00, 0x5, 0xFF, 0x40, 0x1},
                      FlagCase{"toggle_over_clear", 0x00, 0x6, 0xFF, 0x40, 0x2},
                      FlagCase{"clear_over_count", 0x09, 0x3, 0x00, 0x20, 0x1}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

// Flags 2 and 0 together: flag 0 stays set, so pin 3 stays high and no new
// rising edge comes; the count is toggled once and the 0x10 pattern never
// appears.
TEST_F(LatchcountTest, FlagZeroLeftSetRaisesNoFurtherInterrupt) {
  set_sym("count", 0x05);
  size_t from = mark();
  ASSERT_NO_FATAL_FAILURE(press_flags(0x5));
  ASSERT_TRUE(run_cycles(20 * kHandled));
  std::vector<uint32_t> patterns = stores_to(since(from), kPortEOutput);
  EXPECT_EQ(patterns, (std::vector<uint32_t>{0x40, 0x8F}));
  EXPECT_EQ(sym("count"), 0x00u);
  EXPECT_EQ(m().board().view().flags, 0x01);
}

// ---------------------------------------------------------------- tickwatch

// Timer 6 input clock is 84 MHz, one clock per two processor cycles.
constexpr uint64_t kCyclesPerTimerClock = 2;
// First update after the counter starts: 10000 clocks with the reset
// prescaler (the written 83 waits for that update event); later ones
// every 84 x 10000 clocks.
constexpr uint64_t kFirstTick = 10'000 * kCyclesPerTimerClock;
constexpr uint64_t kTickPeriod = 84 * 10'000 * kCyclesPerTimerClock;

class TickwatchTest : public IoProgramTest {
 protected:
  void SetUp() override { ASSERT_NO_FATAL_FAILURE(boot("tickwatch")); }
  uint8_t shown() { return m().board().view().two_digit; }
};

TEST_F(TickwatchTest, ShowsZeroUntilTheTenthTickThenOne) {
  ASSERT_TRUE(run_to_entry("timer6_interrupt", 10));  // nine ticks handled
  EXPECT_EQ(sym("ticks"), 9u);
  EXPECT_EQ(sym("seconds"), 0u);
  std::vector<uint32_t> stores = stores_to(log(), kPortDLowOutput);
  EXPECT_GT(stores.size(), 1000u);
  EXPECT_EQ(stores, std::vector<uint32_t>(stores.size(), 0x00)) << "nine ticks show nothing";
  EXPECT_EQ(shown(), 0x00);

  ASSERT_TRUE(run_cycles(5'000));
  EXPECT_EQ(sym("ticks"), 0u);
  EXPECT_EQ(sym("seconds"), 1u);
  EXPECT_EQ(shown(), 0x01);
  EXPECT_EQ(low_output(), 0x01);
}

TEST_F(TickwatchTest, ShownByteFoldsTheTensDigit) {
  struct Case {
    uint32_t seconds;
    uint8_t shown;
  };
  const Case cases[] = {
      {9, 0x09},    {10, 0x10},  {42, 0x42},  {99, 0x99},  {100, 0xA0},  {105, 0xA5},
      {159, 0xF9},  {160, 0x00}, {161, 0x01}, {202, 0x42}, {255, 0x95},  {1000, 0x40},
  };
  ASSERT_TRUE(run_cycles(2'000));  // set-up done, long before the tenth tick
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "seconds " << c.seconds);
    set_sym("seconds", c.seconds);
    ASSERT_TRUE(run_cycles(1'500));
    size_t from = mark();
    ASSERT_TRUE(run_cycles(1'500));
    std::vector<uint32_t> stores = stores_to(since(from), kPortDLowOutput);
    ASSERT_GT(stores.size(), 2u) << "the byte is rewritten on every pass";
    EXPECT_EQ(stores, std::vector<uint32_t>(stores.size(), c.shown));
    EXPECT_EQ(shown(), c.shown);
    EXPECT_EQ(sym("seconds"), c.seconds) << "the program never folds seconds itself";
  }
}

TEST_F(TickwatchTest, FirstTickAfterTenThousandTimerClocksThenEveryPeriod) {
  ASSERT_TRUE(run_to_entry("timer6_interrupt", 3));
  ASSERT_TRUE(run_cycles(200));

  std::optional<uint64_t> counter_start;
  std::vector<uint64_t> status_reads;
  for (const Access& a : log()) {
    if (a.write && a.address == kTim6Cr1 && (a.value & 1)) {
      ASSERT_FALSE(counter_start) << "the counter is started once";
      counter_start = a.cycle;
    }
  }
  ASSERT_TRUE(counter_start);

  // Each entry clears the update flag with a read and a write of the status
  // register; no other timer register is touched after set-up.
  std::vector<Access> handler = made_by(log(), "timer6_interrupt");
  std::vector<Op> expected;
  for (int k = 0; k < 3; ++k) {
    expected.push_back(R(k16, kTim6Sr, 0x1));
    expected.push_back(W(k16, kTim6Sr, 0x0));
  }
  EXPECT_EQ(ops_of(handler), expected);
  for (const Access& a : log()) {
    bool timer = a.address >= kTim6Cr1 && a.address < kTim6Cr1 + 0x400;
    if (timer && a.cycle > *counter_start) {
      EXPECT_EQ(a.address, kTim6Sr) << op_of(a) << " after the counter started";
    }
    if (timer && !a.write && a.address == kTim6Sr) status_reads.push_back(a.cycle);
  }
  ASSERT_EQ(status_reads.size(), 3u);

  // The update event comes exactly on its cycle; the status read follows
  // after the exception entry (12 cycles), the end of the instruction that
  // was running and the handler's first few instructions. 40 cycles cover
  // those and nothing like a wrong prescaler or a lost timer clock.
  constexpr uint64_t kEntryAllowance = 40;
  for (size_t k = 0; k < status_reads.size(); ++k) {
    SCOPED_TRACE(::testing::Message() << "tick " << k + 1);
    uint64_t due = *counter_start + kFirstTick + k * kTickPeriod;
    EXPECT_GE(status_reads[k], due);
    EXPECT_LE(status_reads[k], due + kEntryAllowance);
  }
}

}  // namespace
}  // namespace labsim::iotest
