// What the exact fast-forward of wait loops asks of a device, an interface
// of its own that a device opts into (Device::loop_probe). The bus asks it
// while it watches one pass of a loop (Bus::begin_probe) and when a
// remembered pass is taken again; a device without one is never skipped
// over: a pass that reads it or writes to it always runs.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace labsim {

enum class Width : uint8_t;

class LoopProbe {
 public:
  virtual ~LoopProbe() = default;
  // The first cycle at which a read at `offset` could give another value
  // or change the device, as long as nothing writes to it; 0 where the
  // value follows time or the read has an effect (the default: such a loop
  // is never skipped).
  virtual uint64_t read_stable_until(uint32_t /*offset*/, Width /*w*/) { return 0; }
  // Whether this write would leave the device and its pins as they are.
  virtual bool write_is_noop(uint32_t /*offset*/, Width /*w*/, uint32_t /*value*/) { return false; }
  // Appends the device's whole state (registers, pins, what the attached
  // devices make of them), so that a loop pass that writes to it can be
  // shown to leave it as it found it; false where that cannot be told (the
  // default: such a pass is never skipped). A state that follows time gives
  // its times as offsets from `origin` (the cycle the pass began at), so a
  // pass that restarts a timer the same way each time leaves it as it found
  // it; such a device's reads then give the same values in every pass, and
  // it schedules no event (else it cannot tell its state).
  virtual bool save_state(std::vector<uint32_t>& /*out*/, uint64_t /*origin*/) const { return false; }
  // The fast-forward's pass, for a device whose pins someone traces: told
  // as the probed pass begins, and after it that the core skipped `passes`
  // more passes of `period` cycles, each one like the probed pass. The bus
  // tells only a device whose hears_passes() is true at the time (one that
  // overrides these keeps it up to date), so that a pass skipped without a
  // trace costs no call per device.
  virtual void probe_begins() {}
  virtual void passes_skipped(uint64_t /*passes*/, uint64_t /*period*/) {}
  bool hears_passes() const { return hears_passes_; }
  // The bus that maps the probe keeps a count of its probes that hear
  // passes (none: it skips the calls); each counter here follows this
  // probe's hears_passes().
  void count_hearing_in(std::shared_ptr<unsigned> counter) {
    if (hears_passes_) ++*counter;
    hearing_counters_.push_back(std::move(counter));
  }
  // Whether everything a write or a read with an effect changes is in
  // save_state (no pins, no interrupt lines, nothing heard elsewhere): a
  // remembered pass that changes such a device and puts it back is taken
  // again without running (the default: it is probed again each time).
  virtual bool state_is_whole() const { return false; }

 protected:
  void set_hears_passes(bool on) {
    if (on == hears_passes_) return;
    hears_passes_ = on;
    for (const std::shared_ptr<unsigned>& c : hearing_counters_) on ? ++*c : --*c;
  }

 private:
  bool hears_passes_ = false;
  // Shared with the buses that map it, so that either may go first.
  std::vector<std::shared_ptr<unsigned>> hearing_counters_;
};

}  // namespace labsim
