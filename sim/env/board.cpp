// The board: the chip's peripherals on the bus and the wired devices on
// their pins.
#include "sim/env/board.h"

#include <array>

#include "sim/chip/basic_timer.h"
#include "sim/chip/exti.h"
#include "sim/chip/gpio.h"
#include "sim/chip/syscfg.h"
#include "sim/chip/systick.h"
#include "sim/devices/flipflop_board.h"
#include "sim/devices/keypad.h"
#include "sim/devices/output_devices.h"
#include "sim/devices/switch_bank.h"

namespace labsim {

// Passes the peripherals' interrupt lines on to the core and tells the
// observer, if any, of each change.
class TappedInterrupts final : public InterruptSink {
 public:
  explicit TappedInterrupts(InterruptSink& core) : core_(core) {}
  void set_irq_line(unsigned irq, bool high) override {
    // The core takes the change before the observer hears of it.
    core_.set_irq_line(irq, high);
    if (observer) observer->irq_line_changed(irq, high);
  }
  void pend_exception(unsigned exception) override {
    core_.pend_exception(exception);
    if (observer) observer->exception_pulsed(exception);
  }
  // Arming changes no line and pends nothing, so the observer is not told.
  void set_exception_armed(unsigned exception, bool armed) override { core_.set_exception_armed(exception, armed); }

  InterruptObserver* observer = nullptr;

 private:
  InterruptSink& core_;
};

// Owns the chip blocks and the devices. Members are built in the order they are declared, whatever
// the initialiser list says: interrupts must come before the blocks that are given it, and syscfg
// before exti. The devices come last because they hold references to ports d and e.
struct Board::Impl {
  Impl(Scheduler& scheduler, InterruptSink& core, const Wiring& w)
      : wiring(w), interrupts(core), systick(scheduler, interrupts), timer6(scheduler, interrupts),
        exti(interrupts, syscfg) {
    // Port A is number 0 and port E number 4. The ports are attached before the devices, whose
    // constructors already drive pins.
    for (unsigned n = 0; n < 5; ++n) exti.attach_port(*ports[n], n);
    attach_devices();
  }
  ~Impl() {
    // The devices let their pins go; nobody should hear of it any more.
    for (GpioPort* p : ports) p->remove_listener(&exti);
    detach_devices();
  }

  void attach_devices() {
    if (wiring.keypad) keypad = std::make_unique<Keypad>(d, 8, 12);
    if (wiring.switches) switches = std::make_unique<SwitchBank>(d, 8);
    // The three output devices only read pins 0-7, so they can share them.
    if (wiring.leds) leds = std::make_unique<LedBar>(d, 0);
    if (wiring.segment) segment = std::make_unique<SevenSegment>(d, 0);
    if (wiring.two_digit) two_digit = std::make_unique<TwoDigitDisplay>(d, 0);
    if (wiring.flipflop) flipflop = std::make_unique<FlipFlopBoard>(e);
  }
  // Resetting an empty pointer does nothing, so this suits every wiring. The keypad, switch and
  // flip-flop destructors release their pins, so the ports must still be alive.
  void detach_devices() {
    keypad.reset();
    switches.reset();
    leds.reset();
    segment.reset();
    two_digit.reset();
    flipflop.reset();
  }

  Wiring wiring;
  TappedInterrupts interrupts;
  GpioPort a{'A'}, b{'B'}, c{'C'}, d{'D'}, e{'E'};
  std::array<GpioPort*, 5> ports{&a, &b, &c, &d, &e};
  SysTick systick;
  BasicTimer timer6;
  Syscfg syscfg;
  Exti exti;

  std::unique_ptr<Keypad> keypad;
  std::unique_ptr<SwitchBank> switches;
  std::unique_ptr<LedBar> leds;
  std::unique_ptr<SevenSegment> segment;
  std::unique_ptr<TwoDigitDisplay> two_digit;
  std::unique_ptr<FlipFlopBoard> flipflop;
};

Board::Board(Bus& bus, Scheduler& scheduler, InterruptSink& interrupts, const Wiring& wiring)
    : impl_(std::make_unique<Impl>(scheduler, interrupts, wiring)) {
  static constexpr const char* kPortBlocks[5] = {"port A", "port B", "port C", "port D", "port E"};
  for (unsigned n = 0; n < 5; ++n) {
    bus.map(GpioPort::kBase + GpioPort::kStride * n, GpioPort::kSize, *impl_->ports[n],
            kPortBlocks[n]);
  }
  bus.map(BasicTimer::kBase, BasicTimer::kSize, impl_->timer6, "timer 6");
  bus.map(Syscfg::kBase, Syscfg::kSize, impl_->syscfg, "system configuration");
  bus.map(Exti::kBase, Exti::kSize, impl_->exti, "external interrupts");
  bus.map(SysTick::kBase, SysTick::kSize, impl_->systick, "SysTick");
  bus.set_fast_registers(impl_->systick.fast_registers());
}

// Defined here because unique_ptr needs the complete Impl to delete it.
Board::~Board() = default;

void Board::press_key(unsigned code) {
  // Input for a device that the wiring lacks is dropped silently, here and in the three methods
  // below.
  if (impl_->keypad) impl_->keypad->press(code);
}

void Board::release_key(unsigned code) {
  if (impl_->keypad) impl_->keypad->release(code);
}

void Board::set_switches(uint8_t value) {
  if (impl_->switches) impl_->switches->set(value);
}

void Board::press_flag(unsigned n) {
  if (impl_->flipflop) impl_->flipflop->press(n);
}

PortView Board::port(char name) const {
  // An unknown name reads as a port of zeros, whereas gpio() falls back to port A.
  if (name < 'A' || name > 'E') return PortView{};
  const GpioPort& p = *impl_->ports[static_cast<unsigned>(name - 'A')];
  return PortView{p.mode(), p.odr(), p.idr()};
}

// Fields of a device that is not wired keep their defaults, so the has_ flags are what tell a
// missing device from one that reads 0.
DeviceView Board::view() const {
  const Impl& i = *impl_;
  DeviceView v;
  if (i.leds) {
    v.has_leds = true;
    v.leds = i.leds->value();
  }
  if (i.segment) {
    v.has_segment = true;
    v.segment = i.segment->value();
    v.segment_char = i.segment->character();
  }
  if (i.two_digit) {
    v.has_two_digit = true;
    v.two_digit = i.two_digit->value();
  }
  if (i.switches) {
    v.has_switches = true;
    v.switches = i.switches->value();
  }
  if (i.keypad) {
    v.has_keypad = true;
    v.keys_held = i.keypad->held();
  }
  if (i.flipflop) {
    v.has_flipflop = true;
    v.flags = i.flipflop->flags();
  }
  return v;
}

void Board::reset() {
  Impl& i = *impl_;
  // Devices first, so that the ports come out of reset with nothing driven
  // but what a device at rest drives (switches off, flags clear).
  i.detach_devices();
  // The blocks are reset in place, not rebuilt, so the objects given to the bus in the constructor
  // stay the same.
  for (GpioPort* p : i.ports) p->reset();
  i.systick.reset();
  i.timer6.reset();
  i.syscfg.reset();
  i.exti.reset();
  // New device objects start with no keys held and no flags set, and their constructors drive the
  // rest levels onto the freshly reset ports.
  i.attach_devices();
}

BoardState Board::state() const {
  const Impl& i = *impl_;
  BoardState s;
  for (unsigned n = 0; n < 5; ++n) s.ports[n] = i.ports[n]->state();
  s.systick = i.systick.state();
  s.timer6 = i.timer6.state();
  s.syscfg = i.syscfg.state();
  s.exti = i.exti.state();
  if (i.keypad) s.keypad = i.keypad->state();
  if (i.switches) s.switches = i.switches->state();
  if (i.flipflop) s.flipflop = i.flipflop->state();
  return s;
}

void Board::set_state(const BoardState& s) {
  Impl& i = *impl_;
  for (unsigned n = 0; n < 5; ++n) i.ports[n]->set_state(s.ports[n]);
  i.systick.set_state(s.systick);
  i.timer6.set_state(s.timer6);
  i.syscfg.set_state(s.syscfg);
  i.exti.set_state(s.exti);
  if (i.keypad) i.keypad->set_state(s.keypad);
  if (i.switches) i.switches->set_state(s.switches);
  if (i.flipflop) i.flipflop->set_state(s.flipflop);
}

BasicTimer& Board::timer6() { return impl_->timer6; }
GpioPort& Board::gpio(char name) {
  return *impl_->ports[name >= 'A' && name <= 'E' ? static_cast<unsigned>(name - 'A') : 0];
}
// The pointer is not owned: the observer must outlive the board or be replaced with nullptr first.
void Board::set_interrupt_observer(InterruptObserver* observer) { impl_->interrupts.observer = observer; }
InterruptObserver* Board::interrupt_observer() const { return impl_->interrupts.observer; }

}  // namespace labsim
