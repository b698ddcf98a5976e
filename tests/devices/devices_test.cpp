// Devices on real GPIO ports: the keypad's electrical model under both scan
// forms, the flip-flop board's set/acknowledge protocol, and what the output
// devices show.
#include <gtest/gtest.h>

#include "sim/chip/gpio.h"
#include "sim/devices/flipflop_board.h"
#include "sim/devices/keypad.h"
#include "sim/devices/output_devices.h"
#include "sim/devices/switch_bank.h"

namespace labsim {
namespace {

constexpr uint32_t kIdrHigh = GpioPort::kIdr + 1, kOdrLow = GpioPort::kOdr,
                   kOdrHigh = GpioPort::kOdr + 1;

class KeypadTest : public ::testing::Test {
 protected:
  KeypadTest() {
    // The keypad port set-up: rows 12-15 outputs, columns 8-11 pulled down.
    d.write(GpioPort::kModer, Width::k32, 0x55005555u);
    d.write(GpioPort::kPupdr, Width::k32, 0x00AA0000u);
    d.write(GpioPort::kOtyper, Width::k16, 0);
  }
  uint8_t columns() { return d.read(kIdrHigh, Width::k8).value & 0x0Fu; }
  // The board runtime's keyb, done through the registers.
  uint8_t keyb() {
    for (unsigned row = 1; row <= 4; ++row) {
      d.write(kOdrHigh, Width::k8, 0x10u << (row - 1));
      const uint8_t in = d.read(kIdrHigh, Width::k8).value;
      int col = in & 8 ? 4 : in & 4 ? 3 : in & 2 ? 2 : in & 1 ? 1 : 0;
      if (col) return Keypad::kKeyTable[4 * (row - 1) + (col - 1)];
    }
    d.write(kOdrHigh, Width::k8, 0);
    return 0xFF;
  }
  uint8_t row_byte() { return d.odr() >> 8; }

  GpioPort d{'D'};
  Keypad keypad{d};
};

TEST_F(KeypadTest, RowByRowScan) {
  struct Case {
    const char* what;
    std::vector<unsigned> keys;
    uint8_t code, rows_left;
  };
  const Case cases[] = {
      {"no key", {}, 0xFF, 0x00},
      {"key 0 is row 4, column 2", {0x0}, 0x00, 0x80},
      {"row 1: the highest column wins", {0x1, 0xA}, 0xA, 0x10},
      {"rows 2 and 3: the lowest row wins", {0xB, 0x7}, 0xB, 0x20},
      {"key 6 is row 2, column 3", {0x6}, 0x6, 0x20},
  };
  for (const Case& c : cases) {
    keypad.release_all();
    for (unsigned k : c.keys) keypad.press(k);
    EXPECT_EQ(keyb(), c.code) << c.what;
    EXPECT_EQ(row_byte(), c.rows_left) << c.what;
  }
}

TEST_F(KeypadTest, EveryKeyAnswersInItsRowAndColumnOnly) {
  for (unsigned code = 0; code < 16; ++code) {
    keypad.release_all();
    keypad.press(code);
    const unsigned row = Keypad::row_of(code), col = Keypad::column_of(code);
    for (unsigned r = 0; r < 4; ++r) {
      d.write(kOdrHigh, Width::k8, 0x10u << r);
      EXPECT_EQ(columns(), r == row ? 1u << col : 0u) << "key " << code << " row " << r;
    }
  }
}

TEST_F(KeypadTest, AllRowsDriveSeesAnyKeyAndTheRelease) {
  d.write(kOdrHigh, Width::k8, 0xF0);
  EXPECT_EQ(columns(), 0u);
  keypad.press(0x5);  // row 2, column 2
  EXPECT_EQ(columns(), 0x2u) << "a key pressed while the rows are driven shows at once";
  keypad.press(0xD);  // row 4, column 4
  EXPECT_EQ(columns(), 0xAu);
  keypad.release(0x5);
  EXPECT_EQ(columns(), 0x8u);
  keypad.release(0xD);
  EXPECT_EQ(columns(), 0u);
}

TEST_F(KeypadTest, ColumnIsHighOnlyWhileItsRowIsDrivenHigh) {
  keypad.press(0x5);
  d.write(kOdrHigh, Width::k8, 0x00);
  EXPECT_EQ(columns(), 0u) << "row driven low";
  // Row pins as inputs pulled up: high, but not driven by the chip.
  d.write(GpioPort::kModer, Width::k32, 0x00005555u);
  d.write(GpioPort::kPupdr, Width::k32, 0x55AA0000u);
  EXPECT_EQ(d.levels() >> 12, 0xFu);
  EXPECT_EQ(columns(), 0u) << "a row that is not driven joins nothing";
  // Writing the row byte touches no level of the column pins.
  d.write(GpioPort::kModer, Width::k32, 0x55005555u);
  d.write(kOdrHigh, Width::k8, 0x2F);  // row 2 plus 1s on the input pins 8-11
  EXPECT_EQ(columns(), 0x2u);
  EXPECT_EQ(d.odr() & 0x00FFu, 0u) << "pins 0-7 untouched";
}

// Whether a row joins its keys follows the chip's drive, also where the
// row's level does not change: an input pulled up is high but joins nothing.
TEST_F(KeypadTest, RowJoinsExactlyWhileTheChipDrivesItHigh) {
  constexpr uint32_t kRow2Input = 0x55005555u & ~(3u << 26), kAllRowsOut = 0x55005555u;
  keypad.press(0x5);  // row 2 (pin 13), column 2
  d.write(GpioPort::kPupdr, Width::k32, 0x00AA0000u | (1u << 26));  // row 2 pulled up
  d.write(kOdrHigh, Width::k8, 0x20);
  struct Step {
    const char* what;
    uint32_t mode;
    uint8_t columns;
  };
  const Step steps[] = {
      {"row 2 an input pulled up", kRow2Input, 0x0},
      {"row 2 an output driving 1", kAllRowsOut, 0x2},
      {"row 2 an input pulled up again", kRow2Input, 0x0},
  };
  for (const Step& s : steps) {
    d.write(GpioPort::kModer, Width::k32, s.mode);
    EXPECT_TRUE(d.level(13)) << s.what;
    EXPECT_EQ(columns(), s.columns) << s.what;
  }
}

class FlipFlopTest : public ::testing::Test {
 protected:
  FlipFlopTest() {
    // latchcount's port E set-up and acknowledge of stale flags.
    e.write(GpioPort::kModer, Width::k32, 0x00005500u);
    e.write(GpioPort::kPupdr, Width::k32, 0);
    out(0x00);
    out(0x70);
    out(0x8F);
  }
  void out(uint8_t v) { e.write(kOdrLow, Width::k8, v); }
  uint8_t in() { return e.read(GpioPort::kIdr, Width::k8).value & 0x0Fu; }

  GpioPort e{'E'};
  FlipFlopBoard board{e};
};

TEST_F(FlipFlopTest, ButtonSetsFlagAndRaisesPinThree) {
  EXPECT_EQ(in(), 0u);
  board.press(0);
  EXPECT_EQ(in(), 0x9u);
  board.press(1);
  EXPECT_EQ(in(), 0xBu);
  board.press(3);  // no such button
  EXPECT_EQ(board.flags(), 0x3u);
}

TEST_F(FlipFlopTest, AcknowledgeClearsOnlyItsFlagWhilePinSevenIsLow) {
  board.press(2);
  board.press(0);
  ASSERT_EQ(in(), 0xDu);
  out(0x40);  // acknowledge flag 2
  EXPECT_EQ(board.flags(), 0x1u);
  EXPECT_EQ(in(), 0x9u) << "flag 0 still held, pin 3 stays high";
  out(0x8F);
  EXPECT_EQ(board.flags(), 0x1u);
  out(0x10);
  EXPECT_EQ(in(), 0x0u) << "last flag cleared: pin 3 falls";
  out(0x8F);
  // With pin 7 high the acknowledge outputs clear nothing.
  board.press(1);
  out(0xA0);  // pin 5 and pin 7 high
  EXPECT_EQ(board.flags(), 0x2u);
  // A press while its clear input acts is held cleared.
  out(0x20);
  EXPECT_EQ(board.flags(), 0u);
  board.press(1);
  EXPECT_EQ(board.flags(), 0u);
}

TEST_F(FlipFlopTest, IdlePatternLeavesTheFlagPinsAlone) {
  board.press(0);
  const uint16_t before = e.levels() & 0x0Fu;
  out(0x8F);  // bits 0-3 of the pattern fall on input pins
  EXPECT_EQ(e.levels() & 0x0Fu, before);
  EXPECT_EQ(e.levels() & 0xF0u, 0x80u);
}

TEST(OutputDevices, SevenSegmentCharacters) {
  struct Case {
    uint8_t pattern;
    char shown;
  };
  const Case cases[] = {{0x3F, '0'}, {0x06, '1'}, {0x5B, '2'}, {0x4F, '3'}, {0x66, '4'},
                        {0x6D, '5'}, {0x7D, '6'}, {0x07, '7'}, {0x7F, '8'}, {0x67, '9'},
                        {0x77, 'A'}, {0x7C, 'b'}, {0x39, 'C'}, {0x5E, 'd'}, {0x79, 'E'},
                        {0x71, 'F'}, {0x00, ' '}, {0x6F, '?'}, {0x01, '?'}, {0xBF, '0'},
                        {0x80, ' '}};
  for (const Case& c : cases) {
    EXPECT_EQ(SevenSegment::character_of(c.pattern), c.shown) << std::hex << int{c.pattern};
  }
}

TEST(OutputDevices, ReadThePinLevels) {
  GpioPort d('D');
  LedBar leds(d);
  SevenSegment digit(d);
  TwoDigitDisplay two(d);
  d.write(kOdrLow, Width::k8, 0xE7);
  EXPECT_EQ(leds.value(), 0u) << "pins still inputs: dark";
  d.write(GpioPort::kModer, Width::k32, 0x00005555u);
  EXPECT_EQ(leds.value(), 0xE7u);
  EXPECT_TRUE(leds.lit(0));
  EXPECT_FALSE(leds.lit(3));
  d.write(kOdrLow, Width::k8, 0xEF);
  EXPECT_TRUE(digit.point());
  EXPECT_EQ(digit.character(), '?');
  d.write(kOdrLow, Width::k8, 0x42);
  EXPECT_EQ(two.text(), "42");
  d.write(kOdrLow, Width::k8, 0xA5);
  EXPECT_EQ(two.tens(), 10u);
  EXPECT_EQ(two.text(), "A5");
}

TEST(OutputDevices, SwitchBankDrivesTheHighPins) {
  GpioPort d('D');
  d.write(GpioPort::kModer, Width::k32, 0x00005555u);
  {
    SwitchBank switches(d);
    switches.set(0x81);
    EXPECT_EQ(d.read(kIdrHigh, Width::k8).value, 0x81u);
    switches.set(0x00);
    EXPECT_EQ(d.read(kIdrHigh, Width::k8).value, 0x00u);
    switches.set(0xFF);
  }
  EXPECT_EQ(d.read(kIdrHigh, Width::k8).value, 0x00u) << "a removed bank lets the pins go";
}

}  // namespace
}  // namespace labsim
