// The board on a real bus: block addresses, access-log phrases, the wiring
// table, and the latchcount and bytecopy roads from pins to registers and
// interrupt lines.
#include "sim/env/board.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/chip/basic_timer.h"
#include "sim/env/programs.h"
#include "tests/chip/fake_interrupts.h"

namespace labsim {
namespace {

// Keeps the access phrases in the order they arrive. A null name becomes "-", since a std::string
// cannot be made from a null pointer.
struct Log final : AccessSink {
  void on_access(const Access& a) override { names.push_back(a.name ? a.name : "-"); }
  std::vector<std::string> names;
};

class BoardTest : public ::testing::Test {
 protected:
  // Call this before anything that uses board, which is null until then. A failed ASSERT leaves
  // build but not the calling test, so wiring has to name an entry of the table.
  void build(const char* wiring) {
    const Wiring* w = find_wiring(wiring);
    ASSERT_NE(w, nullptr) << wiring;
    board = std::make_unique<Board>(bus, scheduler, irqs, *w);
  }
  uint32_t rd(uint32_t addr, Width w) {
    BusResult r = bus.read(addr, w);
    EXPECT_EQ(r.fault, Fault::kNone) << std::hex << addr;
    return r.value;
  }
  void wr(uint32_t addr, Width w, uint32_t v) {
    EXPECT_EQ(bus.write(addr, w, v).fault, Fault::kNone) << std::hex << addr;
  }

  // board comes last so that it is destroyed before the bus, scheduler and interrupts it was built
  // with.
  Bus bus;
  Scheduler scheduler;
  FakeInterrupts irqs{&scheduler};
  std::unique_ptr<Board> board;
};

TEST(Wiring, TableNamesEveryProgram) {
  std::vector<std::string> names;
  for (const Program& p : kPrograms) {
    if (p.kind == ProgramKind::kLabImage) names.push_back(p.name);
  }
  EXPECT_EQ(names.size(), 8u) << "the course has eight lab images";
  // Added after the count, so that this wiring is checked like the others without being taken for
  // a lab image.
  names.push_back("none");
  for (const std::string& name : names) {
    const Wiring* w = find_wiring(name);
    ASSERT_NE(w, nullptr) << name;
    EXPECT_FALSE(w->description.empty()) << name;
  }
  EXPECT_EQ(find_wiring("nosuch"), nullptr);
  EXPECT_TRUE(find_wiring("bytecopy")->switches && find_wiring("bytecopy")->leds);
  EXPECT_TRUE(find_wiring("pressonce")->keypad && find_wiring("pressonce")->segment);
  EXPECT_TRUE(find_wiring("latchcount")->flipflop && find_wiring("latchcount")->leds);
  EXPECT_TRUE(find_wiring("tickwatch")->two_digit);
  EXPECT_TRUE(find_wiring("chasegame")->keypad && find_wiring("chasegame")->display);
}

TEST_F(BoardTest, AccessLogPhrases) {
  build("none");
  Log log;
  bus.set_access_sink(&log);
  wr(0x40021014, Width::k8, 0x8F);
  rd(0x40020C11, Width::k8);
  wr(0x40020C04, Width::k16, 0);
  rd(0xE000E010, Width::k32);
  rd(0x40001010, Width::k16);
  rd(0x40013808, Width::k16);
  rd(0x40013C14, Width::k32);
  bus.set_access_sink(nullptr);
  const std::vector<std::string> expected = {
      "port E output byte", "port D high input byte", "port D output-type register",
      "SysTick control and status register", "timer 6 status register",
      "external-interrupt configuration register 1", "pending register"};
  EXPECT_EQ(log.names, expected);
  EXPECT_TRUE(bus.unlisted().empty()) << bus.unlisted().front().address;
  // An unlisted access works as the chip does and leaves a warning.
  EXPECT_EQ(rd(0x40020C10, Width::k32), 0u);
  EXPECT_EQ(bus.unlisted().size(), 1u);
  // Between the blocks there is nothing.
  EXPECT_EQ(bus.read(0x40021400, Width::k32).fault, Fault::kUnmapped);  // port F
  EXPECT_EQ(bus.read(0x40001400, Width::k32).fault, Fault::kUnmapped);  // timer 7
}

// Every access of the register table, at its width, passes the audit
// silently; a neighbour the table does not list leaves one warning.
TEST_F(BoardTest, AuditFollowsTheRegisterTable) {
  build("none");
  struct Access {
    uint32_t addr;
    Width w;
    bool write;
  };
  const Access listed[] = {
      {0x40020C00, Width::k32, true},  {0x40020C04, Width::k16, true},
      {0x40020C08, Width::k32, true},  {0x40020C0C, Width::k32, true},
      {0x40020C11, Width::k8, false},  {0x40020C14, Width::k8, true},
      {0x40020C15, Width::k8, true},   {0x40021000, Width::k32, true},
      {0x40021008, Width::k32, true},  {0x4002100C, Width::k32, true},
      {0x40021010, Width::k8, false},  {0x40021014, Width::k8, true},
      {0xE000E010, Width::k32, true},  {0xE000E010, Width::k32, false},
      {0xE000E014, Width::k32, true},  {0xE000E018, Width::k32, true},
      {0x40001000, Width::k16, false}, {0x40001000, Width::k16, true},
      {0x4000100C, Width::k16, false}, {0x4000100C, Width::k16, true},
      {0x40001010, Width::k16, false}, {0x40001010, Width::k16, true},
      {0x40001028, Width::k16, true},  {0x4000102C, Width::k16, true},
      {0x40013808, Width::k16, false}, {0x40013808, Width::k16, true},
      {0x40013C00, Width::k32, false}, {0x40013C00, Width::k32, true},
      {0x40013C08, Width::k32, false}, {0x40013C08, Width::k32, true},
      {0x40013C0C, Width::k32, false}, {0x40013C0C, Width::k32, true},
      {0x40013C14, Width::k32, false}, {0x40013C14, Width::k32, true},
  };
  for (const Access& a : listed) {
    if (a.write) {
      wr(a.addr, a.w, 0);
    } else {
      rd(a.addr, a.w);
    }
    EXPECT_TRUE(bus.warnings().empty()) << std::hex << a.addr;
  }
  const Access unlisted[] = {
      {0x40021004, Width::k16, true},  // port E output type
      {0x40021011, Width::k8, false},  // port E high input byte
      {0x40021015, Width::k8, true},   // port E high output byte
      {0x40020C10, Width::k8, false},  // port D low input byte
      {0x40020C14, Width::k16, true},  // port D output data as a halfword
      {0x40001024, Width::k16, false}, // timer 6 counter
      {0x40013C10, Width::k32, true},  // software interrupt event register
      {0x4001380C, Width::k16, true},  // external-interrupt configuration register 2
  };
  size_t expected = 0;
  for (const Access& a : unlisted) {
    if (a.write) {
      wr(a.addr, a.w, 0);
    } else {
      rd(a.addr, a.w);
    }
    EXPECT_EQ(bus.unlisted().size(), ++expected) << std::hex << a.addr;
  }
}

TEST_F(BoardTest, BytecopyRoad) {
  build("bytecopy");
  // Each pin has two mode bits: 0x5555 makes pins 0 to 7 outputs, and the zeros above leave pins 8
  // to 15 as inputs.
  wr(0x40020C00, Width::k32, 0x00005555);
  for (uint8_t v : {0x00, 0xFF, 0x01, 0x80}) {
    board->set_switches(v);
    wr(0x40020C14, Width::k8, rd(0x40020C11, Width::k8));
    EXPECT_EQ(board->view().leds, v);
  }
  const PortView d = board->port('D');
  EXPECT_EQ(d.mode, 0x00005555u);
  // After the last value, 0x80, the high byte holds the switches and the low byte reads back the
  // driven outputs.
  EXPECT_EQ(d.idr, 0x8080u);
  EXPECT_EQ(d.odr, 0x0080u);
  EXPECT_TRUE(board->view().has_switches);
  EXPECT_FALSE(board->view().has_keypad);
}

// The latchcount road: set-up, a button, the edge, the handler's accesses.
TEST_F(BoardTest, LatchcountRoad) {
  build("latchcount");
  // Makes pins 4 to 7 of port E outputs and leaves pins 0 to 3 as inputs.
  wr(0x40021000, Width::k32, 0x00005500);
  wr(0x4002100C, Width::k32, 0);
  wr(0x40021008, Width::k32, 0x0000FF00);
  wr(0x40021014, Width::k8, 0x00);
  // Raises pins 4 to 6, the acknowledge lines of flags 0 to 2; the 0x8F that follows drops them
  // again. The low four bits of 0x8F belong to input pins and drive nothing.
  wr(0x40021014, Width::k8, 0x70);
  wr(0x40021014, Width::k8, 0x8F);
  wr(0x40013808, Width::k16, rd(0x40013808, Width::k16) | 0x4000);
  wr(0x40013C00, Width::k32, rd(0x40013C00, Width::k32) | 0x8);
  wr(0x40013C08, Width::k32, rd(0x40013C08, Width::k32) | 0x8);
  wr(0x40013C0C, Width::k32, rd(0x40013C0C, Width::k32) & ~0x8u);
  EXPECT_FALSE(irqs.lines[9]);

  for (unsigned flag : {0u, 1u, 2u}) {
    board->press_flag(flag);
    EXPECT_TRUE(irqs.lines[9]) << "flag " << flag;
    // Pin 3 goes high along with the flag's own pin, so flag 1 reads 0x2 | 0x8 = 0xA. Pin 3 is
    // what raises the request.
    EXPECT_EQ(rd(0x40021010, Width::k8) & 0x0Fu, (1u << flag) | 0x8u);
    ASSERT_EQ(rd(0x40013C14, Width::k32) & 0x8u, 0x8u);
    // A pending bit is cleared by writing one to it. Pin 3 is still high here, but without a new
    // rising edge the request stays cleared.
    wr(0x40013C14, Width::k32, rd(0x40013C14, Width::k32) | 0x8);
    EXPECT_FALSE(irqs.lines[9]);
    wr(0x40021014, Width::k8, 0x10u << flag);  // acknowledge
    EXPECT_EQ(board->view().flags, 0u);
    EXPECT_EQ(rd(0x40013C14, Width::k32), 0u) << "the falling edge is not a request";
    wr(0x40021014, Width::k8, 0x8F);
  }
}

TEST_F(BoardTest, TimerUpdatesReachInterruptFiftyFour) {
  build("tickwatch");
  wr(0x40001028, Width::k16, 83);
  wr(0x4000102C, Width::k16, 9999);
  wr(0x4000100C, Width::k16, 1);
  // A start other than zero shows that the update is timed from the enabling write, not from the
  // clock's origin.
  scheduler.set_now(100);
  wr(0x40001000, Width::k16, 1);
  // A reload value of 9999 gives 10000 counts, and with prescaler 83 the expected 20000 comes to
  // two scheduler units per count.
  EXPECT_EQ(board->timer6().next_update(), 100u + 20000u);
  scheduler.set_now(100 + 20000);
  scheduler.run_due();
  EXPECT_TRUE(irqs.lines[54]);
}

TEST_F(BoardTest, ResetRestoresRegistersAndRestsDevices) {
  build("pressonce");
  // Pins 0 to 7 and 12 to 15 become outputs and pins 8 to 11 inputs. The next write pulls those
  // inputs down, so they read 0 unless a key joins them to a high output.
  wr(0x40020C00, Width::k32, 0x55005555);
  wr(0x40020C0C, Width::k32, 0x00AA0000);
  wr(0x40020C15, Width::k8, 0xF0);
  board->press_key(0x5);
  // All four driven pins read high as 0xF0, and key 5 raises pin 9, which is bit 1 of this byte.
  EXPECT_EQ(rd(0x40020C11, Width::k8), 0xF2u);
  wr(0x40020C14, Width::k8, 0x3F);
  EXPECT_EQ(board->view().segment_char, '0');
  board->reset();
  EXPECT_EQ(board->port('D').mode, 0u);
  EXPECT_EQ(board->port('D').idr, 0u);
  EXPECT_EQ(board->view().keys_held, 0u);
  EXPECT_EQ(board->view().segment_char, ' ');
  // Still mapped and wired after the reset.
  wr(0x40020C00, Width::k32, 0x55005555);
  wr(0x40020C0C, Width::k32, 0x00AA0000);
  // Drives pin 15 alone, and key 0 then raises pin 9: 0x80 | 0x02 = 0x82. The port had to be set
  // up again because the reset returned its mode to 0.
  wr(0x40020C15, Width::k8, 0x80);
  board->press_key(0x0);
  EXPECT_EQ(rd(0x40020C11, Width::k8), 0x82u);
}

}  // namespace
}  // namespace labsim
