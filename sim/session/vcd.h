// A trace of the pins of ports D and E and of the chip's interrupt lines,
// kept as a bounded ring of changes (for a live view) and written as a VCD
// file (value change dump: GTKWave, PulseView).
//
//   PinTrace trace(1 << 18);
//   trace.attach(machine);           // stays across machine.reset()
//   trace.open_file("run.vcd");      // optional: every change also to a file
//   ... run ...
//   std::string text = trace.vcd();  // the changes the ring still holds
#pragma once

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/pass_repeat.h"
#include "sim/chip/pins.h"
#include "sim/env/machine.h"

namespace labsim {

class GpioPort;
namespace vcd {
struct Emitter;
// A cycle count as VCD time (picoseconds at 168 MHz, rounded down), exact
// at any cycle.
uint64_t picoseconds(uint64_t cycle);
}  // namespace vcd

// What changed: the pin levels of a port (value: bit n = pin n), an
// interrupt line (value 0 or 1), or a pulse of a system exception (SysTick).
struct PinEvent {
  enum class Kind : uint8_t { kPortD, kPortE, kIrqLine, kExceptionPulse };
  uint64_t cycle;
  Kind kind;
  uint8_t line;     // kIrqLine: index into trace_irq_lines(); kExceptionPulse: the exception number
  uint16_t value;
};

// The interrupt lines a trace shows: the lines that this chip's timers and
// external interrupt controller drive, with their names.
struct TraceIrqLine {
  unsigned irq;
  const char* name;
};
const std::vector<TraceIrqLine>& trace_irq_lines();

class PinTrace final : public PinListener, public InterruptObserver {
 public:
  // Keeps the newest `capacity` changes (rounded up to a power of two).
  explicit PinTrace(size_t capacity);
  ~PinTrace() override;
  PinTrace(const PinTrace&) = delete;
  PinTrace& operator=(const PinTrace&) = delete;

  // Listens to the machine's board (ports D and E, interrupt lines) and
  // records the present levels. It stays attached across a reset in place;
  // a restarted run (time went back) starts the ring anew at its first
  // change, or at sync(). Detach before the trace goes away while the
  // machine lives on: its ports would still call it.
  void attach(Machine& machine);
  bool attached(Machine& machine) const;
  void detach(Machine& machine);

  // Streams every change from now on to a VCD file too; "" or an error
  // sentence. The file is written in whole lines: blocks of them as they
  // fill, and what is gathered at each flush_file() (a face calls it now and
  // then, so that a file of a long run holds its changes so far), so that
  // however the run ends (even killed) the file never ends in half a line.
  // close_file() writes the rest; an error sentence when a write failed.
  std::string open_file(const std::string& path);
  void flush_file();
  std::string close_file();

  // Changes with sequence numbers from first_seq(); next_seq() is the
  // number the next change gets.
  uint64_t first_seq() const { return first_seq_; }
  uint64_t next_seq() const { return next_seq_; }
  PinEvent at(uint64_t seq) const {
    return repeat_.holds(seq) ? repeat_.event(seq - repeat_.first) : ring_[seq & mask_];
  }
  uint64_t now() const;
  // Starts the ring anew when the machine's time went back (a reset) since
  // the last change; under the machine's lock.
  void sync();
  // The machine is about to be reset in place at `cycle` (the session tells
  // it, under the machine's lock): the ring starts anew with the new run,
  // whose time starts at 0 again; a file goes on from `cycle`, so that its
  // time never goes back, and marks the reset with a pulse on its reset
  // line, the interrupt lines falling with it.
  void machine_reset(uint64_t cycle);

  // The ring's changes as a VCD text, starting from the levels before the
  // oldest change kept, ending at the present time.
  std::string vcd() const;

  // PinListener, InterruptObserver. The trace repeats a loop pass that the
  // core's fast-forward skips (writing only what the ring keeps), so a
  // traced wait loop that toggles pins is skipped too; not while a file
  // takes every change.
  void pins_changed(PinPort& port, uint16_t old_levels, uint16_t new_levels) override;
  bool repeats_pass() const override;
  void pass_begins() override;
  void pass_repeated(uint64_t passes, uint64_t period) override;
  void irq_line_changed(unsigned irq, bool high) override;
  void exception_pulsed(unsigned exception) override;

 private:
  // The levels of every signal, as of some moment.
  struct Levels {
    uint16_t d = 0, e = 0;
    uint32_t irq = 0;  // bit i: trace_irq_lines()[i]
  };
  void record(const PinEvent& event);
  void push(const PinEvent& event);  // into the ring, the oldest out when full
  void drop_oldest_to(uint64_t seq);  // the ring's first change becomes `seq`
  void write_out_repeat();            // the repeat's changes still kept into the ring (before_ring_ too)
  // The levels before the ring's oldest change, and its time.
  Levels levels_before_ring() const;
  uint64_t start_cycle() const;
  void follow_time(uint64_t t);
  static void apply(Levels& levels, const PinEvent& event);
  static bool same_change(const PinEvent& a, const PinEvent& b) {
    return a.cycle == b.cycle && a.kind == b.kind && a.line == b.line && a.value == b.value;
  }

  std::vector<PinEvent> ring_;
  uint64_t mask_;
  uint64_t first_seq_ = 0;
  Levels before_ring_;  // levels before the oldest change, unless it lies in repeat_
  Levels current_;
  uint64_t next_seq_ = 0;
  uint64_t start_cycle_ = 0;  // the time of before_ring_
  // The newest changes may be a skipped pass repeated; the levels before
  // its change 0, which each whole pass ends with.
  PassRepeat<PinEvent> repeat_;
  Levels repeat_before_;
  // The fast-forward's probed pass: its first change and the levels as it began.
  bool in_pass_ = false;
  uint64_t pass_first_ = 0;
  Levels pass_levels_;
  const Scheduler* scheduler_ = nullptr;
  GpioPort* port_d_ = nullptr;
  GpioPort* port_e_ = nullptr;

  static constexpr size_t kFileBlock = 64 * 1024;
  std::FILE* file_ = nullptr;
  std::string file_pending_;  // whole lines not written yet
  std::string file_error_;    // why a write failed, "" while none did
  uint64_t file_base_ = 0;  // the file's time at the last reset: its times are this plus the machine's
  std::string file_path_;
  std::unique_ptr<vcd::Emitter> file_emitter_;
};

}  // namespace labsim
