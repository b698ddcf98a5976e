// bytecopy and pressonce run on their wired boards: switches and LEDs,
// keypad and seven-segment digit, checked through the devices, the port
// pins and the access log.
#include <algorithm>

#include "tests/programs_io/io_fixture.h"

namespace labsim::iotest {
namespace {

// Many passes of either main loop.
constexpr uint64_t kSettle = 20'000;

// ---------------------------------------------------------------- bytecopy

class BytecopyTest : public IoProgramTest {};

TEST_F(BytecopyTest, CopiesSwitchBytesToLedsBitForBit) {
  boot("bytecopy");
  ASSERT_TRUE(run_cycles(kSettle));
  for (uint8_t value : {0x00, 0xFF, 0x01, 0x80, 0x5A, 0x00}) {
    SCOPED_TRACE(::testing::Message() << "switches 0x" << std::hex << int(value));
    m().board().set_switches(value);
    ASSERT_TRUE(run_cycles(kSettle));
    EXPECT_EQ(m().board().view().leds, value);
    EXPECT_EQ(low_output(), value);
  }
  EXPECT_EQ(high_output(), 0x00) << "the output bits of the input pins keep their start value";
}

TEST_F(BytecopyTest, LoopIsOneByteReadThenOneByteWritePerPass) {
  boot("bytecopy");
  uint8_t switches = 0x00;
  for (int i = 0; i < 8; ++i) {
    ASSERT_TRUE(run_cycles(997));  // uneven, so changes fall anywhere in a pass
    switches = static_cast<uint8_t>(switches * 5 + 0x3B);
    m().board().set_switches(switches);
  }
  ASSERT_TRUE(run_cycles(997));

  // After the mode write, nothing but alternating pairs: read the high input
  // byte, write that value to the low output byte.
  ASSERT_GT(log().size(), 200u);
  EXPECT_EQ(op_of(log()[0]), W(k32, kPortDMode, 0x00005555));
  size_t passes = 0;
  for (size_t i = 1; i + 1 < log().size(); i += 2) {
    const Access& read = log()[i];
    const Access& write = log()[i + 1];
    ASSERT_EQ(op_of(read), R(k8, kPortDHighInput, read.value)) << "access " << i;
    ASSERT_EQ(op_of(write), W(k8, kPortDLowOutput, read.value)) << "access " << i + 1;
    ++passes;
  }
  EXPECT_GT(passes, 100u);
  for (const Access& a : log()) {
    uint32_t end = a.address + bytes_of(a.width);
    EXPECT_FALSE(a.write && a.address <= kPortDHighOutput && kPortDHighOutput < end)
        << "write covers the high output byte: " << op_of(a);
  }
}

// ---------------------------------------------------------------- pressonce

class PressonceTest : public IoProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot("pressonce"));
    ASSERT_TRUE(run_cycles(kSettle));
  }

  // Digit patterns written since `from`.
  std::vector<uint32_t> digits_since(size_t from) { return stores_to(since(from), kPortDLowOutput); }

  void press(unsigned key) {
    m().board().press_key(key);
    ASSERT_TRUE(run_cycles(kSettle));
  }
  void release(unsigned key) {
    m().board().release_key(key);
    ASSERT_TRUE(run_cycles(kSettle));
  }

  // With no key down every call scans rows 1 to 4 and then releases them:
  // the row stores since `from`, from the first full scan on, repeat
  // 0x10 0x20 0x40 0x80 0x00.
  void expect_idle_scans(size_t from) {
    std::vector<uint32_t> rows = stores_to(since(from), kPortDHighOutput);
    auto first = std::find(rows.begin(), rows.end(), 0x10u);
    std::vector<uint32_t> tail(first, rows.end());
    ASSERT_GE(tail.size(), 10u) << "too few scans";
    const uint32_t cycle[] = {0x10, 0x20, 0x40, 0x80, 0x00};
    for (size_t i = 0; i < tail.size(); ++i) {
      ASSERT_EQ(tail[i], cycle[i % 5]) << "row store " << i << " of the idle scans";
    }
  }
};

using Digits = std::vector<uint32_t>;

TEST_F(PressonceTest, StartsDarkAndShowsNothingWithoutAKey) {
  EXPECT_EQ(stores_to(log(), kPortDLowOutput), Digits{0x00}) << "only init_app's store";
  EXPECT_EQ(m().board().view().segment, 0x00);
  expect_idle_scans(0);
}

TEST_F(PressonceTest, HeldKeyIsReportedOnceAndReArmsAfterRelease) {
  size_t from = mark();
  press(0x9);  // row 3, column 3
  EXPECT_EQ(digits_since(from), Digits{0x67});
  EXPECT_EQ(m().board().view().segment, 0x67);

  // The report leaves row 3 driven; every later call while the key is held
  // drives all four rows.
  std::vector<Access> after = since(from);
  size_t report = 0;
  for (size_t i = 0; i < after.size(); ++i) {
    if (after[i].write && after[i].address == kPortDLowOutput) report = i;
  }
  std::vector<Access> before_report(after.begin(), after.begin() + static_cast<long>(report));
  std::vector<Access> after_report(after.begin() + static_cast<long>(report), after.end());
  ASSERT_FALSE(stores_to(before_report, kPortDHighOutput).empty());
  EXPECT_EQ(stores_to(before_report, kPortDHighOutput).back(), 0x40u);
  Digits rows = stores_to(after_report, kPortDHighOutput);
  EXPECT_GT(rows.size(), 10u);
  EXPECT_EQ(rows, Digits(rows.size(), 0xF0)) << "held mode drives all rows";
  EXPECT_EQ(high_output(), 0xF0);

  // Still held: nothing new.
  from = mark();
  ASSERT_TRUE(run_cycles(5 * kSettle));
  EXPECT_EQ(digits_since(from), Digits{});

  // Released: nothing new, the digit keeps its pattern, scanning resumes.
  size_t released = mark();
  release(0x9);
  EXPECT_EQ(digits_since(from), Digits{});
  EXPECT_EQ(m().board().view().segment, 0x67);
  expect_idle_scans(released);

  // Re-armed: the same key is reported again, then another one.
  press(0x9);
  release(0x9);
  press(0xF);
  EXPECT_EQ(digits_since(from), (Digits{0x67, 0x71}));
}

TEST_F(PressonceTest, SecondKeyWhileFirstHeldIsIgnored) {
  size_t from = mark();
  press(0x5);
  press(0x9);    // 5 still down
  release(0x5);  // 9 still down: held mode ends only when no key is down
  EXPECT_EQ(digits_since(from), Digits{0x6D});
  EXPECT_EQ(m().board().view().segment, 0x6D);
  release(0x9);
  press(0x9);
  EXPECT_EQ(digits_since(from), (Digits{0x6D, 0x67}));
}

TEST_F(PressonceTest, EveryKeyShowsItsSegmentPattern) {
  struct Case {
    unsigned key;
    uint8_t pattern;
  };
  // Key 0 (row 4, column 2) is a key and shows the digit 0; the 9 has no
  // bottom segment.
  const Case cases[] = {
      {0x0, 0x3F}, {0x1, 0x06}, {0x2, 0x5B}, {0x3, 0x4F}, {0x4, 0x66}, {0x5, 0x6D},
      {0x6, 0x7D}, {0x7, 0x07}, {0x8, 0x7F}, {0x9, 0x67}, {0xA, 0x77}, {0xB, 0x7C},
      {0xC, 0x39}, {0xD, 0x5E}, {0xE, 0x79}, {0xF, 0x71},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "key " << std::hex << c.key);
    size_t from = mark();
    press(c.key);
    EXPECT_EQ(digits_since(from), Digits{c.pattern});
    EXPECT_EQ(m().board().view().segment, c.pattern);
    EXPECT_EQ(low_output(), c.pattern);
    release(c.key);
  }
}

}  // namespace
}  // namespace labsim::iotest
