// GPIO port: byte lanes of the data registers, the pin level model and its
// change notifications.
#include "sim/chip/gpio.h"

#include <gtest/gtest.h>

#include <vector>

namespace labsim {
namespace {

constexpr uint32_t kModer = GpioPort::kModer, kOtyper = GpioPort::kOtyper,
                   kPupdr = GpioPort::kPupdr, kIdr = GpioPort::kIdr, kOdr = GpioPort::kOdr;

struct Recorder final : PinListener {
  struct Change {
    uint16_t old_levels, new_levels;
  };
  std::vector<Change> changes;
  void pins_changed(PinPort&, uint16_t o, uint16_t n) override { changes.push_back({o, n}); }
};

TEST(Gpio, PortsDAndEResetToFloatingInputs) {
  for (char name : {'D', 'E'}) {
    GpioPort port(name);
    EXPECT_EQ(port.mode(), 0u) << name;
    EXPECT_EQ(port.pull(), 0u) << name;
    EXPECT_EQ(port.odr(), 0u) << name;
    EXPECT_EQ(port.levels(), 0u) << name;
    EXPECT_EQ(port.chip_driven(), 0u) << name;
  }
}

TEST(Gpio, OutputByteStoreChangesOnlyItsEightPins) {
  GpioPort d('D');
  d.write(kModer, Width::k32, 0x55555555u);  // all outputs
  d.write(kOdr, Width::k8, 0x5A);
  d.write(kOdr + 1, Width::k8, 0x10);  // keypad row drive
  EXPECT_EQ(d.odr(), 0x105Au);
  d.write(kOdr + 1, Width::k8, 0x80);
  EXPECT_EQ(d.levels() & 0xFFu, 0x5Au) << "high byte store disturbed pins 0-7";
  d.write(kOdr, Width::k8, 0x00);
  EXPECT_EQ(d.levels() >> 8, 0x80u) << "low byte store disturbed pins 8-15";
  // The halfword and byte reads see the same register.
  EXPECT_EQ(d.read(kOdr, Width::k16).value, 0x8000u);
  EXPECT_EQ(d.read(kOdr + 1, Width::k8).value, 0x80u);
  EXPECT_FALSE(d.write(kOdr + 1, Width::k8, 0x80).unlisted);
  EXPECT_TRUE(d.write(kOdr, Width::k16, 0x8000).unlisted);
}

TEST(Gpio, HighInputByteHoldsPinsEightToFifteen) {
  GpioPort d('D');
  d.write(kModer, Width::k32, 0x00005555u);  // bytecopy: 8-15 inputs
  struct Case {
    uint16_t driven;
    uint32_t high_byte;
  };
  for (Case c : {Case{1u << 8, 0x01}, Case{1u << 15, 0x80}, Case{0xFF00, 0xFF}, Case{0, 0}}) {
    d.drive(0xFF00, c.driven);
    EXPECT_EQ(d.read(kIdr + 1, Width::k8).value, c.high_byte) << std::hex << c.driven;
    EXPECT_EQ(d.read(kIdr, Width::k8).value, 0u);
    EXPECT_EQ(d.read(kIdr, Width::k32).value, c.driven);
  }
  // The input data shows outputs too, and is read-only.
  d.write(kOdr, Width::k8, 0xC3);
  EXPECT_EQ(d.read(kIdr, Width::k8).value, 0xC3u);
  BusResult w = d.write(kIdr, Width::k8, 0xFF);
  EXPECT_TRUE(w.unlisted);
  EXPECT_EQ(d.read(kIdr, Width::k8).value, 0xC3u);
}

TEST(Gpio, KeypadSetupMakesColumnsInputsAndRowsOutputs) {
  GpioPort d('D');
  d.write(kModer, Width::k32, 0x55005555u);
  EXPECT_EQ(d.chip_driven(), 0xF0FFu);
  d.write(kModer, Width::k32, 0x00005555u);
  EXPECT_EQ(d.chip_driven(), 0x00FFu);
}

// Level of one pin for each combination of mode, output type, pull, output
// data and outside drive.
TEST(Gpio, PinLevelModel) {
  struct Case {
    const char* what;
    uint32_t mode, otype, pull, odr;
    int outside;  // -1 released, else the driven level
    bool level;
  };
  const Case cases[] = {
      {"push-pull output high", 1, 0, 0, 1, -1, true},
      {"push-pull output low beats outside high", 1, 0, 0, 0, 1, false},
      {"push-pull output high beats outside low", 1, 0, 2, 1, 0, true},
      {"input floating reads 0", 0, 0, 0, 1, -1, false},
      {"input pull-up", 0, 0, 1, 0, -1, true},
      {"input pull-down", 0, 0, 2, 1, -1, false},
      {"input driven high over pull-down", 0, 0, 2, 0, 1, true},
      {"input driven low over pull-up", 0, 0, 1, 0, 0, false},
      {"open-drain output low", 1, 1, 1, 0, 1, false},
      {"open-drain output high lets the pull-up show", 1, 1, 1, 1, -1, true},
      {"open-drain output high lets the outside show", 1, 1, 1, 1, 0, false},
      {"analog pin reads 0 in the input data", 3, 0, 1, 0, 1, false},
  };
  for (const Case& c : cases) {
    GpioPort e('E');
    const unsigned pin = 5;
    e.write(kModer, Width::k32, c.mode << (2 * pin));
    e.write(kOtyper, Width::k16, c.otype << pin);
    e.write(kPupdr, Width::k32, c.pull << (2 * pin));
    e.write(kOdr, Width::k8, c.odr << pin);
    if (c.outside >= 0) e.drive(1u << pin, static_cast<uint16_t>(c.outside << pin));
    EXPECT_EQ((e.read(kIdr, Width::k8).value >> pin) & 1u, c.level ? 1u : 0u) << c.what;
  }
}

TEST(Gpio, IdlePatternOnPortEChangesNoInputPin) {
  GpioPort e('E');
  e.write(kModer, Width::k32, 0x00005500u);  // latchcount: 4-7 outputs, 0-3 inputs
  e.drive(0x000F, 0x0005);                   // flip-flop board drives 0-3
  Recorder rec;
  e.add_listener(&rec);
  e.write(kOdr, Width::k8, 0x8F);
  EXPECT_EQ(e.levels() & 0xFFu, 0x85u) << "pin 7 high, 4-6 low, 0-3 as driven";
  ASSERT_EQ(rec.changes.size(), 1u);
  EXPECT_EQ((rec.changes[0].old_levels ^ rec.changes[0].new_levels) & 0x0Fu, 0u);
  // Writing the same pattern again changes no level and tells nobody.
  e.write(kOdr, Width::k8, 0x8F);
  EXPECT_EQ(rec.changes.size(), 1u);
  e.remove_listener(&rec);
}

// A listener that answers a change by driving another pin (as the keypad
// does) sees the final levels, and the port settles.
TEST(Gpio, ListenerDrivingPinsSettles) {
  GpioPort d('D');
  d.write(kModer, Width::k32, 0x01000000u);  // pin 12 output, rest inputs
  struct Follower final : PinListener {
    void pins_changed(PinPort& p, uint16_t, uint16_t n) override {
      p.drive(1u << 8, (n >> 12) & 1u ? (1u << 8) : 0);  // pin 8 follows pin 12
      ++calls;
    }
    int calls = 0;
  } follower;
  d.add_listener(&follower);
  d.write(kOdr + 1, Width::k8, 0x10);
  EXPECT_EQ(d.levels(), 0x1100u);
  d.write(kOdr + 1, Width::k8, 0x00);
  EXPECT_EQ(d.levels(), 0x0000u);
  EXPECT_LE(follower.calls, 4);
  d.remove_listener(&follower);
}

// Listeners hear of a pin that the chip starts or stops driving even when its
// level stays: an input pulled up that becomes an output driving 1.
TEST(Gpio, ListenersHearOfDriveChangesAtAnUnchangedLevel) {
  GpioPort d('D');
  d.write(kPupdr, Width::k32, 1u << 26);     // pin 13 pulled up
  d.write(kOdr + 1, Width::k8, 0x20);        // its output data 1, still an input
  Recorder rec;
  d.add_listener(&rec);
  d.write(kModer, Width::k32, 1u << 26);     // pin 13 output: driven high
  EXPECT_EQ(d.levels(), 1u << 13);
  EXPECT_EQ(d.chip_driven(), 1u << 13);
  EXPECT_EQ(rec.changes.size(), 1u) << "the chip took the pin";
  d.write(kModer, Width::k32, 0);            // input again: the pull holds it high
  EXPECT_EQ(d.levels(), 1u << 13);
  EXPECT_EQ(d.chip_driven(), 0u);
  EXPECT_EQ(rec.changes.size(), 2u) << "the chip let the pin go";
  d.write(kModer, Width::k32, 0);            // nothing changes: nobody is told
  EXPECT_EQ(rec.changes.size(), 2u);
  d.remove_listener(&rec);
}

TEST(Gpio, BitSetResetRegister) {
  GpioPort d('D');
  d.write(kModer, Width::k32, 0x55555555u);
  d.write(kOdr, Width::k16, 0x00F0);
  d.write(GpioPort::kBsrr, Width::k32, 0x00300001u);  // reset 4-5, set 0
  EXPECT_EQ(d.odr(), 0x00C1u);
  EXPECT_EQ(d.read(GpioPort::kBsrr, Width::k32).value, 0u);
}

TEST(Gpio, RegisterPhrasesAndListedAccesses) {
  GpioPort d('D'), e('E');
  struct Case {
    GpioPort* port;
    uint32_t offset;
    Width w;
    const char* name;
    bool listed;
  };
  const Case cases[] = {
      {&d, kModer, Width::k32, "port D mode register", true},
      {&d, kOtyper, Width::k16, "port D output-type register", true},
      {&d, kOtyper, Width::k32, "port D output-type register", false},
      {&d, GpioPort::kOspeedr, Width::k32, "port D speed register", true},
      {&d, kPupdr, Width::k32, "port D pull register", true},
      {&d, kIdr + 1, Width::k8, "port D high input byte", true},
      {&d, kOdr, Width::k8, "port D low output byte", true},
      {&d, kOdr + 1, Width::k8, "port D high output byte", true},
      {&e, kIdr, Width::k8, "port E input byte", true},
      {&e, kOdr, Width::k8, "port E output byte", true},
      {&e, kOdr, Width::k32, "port E output data register", false},
      // The map is per port: port E has no output-type access and no high
      // bytes, port D's input data is read only through its high byte.
      {&e, kModer, Width::k32, "port E mode register", true},
      {&e, GpioPort::kOspeedr, Width::k32, "port E speed register", true},
      {&e, kPupdr, Width::k32, "port E pull register", true},
      {&e, kOtyper, Width::k16, "port E output-type register", false},
      {&e, kIdr + 1, Width::k8, "port E high input byte", false},
      {&e, kOdr + 1, Width::k8, "port E high output byte", false},
      {&d, kIdr, Width::k8, "port D low input byte", false},
  };
  for (const Case& c : cases) {
    ASSERT_NE(c.port->register_name(c.offset, c.w), nullptr) << c.name;
    EXPECT_STREQ(c.port->register_name(c.offset, c.w), c.name);
    // Input data is listed for reads, everything else for writes.
    const bool unlisted = c.offset / 4 == kIdr / 4 ? c.port->read(c.offset, c.w).unlisted
                                                  : c.port->write(c.offset, c.w, 0).unlisted;
    EXPECT_EQ(unlisted, !c.listed) << c.name;
  }
  EXPECT_EQ(d.register_name(0x100, Width::k32), nullptr);
  EXPECT_TRUE(d.read(0x100, Width::k32).unlisted);
  EXPECT_EQ(d.read(0x100, Width::k32).value, 0u);
}

// A trace that records pin changes hears the fast-forward's passes through
// the bus (their beginning, and how many were skipped); a listener whose
// state is in the pins, and a port that no one traces, hear nothing.
struct PassRecorder final : PinListener {
  explicit PassRecorder(bool in_pins) : in_pins(in_pins) {}
  void pins_changed(PinPort&, uint16_t, uint16_t) override {}
  bool state_in_pins() const override { return in_pins; }
  bool repeats_pass() const override { return true; }
  void pass_begins() override { ++begins; }
  void pass_repeated(uint64_t passes, uint64_t period) override { repeated.push_back({passes, period}); }
  bool in_pins;
  unsigned begins = 0;
  std::vector<std::pair<uint64_t, uint64_t>> repeated;
};

TEST(Gpio, OnlyRecordingListenersHearTheFastForwardsPasses) {
  GpioPort d('D'), e('E');
  Bus bus;
  bus.map(GpioPort::kBase + 3 * GpioPort::kStride, GpioPort::kSize, d, "port D");
  bus.map(GpioPort::kBase + 4 * GpioPort::kStride, GpioPort::kSize, e, "port E");
  PassRecorder trace(false), keypad(true), late(false);
  d.add_listener(&keypad);
  e.add_listener(&keypad);
  EXPECT_FALSE(d.hears_passes());
  bus.begin_probe();
  bus.end_probe();
  bus.replay_probe(5, 12);
  EXPECT_EQ(keypad.begins, 0u);
  EXPECT_TRUE(keypad.repeated.empty());

  d.add_listener(&trace);
  EXPECT_TRUE(d.hears_passes());
  EXPECT_FALSE(e.hears_passes());
  bus.begin_probe();
  bus.end_probe();
  bus.replay_probe(5, 12);
  EXPECT_EQ(trace.begins, 1u);
  EXPECT_EQ(trace.repeated, (std::vector<std::pair<uint64_t, uint64_t>>{{5, 12}}));
  EXPECT_EQ(keypad.begins, 0u);

  // A listener added after the mapping is heard as well; one removed, no more.
  e.add_listener(&late);
  d.remove_listener(&trace);
  EXPECT_FALSE(d.hears_passes());
  bus.begin_probe();
  bus.end_probe();
  bus.replay_probe(3, 7);
  EXPECT_EQ(trace.begins, 1u);
  EXPECT_EQ(late.begins, 1u);
  EXPECT_EQ(late.repeated, (std::vector<std::pair<uint64_t, uint64_t>>{{3, 7}}));
  e.remove_listener(&late);
  bus.begin_probe();
  bus.end_probe();
  EXPECT_EQ(late.begins, 1u);
}

}  // namespace
}  // namespace labsim
