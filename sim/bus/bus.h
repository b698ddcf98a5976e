// The memory bus of the simulated board: SRAM, memory-mapped devices by
// address range, the access log and debugger watches. Every access carries
// its width; faults are values, never exceptions.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/debug_points.h"
#include "sim/bus/loop_probe.h"
#include "sim/bus/memory_map.h"

namespace labsim {

enum class Width : uint8_t { k8 = 8, k16 = 16, k32 = 32 };

constexpr unsigned bytes_of(Width w) { return static_cast<unsigned>(w) / 8; }
constexpr unsigned bits_of(Width w) { return static_cast<unsigned>(w); }

enum class Fault : uint8_t {
  kNone,
  kUnaligned,  // halfword/word access not aligned to its size
  kUnmapped,   // no device at the address
  kDevice,     // the device refused the access (for example a write to a read-only block)
};

struct BusResult {
  uint32_t value = 0;
  Fault fault = Fault::kNone;
  // The offset or width is not one the register map lists: the access still
  // behaves as the chip does, and the bus records a warning.
  bool unlisted = false;
};

// A memory-mapped block. Offsets are relative to the block's base address;
// the bus has already checked alignment.
class Device {
 public:
  virtual ~Device() = default;
  virtual BusResult read(uint32_t offset, Width w) = 0;
  virtual BusResult write(uint32_t offset, Width w, uint32_t value) = 0;
  // What a read would return, with no side effect (debuggers, reports).
  virtual BusResult peek(uint32_t offset, Width w) = 0;
  // The register's phrase for the access log ("port D low output byte"), or nullptr.
  virtual const char* register_name(uint32_t /*offset*/, Width /*w*/) const { return nullptr; }

  // The device's answers to the fast-forward of wait loops, or nullptr
  // (the default): a pass that touches such a device always runs.
  virtual LoopProbe* loop_probe() { return nullptr; }
};

// One logged access.
struct Access {
  uint64_t cycle;
  uint32_t pc;
  bool write;
  Width width;
  uint32_t address;
  uint32_t value;
  const char* name;  // register phrase, or nullptr where the map has none
};

class AccessSink {
 public:
  virtual ~AccessSink() = default;
  virtual void on_access(const Access& access) = 0;
  // The accesses of `passes` loop passes that the fast-forward skipped
  // after the probed one, whose `count` accesses are `pass`: each skipped
  // pass makes them again, `period` cycles after the one before. Heard one
  // by one unless a sink that keeps only the newest takes just those.
  virtual void on_skipped_passes(const Access* pass, size_t count, uint64_t passes, uint64_t period) {
    for (uint64_t i = 1; i <= passes; ++i) {
      for (size_t j = 0; j < count; ++j) {
        Access a = pass[j];
        a.cycle += i * period;
        on_access(a);
      }
    }
  }
};

// What the bus tells of stores into memory that the core decoded
// instructions from (its block cache): the core marks each halfword it
// decodes with Bus::mark_code, and a store into a marked 32-byte granule
// unmarks it and reports it here, before the store's instruction ends.
class CodeCache {
 public:
  virtual ~CodeCache() = default;
  // SRAM offsets [begin, end) changed, all in granules the bus has just
  // unmarked: drop what was decoded from them, and mark_code again what
  // is kept of those granules (or forget the whole granules).
  virtual void code_written(uint32_t begin, uint32_t end) = 0;
};

struct WatchHit {
  uint32_t address;
  WatchKind kind;  // what kind of access hit it (kWrite or kRead)
  bool operator==(const WatchHit&) const = default;
};

class Bus {
 public:
  static constexpr uint32_t kSramBase = memory_map::kSramBase;
  static constexpr uint32_t kSramSize = memory_map::kSramSize;
  static constexpr uint32_t kVectorTable = memory_map::kVectorTable;

  Bus();

  // Maps `device` at [base, base + size). Ranges must not overlap.
  void map(uint32_t base, uint32_t size, Device& device, std::string block_name);

  // SRAM's bytes. Writes through this pointer bypass the bus, so the
  // writable form also marks SRAM as changed behind the bus's back: the
  // core then drops everything it decoded before its next run.
  uint8_t* sram() {
    sram_exposed_ = true;
    return sram_.data();
  }
  const uint8_t* sram() const { return sram_.data(); }
  // Whether sram() was handed out for writing since the last call.
  bool take_sram_exposed() {
    const bool exposed = sram_exposed_;
    sram_exposed_ = false;
    return exposed;
  }

  // CPU data accesses: alignment checked (unaligned halfword/word faults as on
  // ARMv6-M), SRAM without a virtual call, MMIO through the devices, logged
  // when a sink is attached, checked against watches.
  BusResult read(uint32_t addr, Width w) {
    uint32_t v;
    if (try_read_sram(addr, w, v)) [[likely]] return BusResult{v};
    return read_slow(addr, w);
  }
  BusResult write(uint32_t addr, Width w, uint32_t value) {
    if (try_write_sram(addr, w, value)) [[likely]] return BusResult{};
    return write_slow(addr, w, value);
  }
  // The fast path of read() and write(), inlined into the core's run loop:
  // an aligned access to SRAM that nothing watches or logs. False: nothing
  // was done, the access is for read_slow() or write_slow().
  [[gnu::always_inline]] bool try_read_sram(uint32_t addr, Width w, uint32_t& out) const {
    if (__builtin_expect(addr - kSramBase < fast_end_ && (addr & (bytes_of(w) - 1)) == 0, 1)) {
      out = load_sram(addr - kSramBase, w);
      return true;
    }
    return false;
  }
  [[gnu::always_inline]] bool try_write_sram(uint32_t addr, Width w, uint32_t value) {
    if (__builtin_expect(addr - kSramBase < fast_end_ && (addr & (bytes_of(w) - 1)) == 0, 1)) {
      const uint32_t off = addr - kSramBase;
      // fast_end_ never exceeds SRAM's size (this tells the compiler, which
      // otherwise warns about the constant device addresses of inlined
      // callers that never come here).
      if (off >= kSramSize) __builtin_unreachable();
      store_sram(off, w, value);
      // Aligned, so within one granule.
      if (code_map_[off >> kCodeGranuleBits] != 0) [[unlikely]] code_written(off, bytes_of(w));
      return true;
    }
    return false;
  }
  // Everything but the fast path: a device's fast registers first (see
  // FastRegisters), then the device table with every check.
  BusResult read_slow(uint32_t addr, Width w);
  BusResult write_slow(uint32_t addr, Width w, uint32_t value);
  // A 32-bit access to one of the fast registers, as read_slow and
  // write_slow make it: true and done (a read's value in `out`) where
  // `addr` is one, else false and nothing done.
  // Where the fast registers begin, and whether any is on now (off while
  // anything watches, logs or probes the bus).
  uint32_t fast_register_base() const { return fast_.base; }
  bool fast_registers_on() const { return (fast_reads_ | fast_writes_) != 0; }
  bool read_fast_register(uint32_t addr, uint32_t* out) {
    const uint32_t off = addr - fast_.base;
    if (off >= kMaxFastRegisterBytes || ((fast_reads_ >> off) & 1u) == 0) return false;
    ++device_accesses_;
    *out = fast_.read(fast_.device, off).value;
    return true;
  }
  bool write_fast_register(uint32_t addr, uint32_t value) {
    const uint32_t off = addr - fast_.base;
    if (off >= kMaxFastRegisterBytes || ((fast_writes_ >> off) & 1u) == 0) return false;
    ++device_accesses_;
    check_stack();
    fast_.write(fast_.device, off, value);
    return true;
  }

  // One device's registers that a CPU access reaches without the device
  // table and its virtual calls: 32-bit accesses at the offsets whose bit
  // is set (offsets that are multiples of 4, below kMaxFastRegisterBytes),
  // while nothing watches, logs or probes the bus (then every access takes
  // the full path). `read` and `write` do exactly what the device's read()
  // and write() do for such an access; the offsets are those the register
  // map lists for it, so that it neither faults nor warns.
  static constexpr uint32_t kMaxFastRegisterBytes = 32;
  struct FastRegisters {
    Device* device = nullptr;
    uint32_t base = 0;
    uint32_t read_offsets = 0;   // bit n: a 32-bit read at offset n
    uint32_t write_offsets = 0;  // bit n: a 32-bit write at offset n
    BusResult (*read)(Device* device, uint32_t offset) = nullptr;
    void (*write)(Device* device, uint32_t offset, uint32_t value) = nullptr;
  };
  // For a device already mapped at `f.base` (a second call replaces the first).
  void set_fast_registers(const FastRegisters& f);

  // The core's block cache (not owned; nullptr: none). mark_code marks the
  // granule of the SRAM offset of a halfword it decoded; forget_code
  // reports every marked granule as written (after writes behind the bus).
  static constexpr unsigned kCodeGranuleBits = 5;
  static constexpr uint32_t kCodeGranules = kSramSize >> kCodeGranuleBits;
  void set_code_cache(CodeCache* cache) { code_cache_ = cache; }
  void mark_code(uint32_t off) {
    const uint32_t g = off >> kCodeGranuleBits;
    code_map_[g] = 1;
    code_low_ = std::min(code_low_, g);
    code_high_ = std::max(code_high_, g + 1);
  }
  void forget_code();
  // For the JIT, which does the fast path of try_read_sram and
  // try_write_sram in its own code: the SRAM offsets below this are plain
  // SRAM, and the granules where a store must take write_slow (non-zero).
  uint32_t fast_end() const { return fast_end_; }
  const uint8_t* code_map() const { return code_map_.data(); }

  // Debugger and report accesses: no side effect, not logged, no watch.
  BusResult peek(uint32_t addr, Width w);
  // Debugger writes: reach SRAM or the device's write, not logged, no watch.
  BusResult poke(uint32_t addr, Width w, uint32_t value);

  // Access log: every access to a device block and every write to the vector
  // table go to the sink; nullptr turns the log off (and costs nothing).
  void set_access_sink(AccessSink* sink);
  // Where the bus reads the cycle and PC it puts into log entries and warnings.
  void set_context(const uint64_t* cycle, const uint32_t* pc);
  // The stack pointer the bus samples at each device write (the core's),
  // for the lint's stack check: a device write made while it lies below
  // the floor is counted, with the lowest value and its pc. Floor 0: off.
  // Writes only: the reads of a polling loop are most device accesses, and
  // a loop that polls does not move the stack.
  void set_stack_context(const uint32_t* sp) { sp_ = sp != nullptr ? sp : &kNoStack; }
  void set_stack_floor(uint32_t floor) { stack_floor_ = floor; }
  struct StackLow {
    uint64_t count = 0;          // device writes made below the floor
    uint32_t lowest = 0xFFFFFFFFu;
    uint32_t lowest_pc = 0;
    bool operator==(const StackLow&) const = default;
  };
  const StackLow& stack_low() const { return stack_low_; }
  void clear_stack_low() { stack_low_ = StackLow{}; }

  // What the bus holds of a run besides SRAM (its warnings, a pending watch
  // hit, the low stack samples), as a value for the session's history;
  // set_state() puts it back.
  struct State {
    std::vector<std::string> warnings;
    bool watch_hit_pending = false;
    WatchHit watch_hit{};
    StackLow stack_low;
    bool operator==(const State&) const = default;
  };
  State state() const { return State{warnings_, watch_hit_pending_, watch_hit_, stack_low_}; }
  void set_state(const State& s) {
    warnings_ = s.warnings;
    watch_hit_pending_ = s.watch_hit_pending;
    watch_hit_ = s.watch_hit;
    stack_low_ = s.stack_low;
  }

  // Debugger watches on any address (SRAM or device registers), kept in
  // the board's one list of breakpoints and watches.
  DebugPoints::Added add_watch(uint32_t addr, uint32_t len, WatchKind kind);
  bool remove_watch(uint32_t addr, uint32_t len, WatchKind kind);
  // That list; the core reads its breakpoints. Change watches through
  // add_watch/remove_watch, which keep the SRAM fast path right.
  DebugPoints& debug_points() { return points_; }
  const DebugPoints& debug_points() const { return points_; }
  void clear_debug_points();
  // Set by an access that hit a watch; the CPU stops after the instruction.
  bool watch_hit_pending() const { return watch_hit_pending_; }
  WatchHit take_watch_hit();
  bool has_watches() const { return points_.has_watches(); }

  bool has_access_sink() const { return sink_ != nullptr; }

  // A probe watches the accesses of one pass of a loop that the core may
  // fast-forward: every SRAM access takes the checked path, each SRAM word
  // that a store changes is kept with its value from before the pass, a
  // device write must be a no-op or the devices must end the pass as they
  // began it (LoopProbe::save_state), and each device read's stable_until is kept with
  // the cycle it happened at (a read of a device whose state the pass
  // showed to come back is stable for ever: every pass reads the same).
  struct ProbeRead {
    uint64_t at;
    uint64_t stable_until;
  };
  struct ProbeWord {
    uint32_t addr;      // word-aligned SRAM address
    uint32_t original;  // its value when the pass began
  };
  static constexpr unsigned kMaxProbeReads = 256;
  static constexpr unsigned kMaxProbeWords = 64;
  void begin_probe();
  // Ends the probe; false when the pass did something that cannot repeat
  // unobserved. The reads stay in probe_reads() until the next probe.
  bool end_probe();
  bool probe_ok() const { return probe_ok_; }
  // After the fast-forward skipped `passes` more passes of `period` cycles
  // each: writes the logged accesses of the probed pass again as those
  // passes would have made them (with the access log on), and tells the
  // devices (LoopProbe::passes_skipped).
  void replay_probe(uint64_t passes, uint64_t period);
  const ProbeRead* probe_reads() const { return probe_reads_.data(); }
  unsigned probe_read_count() const { return probe_read_count_; }
  // The SRAM words the probed pass stored to with a new value (each once),
  // with their values from before it; the word may hold that value again.
  const std::vector<ProbeWord>& probe_words() const { return probe_words_; }

  // What the core needs to remember a proven pass and to take it again on
  // a later arrival without running it: the pass's inputs from SRAM (reads
  // of memory that no earlier store of the pass wrote), its device
  // accesses, and whether it can be remembered at all (see end_probe).
  struct ProbeSramRead {
    uint32_t addr;
    uint32_t value;
    Width width;
  };
  struct ProbeAccess {
    uint64_t at;     // the cycle of the access
    uint32_t addr;
    uint32_t value;  // the value read or written
    uint32_t pc;     // the instruction, and for writes the stack pointer
    uint32_t sp;     // as the stack check sampled it
    Width width;
    bool write;
  };
  static constexpr unsigned kMaxProbeInputs = 64;
  const std::vector<ProbeSramRead>& probe_sram_reads() const { return probe_inputs_; }
  // SRAM [begin, end) of each store the pass made.
  const std::vector<std::pair<uint32_t, uint32_t>>& probe_sram_stores() const { return probe_stored_; }
  const std::vector<ProbeAccess>& probe_accesses() const { return probe_accesses_; }
  const std::vector<Access>& probe_log() const { return probe_log_; }
  // Whether the pass compared the devices' states (a write that changed a
  // device, or a read that follows time or has an effect).
  bool probe_compared_states() const { return probe_saved_; }
  // Whether the probed pass can be taken again from what it recorded: no
  // unlisted access, its inputs within bounds, and no device state compared
  // except of devices whose whole effect is their state
  // (LoopProbe::state_is_whole).
  bool probe_rememberable() const { return probe_ok_ && probe_rememberable_; }
  // Every device's state as the probe compares them (LoopProbe::save_state).
  void save_device_states(std::vector<uint32_t>& out, uint64_t origin) const { save_all_states(out, origin); }
  // The same for the given devices only, in their order.
  static void save_states_of(const std::vector<LoopProbe*>& probes, std::vector<uint32_t>& out, uint64_t origin) {
    for (const LoopProbe* p : probes) {
      const size_t before = out.size();
      if (!p->save_state(out, origin)) out.resize(before);
    }
  }
  AccessSink* access_sink() const { return sink_; }
  // Whether a read of `addr` gives `value` and stays so until after cycle
  // `at` (peek and read_stable_until), and whether a write of `value` is a
  // no-op now: for a remembered pass's device accesses.
  bool device_read_repeats(uint32_t addr, Width w, uint32_t value, uint64_t at, uint64_t* stable_until);
  bool device_write_is_noop(uint32_t addr, Width w, uint32_t value);
  // Whether the device at `addr` tells its state (LoopProbe::save_state).
  bool device_tells_state(uint32_t addr) const;
  // A device register found once, for the checks of a remembered pass on
  // each later arrival (device_read_repeats and device_write_is_noop
  // without the look-up): the device at the address and its probe, or
  // none where the address has no device with a probe.
  struct DeviceRegister {
    Device* device = nullptr;
    LoopProbe* probe = nullptr;
    uint32_t offset = 0;
  };
  DeviceRegister device_register(uint32_t addr) const {
    const Mapping* m = find(addr);
    if (m == nullptr || m->probe == nullptr) return DeviceRegister{};
    return DeviceRegister{m->device, m->probe, addr - m->base};
  }
  static bool device_read_repeats(const DeviceRegister& d, Width w, uint32_t value, uint64_t at,
                                  uint64_t* stable_until) {
    if (d.probe == nullptr) return false;
    const uint64_t until = d.probe->read_stable_until(d.offset, w);
    if (until <= at) return false;
    const BusResult r = d.device->peek(d.offset, w);
    if (r.fault != Fault::kNone || r.value != value) return false;
    *stable_until = until;
    return true;
  }
  static bool device_write_is_noop(const DeviceRegister& d, Width w, uint32_t value) {
    return d.probe != nullptr && d.probe->write_is_noop(d.offset, w, value);
  }
  // A remembered pass taken in place of a probe: what the bus would have
  // done in that pass and the `passes` - 1 after it, `period` cycles apart
  // (the devices' probe hooks, the access count, the stack check, and the
  // access log given `log`, the pass's accesses, cycles from `shift` on).
  // `lowest_write_sp` is the lowest stack pointer of the pass's device
  // writes (none below the floor: the stack check has nothing to count).
  void replay_remembered(const std::vector<Access>& log, const std::vector<ProbeAccess>& accesses,
                         uint32_t lowest_write_sp, uint64_t shift, uint64_t passes, uint64_t period);

  // Device accesses since the bus was made (benchmarks report their rate).
  uint64_t device_accesses() const { return device_accesses_; }

  // An access the register map does not list, as the bus saw it; each place
  // (direction, address, width, pc) once, in the order first seen. The
  // environment words them (sim/env/lint.h), with the pc's function and
  // source line where known, for every face alike.
  struct UnlistedAccess {
    bool write;
    uint32_t address;
    Width width;
    uint32_t pc;
    std::string block;  // "port D"
  };
  const std::vector<UnlistedAccess>& unlisted() const { return unlisted_; }
  // Other warnings of the system's blocks (the system control space's), each text once.
  const std::vector<std::string>& warnings() const { return warnings_; }
  void add_warning(const std::string& text);
  void clear_warnings();  // both kinds

  // Name of the block and register at addr ("port D low output byte"), or "-".
  std::string describe(uint32_t addr, Width w) const;

 private:
  struct Mapping {
    uint32_t base;
    uint32_t size;
    Device* device;
    std::string name;
    LoopProbe* probe;  // the device's, or nullptr
  };

  uint32_t load_sram(uint32_t off, Width w) const {
    uint32_t v = 0;
    std::memcpy(&v, &sram_[off], bytes_of(w));  // host is little-endian like the target
    return v;
  }
  void store_sram(uint32_t off, Width w, uint32_t value) {
    std::memcpy(&sram_[off], &value, bytes_of(w));
  }
  // Device lookup: a table of 16-byte granules for each 1 MiB window that
  // holds a mapping. A granule names its mapping (index + 1), 0 for none,
  // or kMixedGranule where a range edge falls inside it (then a search).
  static constexpr unsigned kGranuleBits = 4;
  static constexpr unsigned kWindowBits = 20;
  static constexpr uint8_t kMixedGranule = 0xFF;
  using Window = std::array<uint8_t, 1u << (kWindowBits - kGranuleBits)>;
  void add_to_lookup(size_t i);
  const Mapping* search(uint32_t addr) const;
  void probe_device_read(const Mapping& m, uint32_t addr, Width w);
  void probe_sram_store(uint32_t addr, Width w, uint32_t value);
  void probe_save_before();
  // LoopProbe::probe_begins and passes_skipped, to the devices that hear them.
  void tell_pass_begins();
  void tell_passes_skipped(uint64_t passes, uint64_t period);

  void update_fast_end();
  // Kept out of read_slow() and write_slow(), which stay small for the
  // fast registers.
  [[gnu::noinline]] BusResult read_mapped(uint32_t addr, Width w);
  [[gnu::noinline]] BusResult write_mapped(uint32_t addr, Width w, uint32_t value);
  // A store changed SRAM [off, off + bytes): unmarks the marked granules it
  // touched and tells the code cache.
  void code_written(uint32_t off, uint32_t bytes);
  const Mapping* find(uint32_t addr) const {
    const uint16_t w = window_of_[addr >> kWindowBits];
    if (w == 0) return nullptr;
    const uint8_t g = windows_[w - 1][(addr & ((1u << kWindowBits) - 1)) >> kGranuleBits];
    if (g == 0) return nullptr;
    if (g != kMixedGranule) return &mappings_[g - 1];
    return search(addr);
  }
  // Callers check sink_ first, so that a log that is off costs no register lookup.
  void log(bool write, uint32_t addr, Width w, uint32_t value, const char* name);
  void check_watches(uint32_t addr, Width w, bool write) {
    if (points_.has_watches()) check_watches_slow(addr, w, write);
  }
  void check_watches_slow(uint32_t addr, Width w, bool write);
  // A store stops at an access watch it touches, and at a write watch only
  // when it changes the watched bytes (gdb's `watch`: a store of the value
  // already there is no change). The bytes are read as a debugger reads
  // them, before and after the store.
  void note_watched_bytes(uint32_t addr, Width w);
  void check_store_watches(uint32_t addr, Width w);
  bool peek_bytes(uint32_t addr, uint32_t len, std::string* out);
  struct WatchedBytes {
    Watch watch;
    bool readable;
    std::string bytes;
  };
  std::vector<WatchedBytes> watched_bytes_;  // the store's write watches, before it
  void warn_unlisted(bool write, uint32_t addr, Width w, const Mapping& m);
  void check_stack() {
    if (*sp_ < stack_floor_) note_low_stack();
  }
  void note_low_stack();

  std::vector<uint8_t> sram_;
  bool sram_exposed_ = false;
  // Per 32-byte granule of SRAM: 1 where the core decoded an instruction.
  std::array<uint8_t, kCodeGranules> code_map_{};
  uint32_t code_low_ = kCodeGranules, code_high_ = 0;  // the marked granules lie in [low, high)
  CodeCache* code_cache_ = nullptr;
  // SRAM offsets below this take the fast path: the whole SRAM normally, up
  // to the vector table while logging, nothing while a watch is set.
  uint32_t fast_end_ = kSramSize;
  // The fast registers, and their offsets while the fast path is open (0
  // while something watches, logs or probes).
  FastRegisters fast_{nullptr, 0xFFFFFFFFu, 0, 0, nullptr, nullptr};
  uint32_t fast_reads_ = 0, fast_writes_ = 0;
  std::vector<Mapping> mappings_;
  std::vector<LoopProbe*> probes_;  // the mapped devices' probes, in the order mapped
  std::shared_ptr<unsigned> hearing_;  // how many of them hear passes (LoopProbe::hears_passes)
  DebugPoints points_;
  std::vector<uint16_t> window_of_;  // per 1 MiB window: index + 1 into windows_, or 0
  std::vector<Window> windows_;
  bool watch_hit_pending_ = false;
  WatchHit watch_hit_{};
  AccessSink* sink_ = nullptr;
  void save_all_states(std::vector<uint32_t>& out, uint64_t origin) const;
  bool probing_ = false;
  bool probe_ok_ = true;
  // A device write that changes something: every device's state from
  // before it, to compare with the state at the end of the pass.
  bool probe_saved_ = false;
  std::vector<uint32_t> probe_before_, probe_after_;
  std::vector<Access> probe_log_;  // what the probed pass logged
  uint64_t probe_origin_ = 0;      // the cycle the probed pass began at
  unsigned probe_read_count_ = 0;
  std::array<ProbeRead, kMaxProbeReads> probe_reads_{};
  std::array<const LoopProbe*, kMaxProbeReads> probe_read_devices_{};  // nullptr: none
  std::vector<ProbeWord> probe_words_;
  bool probe_rememberable_ = true;
  std::vector<ProbeSramRead> probe_inputs_;
  std::vector<std::pair<uint32_t, uint32_t>> probe_stored_;  // SRAM [begin, end) stored by the pass
  std::vector<ProbeAccess> probe_accesses_;
  void probe_sram_read(uint32_t addr, Width w, uint32_t value);
  uint64_t device_accesses_ = 0;
  const uint64_t* cycle_ = nullptr;
  const uint32_t* pc_ = nullptr;
  static constexpr uint32_t kNoStack = 0xFFFFFFFFu;
  const uint32_t* sp_ = &kNoStack;
  uint32_t stack_floor_ = 0;
  StackLow stack_low_;
  std::vector<std::string> warnings_;
  std::vector<UnlistedAccess> unlisted_;
};

}  // namespace labsim
