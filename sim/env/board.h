// The board around the core: the chip's peripherals mapped on the bus and
// the devices wired to their pins, chosen per program by its wiring.
#pragma once

#include <cstdint>
#include <array>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/interrupts.h"
#include "sim/bus/scheduler.h"
#include "sim/chip/basic_timer.h"
#include "sim/chip/exti.h"
#include "sim/chip/gpio.h"
#include "sim/chip/syscfg.h"
#include "sim/chip/systick.h"
#include "sim/devices/flipflop_board.h"
#include "sim/devices/keypad.h"
#include "sim/devices/switch_bank.h"
#include "sim/env/programs.h"

namespace labsim {


// Which devices a program uses and where (one row of the wiring table, taken
// from the program table, sim/env/programs.h).
struct Wiring : DeviceSet {
  std::string name;         // program name: "bytecopy", ...; "none" for a bare board
  std::string description;  // one line for `labsim list`
};

// The wiring table: every lab image of the program table, then "none" (a
// bare board); find_wiring() gives nullptr for an unknown name.
const std::vector<Wiring>& wirings();
const Wiring* find_wiring(const std::string& name);

// What a port shows: its mode register, output data and input data (pin levels).
struct PortView {
  uint32_t mode = 0;
  uint32_t odr = 0;
  uint32_t idr = 0;
};

// What the wired devices show and hold, for reports and front ends.
struct DeviceView {
  bool has_leds = false;
  uint8_t leds = 0;
  bool has_segment = false;
  uint8_t segment = 0;      // the pattern on pins 0-7
  char segment_char = ' ';  // the hexadecimal digit it shows, '?' for no digit, ' ' when dark
  bool has_two_digit = false;
  uint8_t two_digit = 0;    // the packed byte: tens in bits 4-7, ones in bits 0-3
  bool has_switches = false;
  uint8_t switches = 0;
  bool has_keypad = false;
  uint16_t keys_held = 0;   // bit k: key code k held
  bool has_flipflop = false;
  uint8_t flags = 0;        // bit k: flag k set
};

// Hears the interrupt lines that the chip's peripherals drive (traces of a
// run): a line's level, or a system exception made pending as a pulse.
class InterruptObserver {
 public:
  virtual ~InterruptObserver() = default;
  virtual void irq_line_changed(unsigned irq, bool high) = 0;
  virtual void exception_pulsed(unsigned exception) = 0;
};

// Every chip register and every device's state, as a value (the session's
// history); a device the wiring lacks keeps its state at rest.
struct BoardState {
  std::array<GpioState, 5> ports{};
  SysTickState systick;
  BasicTimerState timer6;
  SyscfgState syscfg;
  ExtiState exti;
  KeypadState keypad;
  SwitchBankState switches;
  FlipFlopState flipflop;
  bool operator==(const BoardState&) const = default;
};

// Block addresses of the chip on the bus (the system control space around
// SysTick belongs to the core).
//   GPIO port A..E  0x40020000 + 0x400 * n, 0x400 each
//   timer 6         0x40001000, 0x400
//   SYSCFG          0x40013800, 0x400
//   EXTI            0x40013C00, 0x400
//   SysTick         0xE000E010, 0x10
class Board {
 public:
  // Builds the chip (GPIO ports A-E, SysTick, timer 6, SYSCFG, EXTI) with its
  // reset values, maps it on `bus`, and attaches the wiring's devices. The
  // peripherals register their events on `scheduler`: destroy the Board
  // before Scheduler::reset() forgets them.
  Board(Bus& bus, Scheduler& scheduler, InterruptSink& interrupts, const Wiring& wiring);
  ~Board();
  Board(const Board&) = delete;
  Board& operator=(const Board&) = delete;

  // Inputs. Key codes 0x0-0xF as the key table gives them.
  void press_key(unsigned code);
  void release_key(unsigned code);
  void set_switches(uint8_t value);
  void press_flag(unsigned n);  // flip-flop button n (0-2)

  PortView port(char name) const;  // 'A'..'E'
  DeviceView view() const;

  // Every register back to its reset value and every device to rest (keys
  // up, switches 0, flags clear), at the scheduler's current time; the
  // mapping on the bus stays. For a restart that sets the time back to 0
  // with Scheduler::set_now(0) first.
  void reset();

  // The board's state as a value, and back in place (the mapping, the
  // scheduler's events and the listeners stay; the scheduler's times are
  // the machine's to put back).
  BoardState state() const;
  void set_state(const BoardState& s);

  // Chip blocks themselves, for tests: timer 6 for its restart, a GPIO port
  // ('A'..'E') for a listener on its pins.
  BasicTimer& timer6();
  GpioPort& gpio(char name);
  // One observer of the interrupt lines (nullptr: none); it stays across
  // reset().
  void set_interrupt_observer(InterruptObserver* observer);
  InterruptObserver* interrupt_observer() const;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace labsim
