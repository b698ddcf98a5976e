// The run's history: moments, the input log, rebuilding a past moment,
// reverse execution and "who did this".
#include "sim/session/history.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <type_traits>
#include <limits>
#include <set>

namespace labsim {
namespace {

constexpr size_t kNone = std::numeric_limits<size_t>::max();
// The last stretch of a rebuild goes by single steps, so that it stops at
// the very boundary asked for (a run to a cycle goes on over an exception
// entry that falls due there).
constexpr uint64_t kStepMargin = 2048;
// A step back looks at this many cycles before the present first.
constexpr uint64_t kFirstWindow = 512;

bool final_halt(Halt h) {
  return h == Halt::kReturned || h == Halt::kFault || h == Halt::kUnhandledException || h == Halt::kCycleLimit ||
         h == Halt::kTimeLimit;
}

size_t input_bytes(const HistoryInput& in) { return sizeof(HistoryInput) + in.bytes.size(); }

// Keeps the last device write to one address that the core made (for the
// access log's cycle and pc of a register's writer).
struct WriteCatcher final : AccessSink {
  uint32_t begin = 0, end = 0;
  bool caught = false;
  Access last{};
  void on_access(const Access& a) override {
    if (a.write && a.address < end && a.address + bytes_of(a.width) > begin) {
      caught = true;
      last = a;
    }
  }
};

}  // namespace

// While the history runs the machine over the past: the faces' sinks and
// traces hear nothing, checkpoints are not taken, and (unless kept) the
// machine's breakpoints and watches are out of the way.
struct History::Quiet {
  History& h;
  bool keep_points;
  std::set<uint32_t> breakpoints;
  std::set<Watch> watches;
  Quiet(History& history, bool keep) : h(history), keep_points(keep) {
    h.replaying_ = true;
    if (h.quiet_) h.quiet_(true);
    if (!keep_points) {
      breakpoints = h.m_.debug_points().breakpoints();
      watches = h.m_.debug_points().watches();
      h.m_.clear_debug_points();
    }
  }
  ~Quiet() {
    if (!keep_points) {
      for (uint32_t a : breakpoints) h.m_.add_breakpoint(a);
      for (const Watch& w : watches) h.m_.add_watch(w.addr, w.len, w.kind);
    }
    if (h.quiet_) h.quiet_(false);
    h.replaying_ = false;
  }
};

History::History(Machine& machine, Apply apply, std::function<void(bool)> quiet, size_t budget, uint64_t interval)
    : m_(machine), apply_(std::move(apply)), quiet_(std::move(quiet)), budget_(budget), interval_(interval) {
  input_event_ = m_.scheduler().add([this] { fire_inputs(); });
  m_.set_checkpoints(interval_, [this] { checkpoint(); });
}

History::~History() {
  m_.set_checkpoints(0, {});
  m_.set_service_observer({});
  m_.scheduler().cancel(input_event_);
}

void History::set_enabled(bool on) {
  if (on == enabled_) return;
  enabled_ = on;
  forget();
}

void History::forget() {
  moments_.clear();
  log_.clear();
  log_base_ = 0;
  next_input_ = 0;
  frames_.clear();
  end_ = 0;
  bytes_ = 0;
  m_.scheduler().cancel(input_event_);
  // The next run or step takes the first moment; off, the machine runs
  // without stopping for checkpoints.
  if (enabled_) {
    m_.set_checkpoints(interval_, [this] { checkpoint(); });
  } else {
    m_.set_checkpoints(0, {});
  }
}

uint64_t History::begin() const { return moments_.empty() ? m_.cycles() : moments_.front().state.cycle(); }

// --- moments -----------------------------------------------------------

void History::checkpoint() {
  if (!enabled_ || replaying_) return;
  const uint64_t now = m_.cycles();
  end_ = std::max(end_, now);
  // In the past the moments ahead hold already what this run repeats.
  if (!moments_.empty() && now <= moments_.back().state.cycle()) return;
  take_moment(false);
}

// --- frames ----------------------------------------------------------------

namespace {

constexpr size_t kFrameWords = sizeof(Display::Frame) / 8;
static_assert(std::is_trivially_copyable_v<Display::Frame> && sizeof(Display::Frame) % 8 == 0);

std::array<uint64_t, kFrameWords> words_of(const Display::Frame& f) {
  std::array<uint64_t, kFrameWords> w;
  std::memcpy(w.data(), &f, sizeof f);
  return w;
}

// 'K' and every word, or 'D' and (index byte, word) for each word that
// differs from the frame before.
void apply_delta(const std::string& delta, Display::Frame& f) {
  auto w = words_of(f);
  if (delta[0] == 'K') {
    std::memcpy(w.data(), delta.data() + 1, sizeof w);
  } else {
    for (size_t at = 1; at + 9 <= delta.size(); at += 9) {
      std::memcpy(&w[static_cast<uint8_t>(delta[at])], delta.data() + at + 1, 8);
    }
  }
  std::memcpy(static_cast<void*>(&f), w.data(), sizeof f);  // trivially copyable (asserted above)
}

size_t delta_bytes(const std::string& d) { return sizeof(std::string) + (d.capacity() > 15 ? d.capacity() : 0); }

}  // namespace

void FrameStore::clear() {
  deltas_.clear();
  base_ = 1;
  last_ = Display::Frame{};
  bytes_ = 0;
}

void FrameStore::push(const Display::Frame& frame, uint64_t number) {
  if (deltas_.empty()) base_ = number;
  std::string d;
  const auto now = words_of(frame);
  if (deltas_.empty() || number % kKeyEvery == 0) {
    d.assign(1, 'K');
    d.append(reinterpret_cast<const char*>(now.data()), sizeof now);
  } else {
    const auto before = words_of(last_);
    d.assign(1, 'D');
    for (size_t i = 0; i < kFrameWords; ++i) {
      if (now[i] == before[i]) continue;
      d += static_cast<char>(i);
      d.append(reinterpret_cast<const char*>(&now[i]), 8);
    }
  }
  d.shrink_to_fit();
  bytes_ += delta_bytes(d);
  deltas_.push_back(std::move(d));
  last_ = frame;
}

void FrameStore::drop_before(uint64_t first) {
  // Down to the key frame at or before `first`.
  const uint64_t key = std::max(base_, first - first % kKeyEvery);
  while (!deltas_.empty() && base_ < key) {
    bytes_ -= delta_bytes(deltas_.front());
    deltas_.pop_front();
    ++base_;
  }
}

void FrameStore::drop_after(uint64_t last) {
  if (deltas_.empty() || next() <= last + 1) return;
  while (!deltas_.empty() && next() > last + 1) {
    bytes_ -= delta_bytes(deltas_.back());
    deltas_.pop_back();
  }
  const auto newest = range(last, last);
  last_ = newest.empty() ? Display::Frame{} : newest.back();
}

std::deque<Display::Frame> FrameStore::range(uint64_t first, uint64_t last) const {
  std::deque<Display::Frame> out;
  if (deltas_.empty()) return out;
  first = std::max(first, base_);
  last = std::min(last, next() - 1);
  if (first > last) return out;
  Display::Frame f{};
  for (uint64_t k = std::max(base_, first - first % kKeyEvery); k <= last; ++k) {
    apply_delta(deltas_[static_cast<size_t>(k - base_)], f);
    if (k >= first) out.push_back(f);
  }
  return out;
}

void History::store_frames() {
  bytes_ -= frames_.bytes();
  store_frames_into();
  bytes_ += frames_.bytes();
}

void History::store_frames_into() {
  const Display& d = m_.display();
  const uint64_t n = d.frames();
  const auto& kept = d.history();
  const uint64_t oldest_kept = n - kept.size() + 1;  // frame number of kept[0]
  uint64_t next = frames_.empty() ? std::max<uint64_t>(oldest_kept, 1) : frames_.next();
  for (; next <= n; ++next) {
    // More frames than the display keeps went by since the last moment:
    // those lost are blank here.
    frames_.push(next >= oldest_kept ? kept[static_cast<size_t>(next - oldest_kept)] : Display::Frame{}, next);
  }
}

std::deque<Display::Frame> History::frames_for(uint64_t n) const {
  const uint64_t first = n > Display::kHistory ? n - Display::kHistory + 1 : 1;
  return frames_.range(first, n);
}

void History::take_moment(bool extra) {
  const uint64_t now = m_.cycles();
  if (!extra) store_frames();
  size_t pos = moments_.size();
  while (pos > 0 && moments_[pos - 1].state.cycle() > now) --pos;
  if (pos > 0 && moments_[pos - 1].state.cycle() == now) return;
  const MachineState* before = pos > 0 ? &moments_[pos - 1].state : nullptr;
  moments_.insert(moments_.begin() + static_cast<std::ptrdiff_t>(pos), Moment{m_.save(before), next_input_, 0});
  recount(pos);
  if (pos + 1 < moments_.size()) recount(pos + 1);
  trim();
}

void History::recount(size_t i) {
  Moment& mo = moments_[i];
  bytes_ -= mo.cost;
  mo.cost = mo.state.bytes_beyond(i > 0 ? &moments_[i - 1].state : nullptr);
  bytes_ += mo.cost;
}

void History::trim() {
  while (bytes_ > budget_ && moments_.size() > 1) {
    bytes_ -= moments_.front().cost;
    moments_.pop_front();
    recount(0);
    const Moment& first = moments_.front();
    while (!log_.empty() && log_base_ < first.next_input) {
      bytes_ -= input_bytes(log_.front());
      log_.pop_front();
      ++log_base_;
    }
    const uint64_t n = first.state.display.frames_;
    bytes_ -= frames_.bytes();
    frames_.drop_before(n > Display::kHistory ? n - Display::kHistory + 1 : 1);
    bytes_ += frames_.bytes();
  }
}

size_t History::moment_before(uint64_t cycle) const {
  size_t i = moments_.size();
  while (i > 0 && moments_[i - 1].state.cycle() > cycle) --i;
  return i == 0 ? kNone : i - 1;
}

std::optional<MachineState> History::saved_at_or_before(uint64_t cycle) const {
  const size_t i = moment_before(cycle);
  if (i == kNone) return std::nullopt;
  return moments_[i].state;
}

void History::restore(size_t i) {
  const Moment& mo = moments_[i];
  m_.restore(mo.state, frames_for(mo.state.display.frames_));
  next_input_ = mo.next_input;
  arm_inputs();
}

// --- inputs ------------------------------------------------------------

void History::arm_inputs() {
  if (next_input_ < log_base_ + log_.size()) {
    m_.scheduler().schedule(input_event_, log_[static_cast<size_t>(next_input_ - log_base_)].cycle);
  } else {
    m_.scheduler().cancel(input_event_);
  }
}

void History::fire_inputs() {
  while (next_input_ < log_base_ + log_.size()) {
    const HistoryInput& in = log_[static_cast<size_t>(next_input_ - log_base_)];
    if (in.cycle > m_.cycles()) break;
    ++next_input_;
    if (apply_) apply_(m_, in);
  }
  if (after_inputs_) after_inputs_();
  arm_inputs();
}

void History::truncate_future() {
  const uint64_t now = m_.cycles();
  while (!moments_.empty() && moments_.back().state.cycle() > now) {
    bytes_ -= moments_.back().cost;
    moments_.pop_back();
  }
  while (log_base_ + log_.size() > next_input_ && !log_.empty()) {
    bytes_ -= input_bytes(log_.back());
    log_.pop_back();
  }
  bytes_ -= frames_.bytes();
  frames_.drop_after(m_.display().frames());
  bytes_ += frames_.bytes();
  m_.scheduler().cancel(input_event_);
  end_ = now;
}

void History::input(const HistoryInput& in) {
  if (!enabled_) return;
  const uint64_t now = m_.cycles();
  if (now < end_ || next_input_ < log_base_ + log_.size()) truncate_future();
  HistoryInput logged = in;
  logged.cycle = now;
  bytes_ += input_bytes(logged);
  log_.push_back(std::move(logged));
  next_input_ = log_base_ + log_.size();
  end_ = std::max(end_, now);
}

// --- travel --------------------------------------------------------------

bool History::advance_to(uint64_t cycle) {
  Quiet quiet(*this, false);
  while (m_.cycles() < cycle) {
    const uint64_t left = cycle - m_.cycles();
    const Halt h = left > kStepMargin ? m_.run(left - kStepMargin) : m_.step();
    if (final_halt(h)) break;
  }
  return m_.cycles() >= cycle;
}

bool History::go_to(uint64_t cycle, std::string* error) {
  const uint64_t now = m_.cycles();
  end_ = std::max(end_, now);
  auto fail = [&](const std::string& why) {
    if (error) *error = why;
    return false;
  };
  if (!enabled_) return fail("the history is off");
  if (cycle > end_) return fail("cycle " + std::to_string(cycle) + " lies after the present (" + std::to_string(end_) + ")");
  if (cycle == now) return true;
  const size_t i = moment_before(cycle);
  if (i == kNone) return fail("cycle " + std::to_string(cycle) + " lies before the oldest history (" +
                              std::to_string(begin()) + ")");
  // Forward within the past needs no moment when none lies between.
  if (cycle < now || moments_[i].state.cycle() > now) restore(i);
  if (!advance_to(cycle)) {
    return fail("the run ended at cycle " + std::to_string(m_.cycles()) + ", before cycle " + std::to_string(cycle));
  }
  return true;
}

bool History::step_back() {
  const uint64_t now = m_.cycles();
  end_ = std::max(end_, now);
  if (!enabled_ || moments_.empty() || now <= begin()) return false;
  for (uint64_t window = kFirstWindow;; window *= 4) {
    const uint64_t from = std::max(now > window ? now - window : 0, begin());
    restore(moment_before(from));
    advance_to(from);
    const uint64_t start = m_.cycles();
    if (start < now) {
      // A moment here makes the next steps back short.
      take_moment(true);
      uint64_t last = start;
      {
        Quiet quiet(*this, false);
        while (m_.cycles() < now) {
          last = m_.cycles();
          if (final_halt(m_.step())) break;
        }
      }
      return go_to(last);
    }
    if (from == begin()) {
      go_to(now);
      return false;
    }
  }
}

History::BackStop History::continue_back() {
  const uint64_t now = m_.cycles();
  end_ = std::max(end_, now);
  BackStop result;
  if (!enabled_ || moments_.empty()) return result;
  const DebugPoints& points = m_.debug_points();
  const bool any = !points.breakpoints().empty() || !points.watches().empty();
  uint64_t hi = now;
  size_t i = now > 0 ? moment_before(now - 1) : kNone;
  while (any && i != kNone) {
    struct Found {
      BackStop::Kind kind;
      uint64_t at;    // the stop: at the breakpoint, or after the watched access
      uint64_t prev;  // the stop before it (where a search for the access starts)
      WatchHit hit;
    };
    std::optional<Found> last;
    uint64_t prev = moments_[i].state.cycle();
    // The watched bytes as the scan last saw them (a write watch counts a
    // write that changes them).
    std::vector<std::pair<Watch, std::string>> seen;
    auto bytes_of_watch = [&](const Watch& w) {
      std::string s;
      for (uint32_t k = 0; k < std::max<uint32_t>(w.len, 1); ++k) {
        s += static_cast<char>(m_.bus().peek(w.addr + k, Width::k8).value);
      }
      return s;
    };
    restore(i);
    {
      Quiet quiet(*this, true);
      for (const Watch& w : points.watches()) seen.emplace_back(w, bytes_of_watch(w));
      while (m_.cycles() < hi) {
        const Halt h = m_.run(hi - m_.cycles());
        if (h == Halt::kNone) continue;
        if (final_halt(h)) break;
        const uint64_t at = m_.cycles();
        if (h == Halt::kAddressBreak) {
          if (at < hi) last = Found{BackStop::Kind::kBreakpoint, at, prev, {}};
        } else if (h == Halt::kWatchpoint) {
          const WatchHit hit = m_.bus().take_watch_hit();
          bool counts = hit.kind != WatchKind::kWrite;
          for (auto& [w, old] : seen) {
            const std::string bytes = bytes_of_watch(w);
            const uint32_t len = std::max<uint32_t>(w.len, 1);
            if (w.kind == WatchKind::kWrite && hit.address >= w.addr && hit.address < w.addr + len && bytes != old) {
              counts = true;
            }
            old = bytes;
          }
          if (counts && at <= hi) last = Found{BackStop::Kind::kWatch, at, prev, hit};
        }
        prev = at;
      }
    }
    if (last) {
      if (last->kind == BackStop::Kind::kBreakpoint) {
        // The last stretch runs into the breakpoint as the run did then, so
        // that the machine stands there as it stood (a run goes on over it).
        go_to(last->prev);
        {
          Quiet quiet(*this, true);
          while (m_.cycles() <= last->at) {
            const Halt h = m_.run(last->at + 1 - m_.cycles());
            if (final_halt(h) || (h == Halt::kAddressBreak && m_.cycles() == last->at)) break;
            if (h == Halt::kWatchpoint) m_.bus().take_watch_hit();
          }
        }
        if (m_.cycles() != last->at) go_to(last->at);
        result.kind = BackStop::Kind::kBreakpoint;
        return result;
      }
      // The access's instruction: the boundary before the step that ends
      // where the watch stopped.
      go_to(last->prev);
      uint64_t begin_of = m_.cycles();
      {
        Quiet quiet(*this, false);
        while (m_.cycles() < last->at) {
          begin_of = m_.cycles();
          if (final_halt(m_.step())) break;
        }
      }
      go_to(begin_of);
      result.kind = BackStop::Kind::kWatch;
      result.hit = last->hit;
      return result;
    }
    hi = moments_[i].state.cycle();
    i = i == 0 ? kNone : i - 1;
  }
  go_to(begin());
  return result;
}

// --- who did this ----------------------------------------------------------

bool History::searchable(uint64_t now) {
  end_ = std::max(end_, now);
  return enabled_ && !moments_.empty();
}

void History::search_back(uint64_t now, const std::function<bool(uint64_t hi)>& stretch) {
  uint64_t hi = now;
  const size_t newest = moment_before(now);
  if (progress_ && newest != kNone) {
    progress_->stretches = static_cast<uint32_t>(newest + 1);
    progress_->total = now - moments_[0].state.cycle();
    progress_->done = 0;
  }
  for (size_t i = newest; i != kNone; i = i == 0 ? kNone : i - 1) {
    restore(i);
    search_lo_ = m_.cycles();
    search_base_ = now - hi;
    if (progress_) progress_->stretch = static_cast<uint32_t>(newest - i + 1);
    bool found;
    {
      Quiet quiet(*this, false);
      found = stretch(hi);
    }
    if (found) return;
    hi = moments_[i].state.cycle();
  }
}

std::optional<Halt> History::search_run(uint64_t hi) {
  if (progress_) {
    progress_->done = search_base_ + (m_.cycles() - search_lo_);
    if (progress_->on_slice) progress_->on_slice();
    if (progress_->cancel.load()) return std::nullopt;
  }
  return m_.run(std::min(hi - m_.cycles(), kSearchSlice));
}

History::Change History::last_change(uint32_t watch_addr, uint32_t watch_len,
                                     const std::function<std::string(Machine&)>& value, bool every_hit) {
  Change result;
  const uint64_t now = m_.cycles();
  if (!searchable(now)) return result;
  struct Found {
    uint64_t at, prev;
    std::string before, after;
  };
  std::optional<Found> last;
  bool cancelled = false;
  search_back(now, [&](uint64_t hi) {
    m_.add_watch(watch_addr, watch_len, WatchKind::kWrite);
    std::string v = value(m_);
    uint64_t prev = m_.cycles();
    // An input from outside changes it without a store (a flip-flop button
    // raises its pin): the store after compares with the value it left.
    after_inputs_ = [&] { v = value(m_); };
    while (m_.cycles() < hi) {
      const std::optional<Halt> run = search_run(hi);
      if (!run) {
        cancelled = true;
        break;
      }
      const Halt h = *run;
      if (final_halt(h)) break;
      if (h != Halt::kWatchpoint) continue;
      m_.bus().take_watch_hit();
      std::string nv = value(m_);
      // The write watch stops only at a store that changes the watched
      // bytes: for bytes asked for, each stop is a change, even where the
      // chip changed them in between (a pending bit that the chip sets and
      // a store of 1 clears reads 0 at both stops).
      if (every_hit || nv != v) last = Found{m_.cycles(), prev, v, nv};
      v = nv;
      prev = m_.cycles();
    }
    after_inputs_ = nullptr;
    m_.remove_watch(watch_addr, watch_len, WatchKind::kWrite);
    return cancelled || last.has_value();
  });
  if (cancelled) {
    // Back where the search began, as though it never ran.
    go_to(now);
    result.cancelled = true;
    return result;
  }
  if (last) {
    go_to(last->prev);
    WriteCatcher catcher;
    catcher.begin = watch_addr;
    catcher.end = watch_addr + watch_len;
    std::optional<uint64_t> instruction_began;
    {
      Quiet quiet(*this, false);
      m_.set_access_sink(&catcher);
      uint64_t begin_of = m_.cycles();
      uint32_t pc = m_.cpu().reg(15), lr = m_.cpu().reg(14);
      while (m_.cycles() < last->at) {
        begin_of = m_.cycles();
        pc = m_.cpu().reg(15);
        lr = m_.cpu().reg(14);
        catcher.caught = false;
        if (final_halt(m_.step())) break;
      }
      m_.set_access_sink(nullptr);
      instruction_began = begin_of;
      result.found = true;
      result.cycle = catcher.caught ? catcher.last.cycle : begin_of;
      result.pc = catcher.caught ? catcher.last.pc : pc;
      result.lr = lr;
    }
    // The value just before that instruction, whatever changed it since
    // the stop before.
    if (instruction_began && go_to(*instruction_began)) last->before = value(m_);
    // The first byte that changed, and the word from there.
    size_t at = 0;
    while (at < last->before.size() && last->before[at] == last->after[at]) ++at;
    result.offset = static_cast<uint32_t>(at);
    for (size_t k = 0; k < 4 && at + k < last->before.size(); ++k) {
      result.before |= uint32_t{static_cast<uint8_t>(last->before[at + k])} << (8 * k);
      result.after |= uint32_t{static_cast<uint8_t>(last->after[at + k])} << (8 * k);
    }
  }
  go_to(now);
  return result;
}

History::Change History::last_write(uint32_t addr, uint32_t len) {
  len = std::clamp<uint32_t>(len, 1, kMaxWatched);
  return last_change(
      addr, len,
      [addr, len](Machine& m) {
        std::string v;
        for (uint32_t k = 0; k < len; ++k) v += static_cast<char>(m.bus().peek(addr + k, Width::k8).value);
        return v;
      },
      true);
}

History::Change History::last_pin(char port, unsigned pin) {
  const uint32_t base = GpioPort::kBase + GpioPort::kStride * static_cast<uint32_t>(port - 'A');
  // The registers whose stores can move a level: mode, output type, speed,
  // pull, input and output data, bit set/reset (whose store changes the
  // output data within the watched bytes). Not the whole block: a write
  // watch compares its bytes before and after every store in it, and the
  // output byte's store comes in every pass of a copy loop.
  return last_change(base, GpioPort::kBsrr + 4,
                     [port, pin](Machine& m) { return std::string(1, static_cast<char>((m.board().gpio(port).levels() >> pin) & 1u)); });
}

History::Change History::last_pixel(int x, int y) {
  Change result;
  const uint64_t now = m_.cycles();
  if (!searchable(now)) return result;
  bool cancelled = false;
  search_back(now, [&](uint64_t hi) {
    uint32_t v = m_.display().pixel(x, y);
    m_.set_service_observer([&](uint8_t, uint32_t pc) {
      const uint32_t nv = m_.display().pixel(x, y);
      if (nv != v) {
        result.found = true;
        result.cycle = m_.cycles();
        result.pc = pc;
        result.lr = m_.cpu().reg(14);
        result.before = v;
        result.after = nv;
      }
      v = nv;
    });
    while (m_.cycles() < hi) {
      const std::optional<Halt> run = search_run(hi);
      if (!run) {
        cancelled = true;
        break;
      }
      if (final_halt(*run)) break;
    }
    m_.set_service_observer({});
    return cancelled || result.found;
  });
  go_to(now);
  if (cancelled) {
    // Back where the search began, as though it never ran.
    result = Change{};
    result.cancelled = true;
  }
  return result;
}

}  // namespace labsim
