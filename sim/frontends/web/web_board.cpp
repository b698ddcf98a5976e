// The web face's adapter over the Session: commands go through its
// command interface, and a look copies the board in one visit (inspect).
#include "sim/frontends/web/web_board.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "sim/bus/pass_repeat.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/disasm.h"
#include "sim/env/quote.h"
#include "sim/session/board_picture.h"

namespace labsim::web {
namespace {

constexpr size_t kLogCapacity = 4096;  // a power of two: the ring index is a mask
static_assert((kLogCapacity & (kLogCapacity - 1)) == 0);
constexpr size_t kTraceCapacity = size_t(1) << 15;  // pin changes kept for the page and its VCD
constexpr int kDisasmBefore = 6, kDisasmAfter = 10;
constexpr uint32_t kMaxCodeBefore = 1024;  // bytes from a function's start to the pc that are decoded

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08x", v);
  return buf;
}

uint16_t halfword(Machine& m, uint32_t addr) {
  BusResult r = m.bus().peek(addr, Width::k16);
  return r.fault == Fault::kNone ? static_cast<uint16_t>(r.value) : 0;
}

}  // namespace

// The live access log: a ring of the newest accesses with sequence numbers.
// It runs on the simulation thread under the machine mutex and is read
// under it too. The newest accesses may be a skipped loop pass repeated
// (PassRepeat).
class WebBoard::LogRing final : public AccessSink {
 public:
  LogRing() : ring_(kLogCapacity) {}
  void on_access(const Access& a) override {
    if (repeat_.active && same_access(a, repeat_.event(next_ - repeat_.first))) {
      ++next_;  // the repeat's next access: it grows by it
      return;
    }
    repeat_.write_out(ring_, kLogCapacity - 1, first(), next_);
    ring_[next_ & (kLogCapacity - 1)] = a;
    ++next_;
  }
  // (The count of accesses stays below the cycles skipped.)
  void on_skipped_passes(const Access* pass, size_t count, uint64_t passes, uint64_t period) override {
    if (count == 0 || passes == 0) return;
    // The probed pass is the repeat's newest whole pass: the skip lengthens it.
    bool goes_on = repeat_.goes_on(next_, count, period);
    for (size_t i = 0; goes_on && i < count; ++i)
      goes_on = same_access(pass[i], repeat_.event(next_ - repeat_.first - count + i));
    if (!goes_on) {
      repeat_.write_out(ring_, kLogCapacity - 1, first(), next_);
      repeat_.begin(std::vector<Access>(pass, pass + count), period, next_);
    }
    next_ += passes * count;
  }
  void forget() { first_ = next_; }
  uint64_t next() const { return next_; }
  uint64_t first() const { return std::max(first_, next_ > kLogCapacity ? next_ - kLogCapacity : 0); }
  Access at(uint64_t seq) const {
    return repeat_.holds(seq) ? repeat_.event(seq - repeat_.first) : ring_[seq & (kLogCapacity - 1)];
  }

 private:
  static bool same_access(const Access& a, const Access& b) {
    return a.cycle == b.cycle && a.pc == b.pc && a.write == b.write && a.width == b.width && a.address == b.address &&
           a.value == b.value && a.name == b.name;
  }
  std::vector<Access> ring_;
  uint64_t next_ = 0;
  uint64_t first_ = 0;
  PassRepeat<Access> repeat_;
};

WebBoard::WebBoard(Session& session, std::vector<std::string> watched)
    : session_(session), watched_(std::move(watched)), log_(std::make_unique<LogRing>()), trace_(kTraceCapacity) {
  wiring_ = session_.wiring();
  image_ = &session_.machine().image();  // fixed for the session's life, resets included
  for (const Symbol& s : image_->symbols()) {
    if (s.function && !s.name.empty()) functions_.push_back({s.name, s.address});
    else if (!s.function && s.size > 0 && s.size <= 4 && !s.name.empty()) objects_.push_back(s.name);
  }
  session_.set_pin_trace(&trace_);
  pace_ = default_pace(wiring_.name);
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionInfo& a, const FunctionInfo& b) { return a.name < b.name; });
}

WebBoard::~WebBoard() {
  if (log_wanted_ > 0) session_.set_access_tap(nullptr);
  session_.set_pin_trace(nullptr);
}

BoardSnapshot WebBoard::snapshot() {
  BoardSnapshot snap;
  uint32_t code_start = 0;
  std::vector<uint16_t> code;
  session_.inspect([&](Machine& m) {
    trace_.sync();
    snap.status = session_.status();
    Cpu& cpu = m.cpu();
    for (unsigned r = 0; r < 16; ++r) snap.regs[r] = cpu.reg(r);
    snap.xpsr = cpu.xpsr();
    const Display& d = m.display();
    snap.screen = d.screen();
    snap.frames = d.frames();
    snap.frames_kept = d.history().size();
    snap.devices = m.board().view();
    snap.port_d = m.board().port('D');
    snap.port_e = m.board().port('E');
    const uint32_t pc = snap.regs[15];
    // The code from the start of the function that holds the pc (so that
    // 32-bit instructions decode from their first halfword) is copied here
    // and decoded after the machine is let go.
    code_start = pc;
    for (const FunctionInfo& f : functions_) {
      if (f.address <= pc && pc - f.address < kMaxCodeBefore && (code_start == pc || f.address > code_start))
        code_start = f.address;
    }
    code.clear();
    for (uint32_t a = code_start; a < pc + 4 * (kDisasmAfter + 1); a += 2) code.push_back(halfword(m, a));
    for (const std::string& name : watched_) {
      const Symbol* s = m.image().find(name);
      std::string text;
      if (!s) {
        text = "no such symbol";
      } else if (s->size > 4) {
        text.clear();
        for (uint32_t i = 0; i < s->size && i < 32; ++i) {
          BusResult r = m.bus().peek(s->address + i, Width::k8);
          char buf[4];
          std::snprintf(buf, sizeof buf, "%02x", r.value & 0xFF);
          text += buf;
        }
        if (s->size > 32) text += "...";
      } else if (auto v = m.read_symbol(name)) {
        text = std::to_string(*v) + " (" + hex32(*v) + ")";
      } else {
        text = "unreadable";
      }
      snap.vars.emplace_back(name, text);
    }
    // The newest log entries and pin changes, in this one visit, so that
    // the simulation is held up once per look however many tabs watch.
    snap.log_next = log_->next();
    snap.log_first = snap.log_next;
    if (log_wanted_ > 0) {
      snap.log_first = std::max(log_->first(), snap.log_next > kSnapshotLog ? snap.log_next - kSnapshotLog : 0);
      snap.log.reserve(size_t(snap.log_next - snap.log_first));
      for (uint64_t q = snap.log_first; q < snap.log_next; ++q) {
        const Access a = log_->at(q);
        snap.log.push_back({a.cycle, a.pc, a.write, static_cast<uint8_t>(bits_of(a.width)), a.address, a.value,
                            a.name ? a.name : ""});
      }
    }
    snap.trace_next = trace_.next_seq();
    snap.trace_first = std::max(trace_.first_seq(), snap.trace_next > kSnapshotTrace ? snap.trace_next - kSnapshotTrace : 0);
    snap.trace.reserve(size_t(snap.trace_next - snap.trace_first));
    for (uint64_t q = snap.trace_first; q < snap.trace_next; ++q) snap.trace.push_back(trace_.at(q));
    snap.now = m.cycles();
    const std::set<uint32_t>& points = m.debug_points().breakpoints();
    snap.breakpoints.assign(points.begin(), points.end());
  });
  snap.state = run_state_text(snap.status, false);
  // The run's warnings as the report gives them (the machine's and the
  // lint's, with source lines): looked at four times a second, not at every
  // look, since the lint's wording costs more than a copy.
  {
    std::lock_guard<std::mutex> lock(warnings_mutex_);
    const auto now = std::chrono::steady_clock::now();
    if (!warnings_taken_ || now - warnings_at_ >= std::chrono::milliseconds(250)) {
      warnings_ = session_.warnings();
      warnings_at_ = now;
      warnings_taken_ = true;
    }
    snap.warnings = warnings_;
  }
  decode(snap, code_start, code);
  return snap;
}

void WebBoard::decode(BoardSnapshot& snap, uint32_t start, const std::vector<uint16_t>& code) const {
  const uint32_t pc = snap.regs[15];
  snap.pc_where = image_->describe(pc);
  auto at = [&](uint32_t a) -> uint16_t {
    size_t i = (a - start) / 2;
    return i < code.size() ? code[i] : 0;
  };
  std::vector<DisasmLine> before;
  const uint32_t end = start + 2 * uint32_t(code.size());
  for (uint32_t a = start; a + 2 <= end && snap.disasm.size() <= size_t(kDisasmAfter);) {
    uint16_t first = at(a);
    bool wide = is_wide(first);
    uint16_t second = wide ? at(a + 2) : 0;
    if (a < pc && a + (wide ? 4 : 2) > pc) {
      // The pc is inside what decodes as a 32-bit instruction: decode at the pc.
      a = pc;
      continue;
    }
    std::string label;
    std::string sym = image_->symbolize(a);
    if (!sym.empty() && sym.find('+') == std::string::npos) label = sym;
    std::string text = disassemble(a, first, second);
    if (wide && (first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) {
      std::string name = image_->symbolize(a + 4 + bl_offset((uint32_t(first) << 16) | second));
      if (!name.empty()) text += " <" + name + ">";
    }
    DisasmLine line{a, label, text};
    if (a < pc) {
      before.push_back(std::move(line));
      if (before.size() > size_t(kDisasmBefore)) before.erase(before.begin());
    } else {
      snap.disasm.push_back(std::move(line));
    }
    a += wide ? 4 : 2;
  }
  snap.disasm.insert(snap.disasm.begin(), before.begin(), before.end());
}

// The session checks each input against the wiring, as for every face.
std::string WebBoard::press_key(unsigned code) { return session_.press(code); }
std::string WebBoard::release_key(unsigned code) { return session_.release(code); }
std::string WebBoard::set_switches(unsigned value) { return session_.set_switches(value); }
std::string WebBoard::toggle_switch(unsigned index) { return session_.toggle_switch(index); }
std::string WebBoard::press_flag(unsigned button) { return session_.flag(button); }

std::string WebBoard::refuse_while_held() {
  Runner::Status s = session_.status();
  if (s.debugger_halted) return "the debugger holds the program: continue or step from gdb";
  if (Runner::halt_is_final(s.halt)) return "the program has ended: restart runs it again";
  return "";
}

std::string WebBoard::run() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  session_.resume();
  return "";
}

std::string WebBoard::pause() {
  if (session_.status().debugger_halted) return "the debugger holds the program";
  session_.pause();
  return "";
}

std::string WebBoard::step() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  session_.step();
  return "";
}

std::string WebBoard::step_over() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  session_.pause();
  const uint32_t pc = session_.read_register(15);
  const std::string code = session_.read_memory(pc, 4);
  auto half = [&](size_t i) {
    return code.size() >= i + 2 ? static_cast<uint16_t>(uint8_t(code[i]) | uint8_t(code[i + 1]) << 8) : uint16_t{0};
  };
  const uint16_t first = half(0), second = half(2);
  // BL (32-bit) and BLX register are the calls; anything else is one step.
  if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return session_.run_to(pc + 4);
  if ((first & 0xFF87) == 0x4780) return session_.run_to(pc + 2);
  session_.step();
  return "";
}

std::string WebBoard::run_to(const std::string& function) {
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const FunctionInfo& f) { return f.name == function; });
  if (it == functions_.end()) return "the program has no function named " + as_word(function);
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  return session_.run_to(it->address);
}

std::string WebBoard::restart() {
  if (session_.status().debugger_halted) return "the debugger holds the program: monitor reset restarts it from gdb";
  session_.reset();
  return "";
}

std::string WebBoard::set_speed(double speed) {
  std::string refusal;
  const std::optional<Pace> pace = Pace::of(speed, "the speed", &refusal);
  if (!pace) return refusal;
  session_.set_pace(*pace);
  return "";
}

std::string WebBoard::set_breakpoint(uint32_t address, bool on) {
  if (address < Bus::kSramBase || address >= Bus::kSramBase + 0x20000 || (address & 1))
    return "a breakpoint needs an even address in SRAM, not " + hex32(address);
  // The one list of the session: gdb and the terminal UI see the same.
  if (on) return session_.add_breakpoint(address);
  session_.remove_breakpoint(address);
  return "";
}

void WebBoard::want_log(bool on) {
  int before = log_wanted_;
  log_wanted_ = std::max(0, log_wanted_ + (on ? 1 : -1));
  if ((before == 0) == (log_wanted_ == 0)) return;
  // The ring starts anew: accesses while it was off were never seen. The
  // tap is off here, so the runner's thread does not write to it.
  if (log_wanted_ > 0) log_->forget();
  session_.set_access_tap(log_wanted_ > 0 ? log_.get() : nullptr);
}

std::string WebBoard::set_watched(const std::vector<std::string>& names) {
  if (names.size() > 32) return "at most 32 variables are watched";
  watched_ = names;
  return "";
}

std::optional<std::string> WebBoard::memory(const std::string& at, unsigned length, uint32_t* address,
                                            std::string* error) {
  if (length == 0 || length > 4096) {
    *error = "memory is shown 1 to 4096 bytes at a time";
    return std::nullopt;
  }
  uint32_t addr = 0;
  bool found = false;
  if (at.rfind("0x", 0) == 0 || at.rfind("0X", 0) == 0) {
    char* end = nullptr;
    unsigned long v = std::strtoul(at.c_str() + 2, &end, 16);
    if (at.size() > 2 && at.size() <= 10 && *end == '\0') {
      addr = static_cast<uint32_t>(v);
      found = true;
    }
  }
  if (!found) {
    if (const Symbol* s = image_->find(at)) {
      addr = s->address;
      found = true;
    }
  }
  std::string bytes;
  if (found) bytes = session_.read_memory(addr, length);
  if (!found) {
    *error = quote_text(at) + " is neither an address (0x...) nor a symbol of the program";
    return std::nullopt;
  }
  *address = addr;
  if (bytes.empty()) {
    *error = "nothing readable at " + hex32(addr);
    return std::nullopt;
  }
  return bytes;
}

std::optional<Display::Frame> WebBoard::history_frame(uint64_t number) {
  if (number == 0) return std::nullopt;
  DisplayView v = session_.display_view(number);
  if (v.shown != number) return std::nullopt;  // no longer kept, or not finished yet
  return v.frame;
}

std::string WebBoard::trace_vcd() {
  return session_.inspect([&](Machine&) {
    trace_.sync();
    return trace_.vcd();
  });
}

std::string WebBoard::board_png() {
  DisplayView v = session_.display_view(0);
  return labsim::board_png(wiring_, v.frame, session_.device_view());
}

bool WebBoard::trace_attached() {
  return session_.inspect([&](Machine& m) { return trace_.attached(m); });
}

}  // namespace labsim::web
