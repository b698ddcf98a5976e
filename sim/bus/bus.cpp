// The memory bus: SRAM slow path (alignment, vector-table logging, watches),
// dispatch to devices by address range, the access log and warnings.
#include "sim/bus/bus.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdio>
#include <stdexcept>

namespace labsim {

namespace {

// The vector table words the access log names: slots 0..97 (16 system
// exceptions and the chip's 82 interrupts).
constexpr unsigned kLoggedSlots = 16 + 82;
constexpr uint32_t kVectorTableEnd = Bus::kVectorTable + 4 * kLoggedSlots;

// The names are built on the first call and never freed, because log entries keep the bare
// pointer. Any address inside a slot names it: offset 0x58 divided by 4 is slot 22, interrupt 6.
const char* vector_slot_name(uint32_t addr) {
  static const std::array<std::string, kLoggedSlots> names = [] {
    std::array<std::string, kLoggedSlots> n;
    for (unsigned i = 0; i < kLoggedSlots; ++i) {
      n[i] = i < 16 ? "vector table slot of exception " + std::to_string(i)
                    : "vector table slot of interrupt " + std::to_string(i - 16);
    }
    return n;
  }();
  if (addr < Bus::kVectorTable || addr >= kVectorTableEnd) return nullptr;
  return names[(addr - Bus::kVectorTable) / 4].c_str();
}

bool aligned(uint32_t addr, Width w) { return (addr & (bytes_of(w) - 1)) == 0; }

}  // namespace

Bus::Bus()
    : sram_(kSramSize, 0), hearing_(std::make_shared<unsigned>(0)), window_of_(size_t{1} << (32 - kWindowBits), 0) {}

void Bus::map(uint32_t base, uint32_t size, Device& device, std::string block_name) {
  uint64_t end = uint64_t{base} + size;
  if (size == 0 || end > (uint64_t{1} << 32)) throw std::invalid_argument("bad mapping size");
  if (base < kSramBase + kSramSize && end > kSramBase) {
    throw std::invalid_argument("mapping " + block_name + " overlaps SRAM");
  }
  for (const Mapping& m : mappings_) {
    if (base < uint64_t{m.base} + m.size && end > m.base) {
      throw std::invalid_argument("mapping " + block_name + " overlaps " + m.name);
    }
  }
  if (mappings_.size() + 1 >= kMixedGranule) throw std::invalid_argument("too many device mappings");
  mappings_.push_back(Mapping{base, size, &device, std::move(block_name), device.loop_probe()});
  if (LoopProbe* p = mappings_.back().probe) {
    probes_.push_back(p);
    p->count_hearing_in(hearing_);
  }
  add_to_lookup(mappings_.size() - 1);
}

// Marks the granules of mapping i (in the order mapped: the table keeps
// indices, so mappings_ is never reordered).
void Bus::add_to_lookup(size_t i) {
  constexpr uint64_t kGranule = uint64_t{1} << kGranuleBits;
  {
    const Mapping& m = mappings_[i];
    const uint64_t end = uint64_t{m.base} + m.size;
    // Starts at the granule that holds the base. A block at 0x40000004 of size 0x10 covers
    // granules 0x40000000 and 0x40000010 only in part, so both become mixed and find() falls back
    // to search() there.
    for (uint64_t g = m.base & ~(kGranule - 1); g < end; g += kGranule) {
      const uint32_t window = static_cast<uint32_t>(g >> kWindowBits);
      if (window_of_[window] == 0) {
        windows_.emplace_back();
        windows_.back().fill(0);
        window_of_[window] = static_cast<uint16_t>(windows_.size());
      }
      uint8_t& slot = windows_[window_of_[window] - 1][(g & ((1u << kWindowBits) - 1)) >> kGranuleBits];
      const bool whole = g >= m.base && g + kGranule <= end;
      slot = whole && slot == 0 ? static_cast<uint8_t>(i + 1) : kMixedGranule;
    }
  }
}

const Bus::Mapping* Bus::search(uint32_t addr) const {
  for (const Mapping& m : mappings_) {
    // Unsigned subtraction tests both ends at once: an address below the base wraps to a huge
    // offset and fails.
    if (addr - m.base < m.size) return &m;
  }
  return nullptr;
}

void Bus::log(bool write, uint32_t addr, Width w, uint32_t value, const char* name) {
  Access a{cycle_ != nullptr ? *cycle_ : 0, pc_ != nullptr ? *pc_ : 0, write, w, addr, value, name};
  sink_->on_access(a);
  if (probing_) probe_log_.push_back(a);
}

// The first hit stays until take_watch_hit() clears it; hits in between are dropped. The reported
// address is the first byte shared with the watch: a word access at 0x20000000 against a watch at
// 0x20000002 reports 0x20000002.
void Bus::check_watches_slow(uint32_t addr, Width w, bool write) {
  if (watch_hit_pending_) return;
  if (const Watch* watch = points_.hit(addr, bytes_of(w), write)) {
    watch_hit_pending_ = true;
    watch_hit_ = WatchHit{std::max(addr, watch->addr), write ? WatchKind::kWrite : WatchKind::kRead};
  }
}

bool Bus::peek_bytes(uint32_t addr, uint32_t len, std::string* out) {
  out->clear();
  for (uint32_t a = addr; a - addr < len;) {
    const uint32_t left = len - (a - addr);
    const Width w = (a % 4 == 0 && left >= 4) ? Width::k32 : (a % 2 == 0 && left >= 2) ? Width::k16 : Width::k8;
    const BusResult r = peek(a, w);
    if (r.fault != Fault::kNone) return false;
    for (unsigned i = 0; i < bytes_of(w); ++i) out->push_back(static_cast<char>(r.value >> (8 * i)));
    a += bytes_of(w);
  }
  return true;
}

void Bus::note_watched_bytes(uint32_t addr, Width w) {
  watched_bytes_.clear();
  if (watch_hit_pending_) return;
  const uint64_t end = uint64_t{addr} + bytes_of(w);
  for (const Watch& watch : points_.watches()) {
    const uint32_t len = std::max<uint32_t>(watch.len, 1);
    if (watch.kind != WatchKind::kWrite || addr >= uint64_t{watch.addr} + len || watch.addr >= end) continue;
    WatchedBytes& b = watched_bytes_.emplace_back(WatchedBytes{watch, false, {}});
    b.readable = peek_bytes(watch.addr, len, &b.bytes);
  }
}

void Bus::check_store_watches(uint32_t addr, Width w) {
  if (watch_hit_pending_) return;
  const uint64_t end = uint64_t{addr} + bytes_of(w);
  const Watch* hit = nullptr;
  for (const Watch& watch : points_.watches()) {
    const uint32_t len = std::max<uint32_t>(watch.len, 1);
    if (watch.kind == WatchKind::kAccess && addr < uint64_t{watch.addr} + len && watch.addr < end) {
      hit = &watch;
      break;
    }
  }
  std::string after;
  for (size_t i = 0; !hit && i < watched_bytes_.size(); ++i) {
    const WatchedBytes& b = watched_bytes_[i];
    // Bytes that cannot be read are taken as changed: the store stops.
    if (!b.readable || !peek_bytes(b.watch.addr, std::max<uint32_t>(b.watch.len, 1), &after) || after != b.bytes) {
      hit = &b.watch;
    }
  }
  if (!hit) return;
  watch_hit_pending_ = true;
  watch_hit_ = WatchHit{std::max(addr, hit->addr), WatchKind::kWrite};
}

void Bus::warn_unlisted(bool write, uint32_t addr, Width w, const Mapping& m) {
  const uint32_t pc = pc_ != nullptr ? *pc_ : 0u;
  for (const UnlistedAccess& u : unlisted_) {
    if (u.write == write && u.address == addr && u.width == w && u.pc == pc) return;
  }
  unlisted_.push_back({write, addr, w, pc, m.name});
}

void Bus::note_low_stack() {
  ++stack_low_.count;
  if (*sp_ < stack_low_.lowest) {
    stack_low_.lowest = *sp_;
    stack_low_.lowest_pc = pc_ != nullptr ? *pc_ : 0;
  }
}

BusResult Bus::read_slow(uint32_t addr, Width w) {
  uint32_t v;
  if (w == Width::k32 && read_fast_register(addr, &v)) return BusResult{v};
  return read_mapped(addr, w);
}

BusResult Bus::write_slow(uint32_t addr, Width w, uint32_t value) {
  if (w == Width::k32 && write_fast_register(addr, value)) return BusResult{};
  return write_mapped(addr, w, value);
}

BusResult Bus::read_mapped(uint32_t addr, Width w) {
  if (!aligned(addr, w)) return BusResult{0, Fault::kUnaligned};
  if (addr - kSramBase < kSramSize) {
    check_watches(addr, w, false);
    const uint32_t v = load_sram(addr - kSramBase, w);
    if (probing_ && probe_rememberable_) probe_sram_read(addr, w, v);
    return BusResult{v};
  }
  const Mapping* m = find(addr);
  if (m == nullptr) return BusResult{0, Fault::kUnmapped};
  ++device_accesses_;
  if (probing_) probe_device_read(*m, addr, w);
  BusResult r = m->device->read(addr - m->base, w);
  if (r.fault != Fault::kNone) return r;
  if (probing_ && probe_rememberable_) {
    if (r.unlisted || probe_accesses_.size() >= kMaxProbeReads) probe_rememberable_ = false;
    probe_accesses_.push_back(ProbeAccess{cycle_ != nullptr ? *cycle_ : 0, addr, r.value,
                                          pc_ != nullptr ? *pc_ : 0, *sp_, w, false});
  }
  if (r.unlisted) warn_unlisted(false, addr, w, *m);
  check_watches(addr, w, false);
  if (sink_ != nullptr) log(false, addr, w, r.value, m->device->register_name(addr - m->base, w));
  return r;
}

BusResult Bus::write_mapped(uint32_t addr, Width w, uint32_t value) {
  if (!aligned(addr, w)) return BusResult{0, Fault::kUnaligned};
  if (w == Width::k8) value &= 0xFFu;
  if (w == Width::k16) value &= 0xFFFFu;
  if (addr - kSramBase < kSramSize) {
    if (probing_) {
      probe_sram_store(addr, w, value);
      if (!probe_rememberable_) {
        // Nothing more to record for a pass that cannot be remembered.
      } else if (probe_stored_.size() == kMaxProbeInputs) {
        probe_rememberable_ = false;
      } else {
        probe_stored_.emplace_back(addr, addr + bytes_of(w));
      }
    }
    const bool watched = points_.has_watches();
    if (watched) note_watched_bytes(addr, w);
    store_sram(addr - kSramBase, w, value);
    if (code_map_[(addr - kSramBase) >> kCodeGranuleBits] != 0) code_written(addr - kSramBase, bytes_of(w));
    if (watched) check_store_watches(addr, w);
    if (sink_ != nullptr && addr >= kVectorTable && addr < kVectorTableEnd) {
      log(true, addr, w, value, vector_slot_name(addr & ~3u));
    }
    return BusResult{};
  }
  const Mapping* m = find(addr);
  if (m == nullptr) return BusResult{0, Fault::kUnmapped};
  ++device_accesses_;
  check_stack();
  if (probing_ && (m->probe == nullptr || !m->probe->write_is_noop(addr - m->base, w, value))) {
    // A device that changes must be able to tell its state.
    probe_after_.clear();
    if (m->probe == nullptr || !m->probe->save_state(probe_after_, probe_origin_)) probe_ok_ = false;
    if (m->probe == nullptr || !m->probe->state_is_whole()) probe_rememberable_ = false;
    probe_save_before();
  }
  const bool watched = points_.has_watches();
  if (watched) note_watched_bytes(addr, w);
  BusResult r = m->device->write(addr - m->base, w, value);
  if (r.fault != Fault::kNone) return r;
  if (probing_ && probe_rememberable_) {
    if (r.unlisted || probe_accesses_.size() >= kMaxProbeReads) probe_rememberable_ = false;
    probe_accesses_.push_back(ProbeAccess{cycle_ != nullptr ? *cycle_ : 0, addr, value, pc_ != nullptr ? *pc_ : 0,
                                          *sp_, w, true});
  }
  if (r.unlisted) warn_unlisted(true, addr, w, *m);
  if (watched) check_store_watches(addr, w);
  if (sink_ != nullptr) log(true, addr, w, value, m->device->register_name(addr - m->base, w));
  return r;
}

// SRAM may be peeked at any alignment, but the last byte must still lie inside: a word starting 2
// bytes before the end gives kUnmapped. Devices keep the alignment rule.
BusResult Bus::peek(uint32_t addr, Width w) {
  if (addr - kSramBase < kSramSize) {
    if (addr - kSramBase + bytes_of(w) > kSramSize) return BusResult{0, Fault::kUnmapped};
    return BusResult{load_sram(addr - kSramBase, w)};
  }
  if (!aligned(addr, w)) return BusResult{0, Fault::kUnaligned};
  const Mapping* m = find(addr);
  if (m == nullptr) return BusResult{0, Fault::kUnmapped};
  return m->device->peek(addr - m->base, w);
}

BusResult Bus::poke(uint32_t addr, Width w, uint32_t value) {
  if (addr - kSramBase < kSramSize) {
    if (addr - kSramBase + bytes_of(w) > kSramSize) return BusResult{0, Fault::kUnmapped};
    store_sram(addr - kSramBase, w, value);
    code_written(addr - kSramBase, bytes_of(w));  // any alignment: up to two granules
    return BusResult{};
  }
  if (!aligned(addr, w)) return BusResult{0, Fault::kUnaligned};
  const Mapping* m = find(addr);
  if (m == nullptr) return BusResult{0, Fault::kUnmapped};
  return m->device->write(addr - m->base, w, value);
}

void Bus::code_written(uint32_t off, uint32_t bytes) {
  const uint32_t last = (off + bytes - 1) >> kCodeGranuleBits;
  for (uint32_t g = off >> kCodeGranuleBits; g <= last; ++g) {
    if (code_map_[g] == 0) continue;
    code_map_[g] = 0;
    // The bytes written within this granule: a cache that keeps some of
    // the granule's code marks it again.
    const uint32_t begin = std::max(off, g << kCodeGranuleBits);
    const uint32_t end = std::min(off + bytes, (g + 1) << kCodeGranuleBits);
    if (code_cache_ != nullptr) code_cache_->code_written(begin, end);
  }
}

// The bounds enclose all marks, so one sweep between them suffices. Resetting them to an empty
// range lets the next mark_code() set both through min and max.
void Bus::forget_code() {
  if (code_low_ < code_high_) {
    code_written(code_low_ << kCodeGranuleBits, (code_high_ - code_low_) << kCodeGranuleBits);
  }
  code_low_ = kCodeGranules;
  code_high_ = 0;
}

void Bus::set_access_sink(AccessSink* sink) {
  sink_ = sink;
  update_fast_end();
}

void Bus::set_context(const uint64_t* cycle, const uint32_t* pc) {
  cycle_ = cycle;
  pc_ = pc;
}

DebugPoints::Added Bus::add_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  DebugPoints::Added added = points_.add_watch(addr, len, kind);
  update_fast_end();
  return added;
}

bool Bus::remove_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  bool removed = points_.remove_watch(addr, len, kind);
  update_fast_end();
  return removed;
}

void Bus::clear_debug_points() {
  points_.clear();
  update_fast_end();
}

// Clearing the flag lets the next hit be recorded. The hit itself is kept, so a call with none
// pending returns the previous one; test watch_hit_pending() first.
WatchHit Bus::take_watch_hit() {
  watch_hit_pending_ = false;
  return watch_hit_;
}

void Bus::add_warning(const std::string& text) {
  if (std::find(warnings_.begin(), warnings_.end(), text) == warnings_.end()) {
    warnings_.push_back(text);
  }
}

void Bus::clear_warnings() {
  warnings_.clear();
  unlisted_.clear();
}

std::string Bus::describe(uint32_t addr, Width w) const {
  if (addr - kSramBase < kSramSize) {
    const char* slot = vector_slot_name(addr & ~3u);
    return slot != nullptr ? slot : "-";
  }
  const Mapping* m = find(addr);
  if (m == nullptr) return "-";
  const char* name = m->device->register_name(addr - m->base, w);
  return name != nullptr ? name : "-";
}

void Bus::tell_pass_begins() {
  if (*hearing_ == 0) return;
  for (LoopProbe* p : probes_) {
    if (p->hears_passes()) p->probe_begins();
  }
}

void Bus::tell_passes_skipped(uint64_t passes, uint64_t period) {
  if (*hearing_ == 0) return;
  for (LoopProbe* p : probes_) {
    if (p->hears_passes()) p->passes_skipped(passes, period);
  }
}

void Bus::begin_probe() {
  tell_pass_begins();
  probing_ = true;
  probe_ok_ = true;
  probe_saved_ = false;
  probe_origin_ = cycle_ != nullptr ? *cycle_ : 0;
  probe_read_count_ = 0;
  probe_log_.clear();
  probe_words_.clear();
  probe_rememberable_ = true;
  probe_inputs_.clear();
  probe_stored_.clear();
  probe_accesses_.clear();
  update_fast_end();
}

void Bus::probe_sram_read(uint32_t addr, Width w, uint32_t value) {
  const uint32_t end = addr + bytes_of(w);
  for (const auto& [b, e] : probe_stored_) {
    if (b <= addr && end <= e) return;  // the pass wrote it: not an input
  }
  for (const ProbeSramRead& in : probe_inputs_) {
    if (in.addr == addr && in.width == w) return;
  }
  if (probe_inputs_.size() == kMaxProbeInputs) {
    probe_rememberable_ = false;
    return;
  }
  probe_inputs_.push_back(ProbeSramRead{addr, value, w});
}

bool Bus::device_read_repeats(uint32_t addr, Width w, uint32_t value, uint64_t at, uint64_t* stable_until) {
  return device_read_repeats(device_register(addr), w, value, at, stable_until);
}

bool Bus::device_tells_state(uint32_t addr) const {
  const Mapping* m = find(addr);
  std::vector<uint32_t> scratch;
  return m != nullptr && m->probe != nullptr && m->probe->save_state(scratch, 0);
}

bool Bus::device_write_is_noop(uint32_t addr, Width w, uint32_t value) {
  return device_write_is_noop(device_register(addr), w, value);
}

void Bus::replay_remembered(const std::vector<Access>& log, const std::vector<ProbeAccess>& accesses,
                            uint32_t lowest_write_sp, uint64_t shift, uint64_t passes, uint64_t period) {
  tell_pass_begins();
  device_accesses_ += accesses.size();
  if (lowest_write_sp < stack_floor_) {
    for (const ProbeAccess& a : accesses) {
      if (a.write && a.sp < stack_floor_) {
        ++stack_low_.count;
        if (a.sp < stack_low_.lowest) {
          stack_low_.lowest = a.sp;
          stack_low_.lowest_pc = a.pc;
        }
      }
    }
  }
  probe_log_.clear();
  if (sink_ != nullptr && !log.empty()) {
    // The first pass as it would have been logged, then the rest as the
    // probe's skipped passes.
    std::vector<Access>& pass = probe_log_;
    pass.assign(log.begin(), log.end());
    for (Access& a : pass) {
      a.cycle += shift;
      sink_->on_access(a);
    }
  }
  // In the order of replay_probe: the devices, then the log.
  if (passes > 1) {
    tell_passes_skipped(passes - 1, period);
    if (sink_ != nullptr && !probe_log_.empty()) {
      sink_->on_skipped_passes(probe_log_.data(), probe_log_.size(), passes - 1, period);
    }
  }
}

void Bus::probe_save_before() {
  if (probe_saved_) return;
  // Nothing has changed a device in this pass so far (reads were stable,
  // writes no-ops): their states now are the states at the start of the
  // pass, times counted from its first cycle.
  probe_saved_ = true;
  probe_before_.clear();
  save_all_states(probe_before_, probe_origin_);
}

void Bus::probe_sram_store(uint32_t addr, Width w, uint32_t value) {
  const uint32_t off = addr - kSramBase;
  // A store of the same value needs no record. A word is listed at its first change, before the
  // store happens, so the value read below is still the one from the start of the pass; later
  // changes find it listed and leave it.
  if (load_sram(off, w) == value) return;
  const uint32_t word = addr & ~3u;
  for (const ProbeWord& p : probe_words_) {
    if (p.addr == word) return;
  }
  if (probe_words_.size() == kMaxProbeWords) {
    probe_ok_ = false;
    return;
  }
  probe_words_.push_back(ProbeWord{word, load_sram(word - kSramBase, Width::k32)});
}

void Bus::replay_probe(uint64_t passes, uint64_t period) {
  tell_passes_skipped(passes, period);
  if (sink_ != nullptr && !probe_log_.empty()) sink_->on_skipped_passes(probe_log_.data(), probe_log_.size(), passes, period);
}

bool Bus::end_probe() {
  probing_ = false;
  update_fast_end();
  if (probe_ok_ && probe_saved_) {
    probe_after_.clear();
    save_all_states(probe_after_, cycle_ != nullptr ? *cycle_ : 0);
    if (probe_after_ != probe_before_) {
      probe_ok_ = false;
    } else {
      // The devices that tell their state came back to it: their reads
      // repeat in every pass, whatever time they happened at.
      std::vector<uint32_t> scratch;
      for (unsigned i = 0; i < probe_read_count_; ++i) {
        scratch.clear();
        const LoopProbe* p = probe_read_devices_[i];
        if (p != nullptr && p->save_state(scratch, probe_origin_)) {
          probe_reads_[i].stable_until = ~uint64_t{0};
        }
      }
    }
  }
  return probe_ok_;
}

// The states of every device that can tell its own. One that cannot (the
// timers, the system control space) is never written in a skipped pass,
// and pins (what a write to a port changes) do not reach it.
void Bus::save_all_states(std::vector<uint32_t>& out, uint64_t origin) const {
  for (const Mapping& m : mappings_) {
    const size_t before = out.size();
    if (m.probe == nullptr || !m.probe->save_state(out, origin)) out.resize(before);
  }
}

void Bus::probe_device_read(const Mapping& m, uint32_t addr, Width w) {
  if (probe_read_count_ == kMaxProbeReads) {
    probe_ok_ = false;
    return;
  }
  const uint64_t now = cycle_ != nullptr ? *cycle_ : 0;
  const uint64_t until = m.probe != nullptr ? m.probe->read_stable_until(addr - m.base, w) : 0;
  if (until <= now) {
    // A read that follows time or has an effect repeats only on a device
    // whose state the pass shows to come back (its state before the read
    // is the state from the start of the pass).
    std::vector<uint32_t> scratch;
    if (m.probe == nullptr || !m.probe->save_state(scratch, probe_origin_)) {
      probe_ok_ = false;
      return;
    }
    if (!m.probe->state_is_whole()) probe_rememberable_ = false;
    probe_save_before();
  }
  probe_read_devices_[probe_read_count_] = m.probe;
  probe_reads_[probe_read_count_++] = ProbeRead{now, until};
}

void Bus::update_fast_end() {
  if (points_.has_watches() || probing_) {
    fast_end_ = 0;
  } else if (sink_ != nullptr) {
    fast_end_ = kVectorTable - kSramBase;  // vector table writes go through the log
  } else {
    fast_end_ = kSramSize;
  }
  const bool fast_registers = !points_.has_watches() && !probing_ && sink_ == nullptr;
  fast_reads_ = fast_registers ? fast_.read_offsets : 0;
  fast_writes_ = fast_registers ? fast_.write_offsets : 0;
}

void Bus::set_fast_registers(const FastRegisters& f) {
  const Mapping* m = find(f.base);
  constexpr uint32_t kWords = 0x11111111u;  // the offsets that are multiples of 4
  if (m == nullptr || m->device != f.device || f.read == nullptr || f.write == nullptr ||
      ((f.read_offsets | f.write_offsets) & ~kWords) != 0) {
    throw std::invalid_argument("fast registers that are not a mapped device's words");
  }
  const uint32_t highest = 31 - static_cast<uint32_t>(std::countl_zero(f.read_offsets | f.write_offsets | 1u));
  if (uint64_t{f.base} + highest + 4 > uint64_t{m->base} + m->size) {
    throw std::invalid_argument("fast registers beyond their device's block");
  }
  fast_ = f;
  update_fast_end();
}

}  // namespace labsim
