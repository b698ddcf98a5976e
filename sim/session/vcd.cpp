// The pin and interrupt trace and its VCD form.
#include "sim/session/vcd.h"

#include <cerrno>
#include <cstring>

#include "sim/chip/gpio.h"

namespace labsim {

const std::vector<TraceIrqLine>& trace_irq_lines() {
  static const std::vector<TraceIrqLine> lines = {
      {6, "EXTI0"}, {7, "EXTI1"}, {8, "EXTI2"}, {9, "EXTI3"}, {10, "EXTI4"},
      {23, "EXTI9_5"}, {40, "EXTI15_10"}, {54, "TIM6_DAC"},
  };
  return lines;
}

namespace vcd {
namespace {

constexpr unsigned kSysTick = 15;

// Identifier codes: PD0-15 are '!'..'0', PE0-15 the next sixteen, then the
// interrupt lines, then SysTick.
std::string id_of(unsigned signal) {
  std::string id;
  do {
    id += static_cast<char>('!' + signal % 94);
    signal /= 94;
  } while (signal);
  return id;
}
unsigned irq_signal(unsigned i) { return 32 + i; }
unsigned systick_signal() { return 32 + static_cast<unsigned>(trace_irq_lines().size()); }
unsigned reset_signal() { return systick_signal() + 1; }

void bit_line(std::string& out, bool v, unsigned signal) {
  out += v ? '1' : '0';
  out += id_of(signal);
  out += '\n';
}

}  // namespace

uint64_t picoseconds(uint64_t cycle) {
  // 168 MHz: 5952.38 ps a cycle, rounded down. The part of a second times
  // 10^12 needs up to 68 bits (it passes 64 past 18.4M cycles, 0.11 s into
  // each second), so the product is taken in 128 bits.
  const uint64_t hz = Scheduler::kCpuHz;
  const unsigned __int128 part = static_cast<unsigned __int128>(cycle % hz) * 1'000'000'000'000ull / hz;
  return cycle / hz * 1'000'000'000'000ull + static_cast<uint64_t>(part);
}

std::string header(uint16_t d, uint16_t e, uint32_t irq) {
  std::string out =
      "$version labsim $end\n"
      "$comment pins of ports D and E and the interrupt lines; time from the start of the run, "
      "counting on over a reset of the board (a pulse on reset) $end\n"
      "$timescale 1ps $end\n"
      "$scope module board $end\n"
      "$var wire 1 " + id_of(reset_signal()) + " reset $end\n";
  for (char port : {'D', 'E'}) {
    out += std::string("$scope module port_") + char(port + 32) + " $end\n";
    for (unsigned pin = 0; pin < 16; ++pin) {
      unsigned signal = (port == 'D' ? 0 : 16) + pin;
      out += "$var wire 1 " + id_of(signal) + " P" + port + std::to_string(pin) + " $end\n";
    }
    out += "$upscope $end\n";
  }
  out += "$scope module interrupts $end\n";
  const auto& lines = trace_irq_lines();
  for (unsigned i = 0; i < lines.size(); ++i) {
    out += "$var wire 1 " + id_of(irq_signal(i)) + " " + lines[i].name + " $end\n";
  }
  out += "$var wire 1 " + id_of(systick_signal()) + " SysTick $end\n";
  out += "$upscope $end\n$upscope $end\n$enddefinitions $end\n#0\n$dumpvars\n";
  for (unsigned pin = 0; pin < 16; ++pin) bit_line(out, (d >> pin) & 1, pin);
  for (unsigned pin = 0; pin < 16; ++pin) bit_line(out, (e >> pin) & 1, 16 + pin);
  for (unsigned i = 0; i < lines.size(); ++i) bit_line(out, (irq >> i) & 1, irq_signal(i));
  bit_line(out, false, systick_signal());
  bit_line(out, false, reset_signal());
  out += "$end\n";
  return out;
}

std::string changes(uint16_t from_d, uint16_t from_e, uint32_t from_irq, uint16_t d, uint16_t e, uint32_t irq) {
  std::string out;
  for (unsigned pin = 0; pin < 16; ++pin)
    if (((from_d ^ d) >> pin) & 1) bit_line(out, (d >> pin) & 1, pin);
  for (unsigned pin = 0; pin < 16; ++pin)
    if (((from_e ^ e) >> pin) & 1) bit_line(out, (e >> pin) & 1, 16 + pin);
  for (unsigned i = 0; i < trace_irq_lines().size(); ++i)
    if (((from_irq ^ irq) >> i) & 1) bit_line(out, (irq >> i) & 1, irq_signal(i));
  return out;
}

// Turns events into timed VCD lines, keeping the levels written so far. A
// SysTick or reset pulse is high for one cycle; its fall is written before
// the first later time stamp, so time stamps never go back.
struct Emitter {
  uint16_t d = 0, e = 0;
  uint32_t irq = 0;
  uint64_t last_time = 0;
  bool stamped = false;         // a time stamp for last_time is out
  uint64_t pulse_fall = 0;      // when the SysTick pulse falls (0: none pending)
  uint64_t reset_fall = 0;      // when the reset pulse falls (0: none pending)

  void stamp(std::string& out, uint64_t t) {
    if (stamped && t == last_time) return;
    out += "#" + std::to_string(t) + "\n";
    last_time = t;
    stamped = true;
  }
  // The pulses' falls due by `t`, the earlier first.
  void settle(std::string& out, uint64_t t) {
    for (;;) {
      uint64_t* fall = nullptr;
      unsigned signal = 0;
      if (pulse_fall != 0 && t >= pulse_fall) {
        fall = &pulse_fall;
        signal = systick_signal();
      }
      if (reset_fall != 0 && t >= reset_fall && (!fall || reset_fall < *fall)) {
        fall = &reset_fall;
        signal = reset_signal();
      }
      if (!fall) return;
      stamp(out, *fall);
      bit_line(out, false, signal);
      *fall = 0;
    }
  }
  // A reset of the board at `t` (picoseconds; `fall` one cycle later): the
  // reset line pulses and the interrupt lines fall, as the reset clears them.
  void reset(std::string& out, uint64_t t, uint64_t fall) {
    if (t < last_time) t = last_time;
    settle(out, t);
    stamp(out, t);
    out += changes(d, e, irq, d, e, 0);
    irq = 0;
    if (reset_fall == 0) bit_line(out, true, reset_signal());
    reset_fall = fall;
  }
  void add(std::string& out, const PinEvent& ev) {
    uint64_t t = picoseconds(ev.cycle);
    if (t < last_time) t = last_time;
    settle(out, t);
    uint16_t nd = d, ne = e;
    uint32_t nirq = irq;
    switch (ev.kind) {
      case PinEvent::Kind::kPortD: nd = ev.value; break;
      case PinEvent::Kind::kPortE: ne = ev.value; break;
      case PinEvent::Kind::kIrqLine: nirq = ev.value ? (irq | (1u << ev.line)) : (irq & ~(1u << ev.line)); break;
      case PinEvent::Kind::kExceptionPulse:
        if (ev.line == kSysTick) {
          stamp(out, t);
          if (pulse_fall == 0) bit_line(out, true, systick_signal());
          pulse_fall = picoseconds(ev.cycle + 1);
        }
        return;
    }
    std::string lines = changes(d, e, irq, nd, ne, nirq);
    if (!lines.empty()) {
      stamp(out, t);
      out += lines;
    }
    d = nd;
    e = ne;
    irq = nirq;
  }
  // The end of the trace: a pending fall, then the end time itself, so that
  // viewers show the run's whole length.
  void finish(std::string& out, uint64_t t) {
    if (t < last_time) t = last_time;
    settle(out, UINT64_MAX);
    if (t > last_time) stamp(out, t);
  }
};

}  // namespace vcd

namespace {
size_t power_of_two_at_least(size_t n) {
  size_t p = 1;
  while (p < n) p <<= 1;
  return p;
}
}  // namespace

PinTrace::PinTrace(size_t capacity)
    : ring_(power_of_two_at_least(capacity)), mask_(ring_.size() - 1) {}

PinTrace::~PinTrace() { close_file(); }

uint64_t PinTrace::now() const { return scheduler_ ? scheduler_->now() : 0; }

void PinTrace::attach(Machine& machine) {
  Board& board = machine.board();
  scheduler_ = &machine.scheduler();
  port_d_ = &board.gpio('D');
  port_e_ = &board.gpio('E');
  port_d_->add_listener(this);
  port_e_->add_listener(this);
  board.set_interrupt_observer(this);
  const uint64_t t = scheduler_->now();
  follow_time(t);
  // Interrupt lines start low on a new board; the pins are what they are.
  current_.irq = 0;
  record({t, PinEvent::Kind::kPortD, 0, port_d_->levels()});
  record({t, PinEvent::Kind::kPortE, 0, port_e_->levels()});
}

bool PinTrace::attached(Machine& machine) const { return machine.board().interrupt_observer() == this; }

void PinTrace::detach(Machine& machine) {
  if (!attached(machine)) return;
  machine.board().set_interrupt_observer(nullptr);
  port_d_->remove_listener(this);
  port_e_->remove_listener(this);
  port_d_ = port_e_ = nullptr;
}

void PinTrace::apply(Levels& levels, const PinEvent& ev) {
  switch (ev.kind) {
    case PinEvent::Kind::kPortD: levels.d = ev.value; break;
    case PinEvent::Kind::kPortE: levels.e = ev.value; break;
    case PinEvent::Kind::kIrqLine:
      if (ev.value) levels.irq |= 1u << ev.line;
      else levels.irq &= ~(1u << ev.line);
      break;
    case PinEvent::Kind::kExceptionPulse: break;
  }
}

void PinTrace::follow_time(uint64_t t) {
  uint64_t last = next_seq_ == first_seq_ ? start_cycle() : at(next_seq_ - 1).cycle;
  if (t >= last) return;
  // The machine was reset in place (time went back to 0): the trace starts
  // again with the run, from the levels as they are.
  first_seq_ = next_seq_;
  repeat_.active = false;
  start_cycle_ = t;
  current_.irq = 0;
  before_ring_ = current_;
}

void PinTrace::sync() {
  if (scheduler_) follow_time(scheduler_->now());
}

void PinTrace::machine_reset(uint64_t cycle) {
  if (file_) {
    file_emitter_->reset(file_pending_, vcd::picoseconds(file_base_ + cycle), vcd::picoseconds(file_base_ + cycle + 1));
    file_base_ += cycle;
    if (file_pending_.size() >= kFileBlock) flush_file();
  }
  // The ring starts with the new run, from the levels as they are; the
  // board's reset then brings the pins' new levels at time 0.
  first_seq_ = next_seq_;
  repeat_.active = false;
  start_cycle_ = 0;
  current_.irq = 0;
  before_ring_ = current_;
  in_pass_ = false;
}

void PinTrace::record(const PinEvent& ev) {
  follow_time(ev.cycle);
  // The common case first: a port event with no level changed.
  if ((ev.kind == PinEvent::Kind::kPortD && ev.value == current_.d) ||
      (ev.kind == PinEvent::Kind::kPortE && ev.value == current_.e))
    return;
  Levels after = current_;
  apply(after, ev);
  // A change to the same levels (a port's driven set changed) is no change.
  if (ev.kind != PinEvent::Kind::kExceptionPulse && after.d == current_.d && after.e == current_.e &&
      after.irq == current_.irq)
    return;
  if (file_) {
    PinEvent at_file_time = ev;
    at_file_time.cycle += file_base_;
    file_emitter_->add(file_pending_, at_file_time);
    if (file_pending_.size() >= kFileBlock) flush_file();
  }
  current_ = after;
  push(ev);
}

void PinTrace::push(const PinEvent& ev) {
  // A pass run after a skip, or a skipped one probed again, makes the
  // repeat's next change: the repeat grows by it.
  if (repeat_.active && same_change(ev, repeat_.event(next_seq_ - repeat_.first))) {
    ++next_seq_;
    if (next_seq_ - first_seq_ > ring_.size()) drop_oldest_to(next_seq_ - ring_.size());
    return;
  }
  write_out_repeat();
  if (next_seq_ - first_seq_ == ring_.size()) drop_oldest_to(first_seq_ + 1);
  ring_[next_seq_ & mask_] = ev;
  ++next_seq_;
}

// The ring's own changes that leave it go into the levels before it; once
// the oldest change kept lies in the repeat, those follow from the pass.
void PinTrace::drop_oldest_to(uint64_t seq) {
  const uint64_t own_end = repeat_.active ? std::min(seq, repeat_.first) : seq;
  for (uint64_t q = first_seq_; q < own_end; ++q) {
    const PinEvent& oldest = ring_[q & mask_];
    apply(before_ring_, oldest);
    start_cycle_ = oldest.cycle;
  }
  first_seq_ = seq;
}

void PinTrace::write_out_repeat() {
  if (repeat_.active && first_seq_ > repeat_.first) {
    before_ring_ = levels_before_ring();
    start_cycle_ = start_cycle();
  }
  repeat_.write_out(ring_, mask_, first_seq_, next_seq_);
}

PinTrace::Levels PinTrace::levels_before_ring() const {
  if (!repeat_.active || first_seq_ <= repeat_.first) return before_ring_;
  // Each whole pass ends with the levels it began with.
  Levels levels = repeat_before_;
  const uint64_t partial = (first_seq_ - repeat_.first) % repeat_.pass.size();
  for (uint64_t i = 0; i < partial; ++i) apply(levels, repeat_.pass[static_cast<size_t>(i)]);
  return levels;
}

uint64_t PinTrace::start_cycle() const {
  if (!repeat_.active || first_seq_ <= repeat_.first) return start_cycle_;
  return repeat_.event(first_seq_ - repeat_.first - 1).cycle;
}

// The pass's changes must all be in the ring still, with room to spare.
bool PinTrace::repeats_pass() const {
  return in_pass_ && !file_ && next_seq_ - pass_first_ <= ring_.size() / 2;
}

void PinTrace::pass_begins() {
  in_pass_ = true;
  pass_first_ = next_seq_;
  pass_levels_ = current_;
}

// Each skipped pass makes the probed pass's changes again, `period` cycles
// later than the pass before; they start from the levels the pass began
// and ended with (the fast-forward skips only a pass that leaves the ports
// as they were). They become the ring's repeat, without a change written:
// when the probed pass is the repeat's newest whole pass, the skip only
// lengthens it.
void PinTrace::pass_repeated(uint64_t passes, uint64_t period) {
  if (!in_pass_) return;  // told already (by the other port)
  in_pass_ = false;
  const uint64_t k = next_seq_ - pass_first_;
  if (k == 0 || passes == 0 || k > ring_.size() / 2) return;
  if (!repeat_.goes_on(next_seq_, static_cast<size_t>(k), period)) {
    std::vector<PinEvent> pass(static_cast<size_t>(k));
    for (uint64_t i = 0; i < k; ++i) pass[static_cast<size_t>(i)] = at(pass_first_ + i);
    write_out_repeat();
    repeat_.begin(std::move(pass), period, next_seq_);
    repeat_before_ = pass_levels_;
  }
  // Each change is a store of its own, at least a cycle a change, so the
  // count stays below the cycles skipped.
  next_seq_ += passes * k;
  if (next_seq_ - first_seq_ > ring_.size()) drop_oldest_to(next_seq_ - ring_.size());
}

void PinTrace::pins_changed(PinPort& port, uint16_t, uint16_t new_levels) {
  if (!scheduler_) return;
  PinEvent::Kind kind = &port == static_cast<PinPort*>(port_d_) ? PinEvent::Kind::kPortD : PinEvent::Kind::kPortE;
  record({scheduler_->now(), kind, 0, new_levels});
}

void PinTrace::irq_line_changed(unsigned irq, bool high) {
  if (!scheduler_) return;
  const auto& lines = trace_irq_lines();
  for (unsigned i = 0; i < lines.size(); ++i) {
    if (lines[i].irq == irq) {
      record({scheduler_->now(), PinEvent::Kind::kIrqLine, static_cast<uint8_t>(i), high ? uint16_t{1} : uint16_t{0}});
      return;
    }
  }
}

void PinTrace::exception_pulsed(unsigned exception) {
  if (!scheduler_ || exception != vcd::kSysTick) return;
  record({scheduler_->now(), PinEvent::Kind::kExceptionPulse, static_cast<uint8_t>(exception), 1});
}

std::string PinTrace::open_file(const std::string& path) {
  close_file();
  file_ = std::fopen(path.c_str(), "w");
  if (!file_) return "cannot write " + path + ": " + std::strerror(errno);
  // The trace gathers whole lines and hands each block to the system in
  // one write: no buffer of the C library cuts a line between two writes.
  std::setvbuf(file_, nullptr, _IONBF, 0);
  file_path_ = path;
  file_error_.clear();
  file_emitter_ = std::make_unique<vcd::Emitter>();
  file_emitter_->d = current_.d;
  file_emitter_->e = current_.e;
  file_emitter_->irq = current_.irq;
  file_pending_ = vcd::header(current_.d, current_.e, current_.irq);
  file_emitter_->stamp(file_pending_, vcd::picoseconds(file_base_ + now()));
  flush_file();
  return "";
}

void PinTrace::flush_file() {
  if (!file_ || file_pending_.empty()) return;
  errno = 0;
  if (std::fwrite(file_pending_.data(), 1, file_pending_.size(), file_) != file_pending_.size() && file_error_.empty())
    file_error_ = errno != 0 ? std::strerror(errno) : "the system refused the data";
  file_pending_.clear();
}

std::string PinTrace::close_file() {
  if (!file_) return "";
  file_emitter_->finish(file_pending_, vcd::picoseconds(file_base_ + now()));
  flush_file();
  if (std::fclose(file_) != 0 && file_error_.empty()) file_error_ = std::strerror(errno);
  file_ = nullptr;
  file_emitter_.reset();
  return file_error_.empty() ? "" : "cannot write " + file_path_ + ": " + file_error_;
}

std::string PinTrace::vcd() const {
  const Levels before = levels_before_ring();
  std::string out = vcd::header(before.d, before.e, before.irq);
  vcd::Emitter em;
  em.d = before.d;
  em.e = before.e;
  em.irq = before.irq;
  em.stamp(out, vcd::picoseconds(start_cycle()));
  for (uint64_t seq = first_seq_; seq < next_seq_; ++seq) em.add(out, at(seq));
  em.finish(out, vcd::picoseconds(now()));
  return out;
}

}  // namespace labsim
