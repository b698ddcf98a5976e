// The web face's adapter over the Runner and the Machine.
#include "sim/frontends/web/web_board.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <tuple>

#include "sim/cpu/decoder.h"
#include "sim/cpu/disasm.h"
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

std::string state_text(const Runner::Status& s) {
  if (s.debugger_halted) return "halted by debugger";
  switch (s.halt) {
    case Halt::kReturned: return "returned";
    case Halt::kFault: return "fault";
    case Halt::kUnhandledException: return "unhandled exception";
    case Halt::kCycleLimit: return "cycle limit";
    case Halt::kTimeLimit: return "time limit";
    case Halt::kBreakpoint:
    case Halt::kAddressBreak:
    case Halt::kWatchpoint:
    case Halt::kStopped:
      if (s.paused) return std::string("stopped: ") + halt_name(s.halt);
      break;
    default: break;
  }
  return s.paused ? "paused" : "running";
}

uint16_t halfword(Machine& m, uint32_t addr) {
  BusResult r = m.bus().peek(addr, Width::k16);
  return r.fault == Fault::kNone ? static_cast<uint16_t>(r.value) : 0;
}

}  // namespace

// The live access log: a ring of the newest accesses with sequence numbers.
// It runs on the simulation thread under the machine mutex and is read
// under it too.
class WebBoard::LogRing final : public AccessSink {
 public:
  explicit LogRing(AccessSink* forward) : forward_(forward), ring_(kLogCapacity) {}
  void on_access(const Access& a) override {
    ring_[next_ & (kLogCapacity - 1)] = a;
    ++next_;
    if (forward_) forward_->on_access(a);
  }
  // After a reset the register phrases of the old board are gone.
  void forget() { first_ = next_; }
  uint64_t next() const { return next_; }
  uint64_t first() const { return std::max(first_, next_ > kLogCapacity ? next_ - kLogCapacity : 0); }
  const Access& at(uint64_t seq) const { return ring_[seq & (kLogCapacity - 1)]; }

 private:
  AccessSink* forward_;
  std::vector<Access> ring_;
  uint64_t next_ = 0;
  uint64_t first_ = 0;
};

WebBoard::WebBoard(Runner& runner, AccessSink* forward, std::vector<std::string> watched)
    : runner_(runner), watched_(std::move(watched)), log_(std::make_unique<LogRing>(forward)), forward_(forward),
      trace_(kTraceCapacity) {
  runner_.with_machine([&](Machine& m) {
    wiring_ = m.wiring();
    image_ = &m.image();  // the same for the machine's life, resets included
    for (const Symbol& s : m.image().symbols()) {
      if (s.function && !s.name.empty()) functions_.push_back({s.name, s.address});
      else if (!s.function && s.size > 0 && s.size <= 4 && !s.name.empty()) objects_.push_back(s.name);
    }
    m.set_access_sink(forward_);
    trace_.attach(m);
  });
  pace_ = default_pace(wiring_.name);
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionInfo& a, const FunctionInfo& b) { return a.name < b.name; });
}

WebBoard::~WebBoard() {
  runner_.with_machine([&](Machine& m) {
    m.set_access_sink(forward_);
    trace_.detach(m);
    if (temporary_ && !breakpoints_.count(*temporary_)) m.remove_breakpoint(*temporary_);
  });
}

void WebBoard::keep_attached(Machine& m) {
  if (trace_.attached(m)) return;
  // The machine was reset (restart, the debugger's monitor reset): a new board.
  log_->forget();
  trace_.attach(m);
}

void WebBoard::settle_temporary(Machine& m, const Runner::Status& s) {
  if (!temporary_ || !s.paused) return;
  if (!breakpoints_.count(*temporary_)) m.remove_breakpoint(*temporary_);
  temporary_.reset();
}

BoardSnapshot WebBoard::snapshot() {
  BoardSnapshot snap;
  uint32_t code_start = 0;
  std::vector<uint16_t> code;
  runner_.with_machine([&](Machine& m) {
    keep_attached(m);
    snap.status = runner_.status();
    settle_temporary(m, snap.status);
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
        const Access& a = log_->at(q);
        snap.log.push_back({a.cycle, a.pc, a.write, static_cast<uint8_t>(bits_of(a.width)), a.address, a.value,
                            a.name ? a.name : ""});
      }
    }
    snap.trace_next = trace_.next_seq();
    snap.trace_first = std::max(trace_.first_seq(), snap.trace_next > kSnapshotTrace ? snap.trace_next - kSnapshotTrace : 0);
    snap.trace.reserve(size_t(snap.trace_next - snap.trace_first));
    for (uint64_t q = snap.trace_first; q < snap.trace_next; ++q) snap.trace.push_back(trace_.at(q));
    snap.now = m.cycles();
  });
  snap.state = state_text(snap.status);
  snap.breakpoints.assign(breakpoints_.begin(), breakpoints_.end());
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

std::string WebBoard::press_key(unsigned code) {
  if (!wiring_.keypad) return "this program has no keypad";
  if (code > 15) return "key codes run from 0 to 15";
  runner_.with_machine([&](Machine& m) { m.board().press_key(code); });
  return "";
}

std::string WebBoard::release_key(unsigned code) {
  if (!wiring_.keypad) return "this program has no keypad";
  if (code > 15) return "key codes run from 0 to 15";
  runner_.with_machine([&](Machine& m) { m.board().release_key(code); });
  return "";
}

std::string WebBoard::set_switches(unsigned value) {
  if (!wiring_.switches) return "this program has no switches";
  if (value > 255) return "the switches show a byte: 0 to 255";
  runner_.with_machine([&](Machine& m) { m.board().set_switches(static_cast<uint8_t>(value)); });
  return "";
}

std::string WebBoard::toggle_switch(unsigned index) {
  if (!wiring_.switches) return "this program has no switches";
  if (index > 7) return "the switches are numbered 0 to 7";
  runner_.with_machine([&](Machine& m) {
    uint8_t v = m.board().view().switches;
    m.board().set_switches(static_cast<uint8_t>(v ^ (1u << index)));
  });
  return "";
}

std::string WebBoard::press_flag(unsigned button) {
  if (!wiring_.flipflop) return "this program has no flip-flop board";
  if (button > 2) return "the flip-flop buttons are numbered 0 to 2";
  runner_.with_machine([&](Machine& m) { m.board().press_flag(button); });
  return "";
}

std::string WebBoard::refuse_while_held() {
  Runner::Status s = runner_.status();
  if (s.debugger_halted) return "the debugger holds the program: continue or step from gdb";
  if (Runner::halt_is_final(s.halt)) return "the program has ended: restart runs it again";
  return "";
}

std::string WebBoard::run() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  runner_.resume();
  return "";
}

std::string WebBoard::pause() {
  if (runner_.status().debugger_halted) return "the debugger holds the program";
  runner_.pause();
  return "";
}

std::string WebBoard::step() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  runner_.step();
  return "";
}

std::string WebBoard::resume_with_temporary(uint32_t address) {
  runner_.pause();
  runner_.with_machine([&](Machine& m) {
    if (temporary_ && !breakpoints_.count(*temporary_)) m.remove_breakpoint(*temporary_);
    temporary_ = address;
    if (!breakpoints_.count(address)) m.add_breakpoint(address);
  });
  runner_.resume();
  return "";
}

std::string WebBoard::step_over() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  runner_.pause();
  auto [first, second, pc] = runner_.with_machine([&](Machine& m) {
    uint32_t pc = m.cpu().reg(15);
    return std::tuple<uint16_t, uint16_t, uint32_t>(halfword(m, pc), halfword(m, pc + 2), pc);
  });
  // BL (32-bit) and BLX register are the calls; anything else is one step.
  if ((first & 0xF800) == 0xF000 && (second & 0xD000) == 0xD000) return resume_with_temporary(pc + 4);
  if ((first & 0xFF87) == 0x4780) return resume_with_temporary(pc + 2);
  runner_.step();
  return "";
}

std::string WebBoard::run_to(const std::string& function) {
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const FunctionInfo& f) { return f.name == function; });
  if (it == functions_.end()) return "the program has no function named " + function;
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  return resume_with_temporary(it->address);
}

std::string WebBoard::restart() {
  if (runner_.status().debugger_halted) return "the debugger holds the program: monitor reset restarts it from gdb";
  runner_.restart();
  runner_.with_machine([&](Machine& m) { keep_attached(m); });
  return "";
}

std::string WebBoard::set_speed(double speed) {
  if (!(speed >= 0) || speed > Runner::kMaxSpeed) return "the speed runs from 0 (as fast as possible) to 64";
  if (speed > 0 && speed < 1e-6) return "the slowest speed is 0.000001";
  runner_.set_speed(speed);
  return "";
}

std::string WebBoard::set_breakpoint(uint32_t address, bool on) {
  if (address < Bus::kSramBase || address >= Bus::kSramBase + 0x20000 || (address & 1))
    return "a breakpoint needs an even address in SRAM, not " + hex32(address);
  runner_.with_machine([&](Machine& m) {
    if (on && breakpoints_.insert(address).second && temporary_ != address) m.add_breakpoint(address);
    if (!on && breakpoints_.erase(address) && temporary_ != address) m.remove_breakpoint(address);
  });
  return "";
}

void WebBoard::want_log(bool on) {
  int before = log_wanted_;
  log_wanted_ = std::max(0, log_wanted_ + (on ? 1 : -1));
  if ((before == 0) == (log_wanted_ == 0)) return;
  runner_.with_machine([&](Machine& m) {
    // The ring starts anew: accesses while it was off were never seen.
    log_->forget();
    m.set_access_sink(log_wanted_ > 0 ? static_cast<AccessSink*>(log_.get()) : forward_);
  });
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
  std::string bytes;
  runner_.with_machine([&](Machine& m) {
    if (!found) {
      if (const Symbol* s = m.image().find(at)) {
        addr = s->address;
        found = true;
      }
    }
    if (!found) return;
    for (uint32_t i = 0; i < length; ++i) {
      BusResult r = m.bus().peek(addr + i, Width::k8);
      if (r.fault != Fault::kNone) break;
      bytes += static_cast<char>(r.value);
    }
  });
  if (!found) {
    *error = "\"" + at + "\" is neither an address (0x...) nor a symbol of the program";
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
  return runner_.with_machine([&](Machine& m) -> std::optional<Display::Frame> {
    const Display& d = m.display();
    uint64_t total = d.frames(), kept = d.history().size();
    if (number == 0 || number > total || number + kept <= total) return std::nullopt;
    return d.history()[size_t(number - (total - kept + 1))];
  });
}

std::string WebBoard::trace_vcd() {
  return runner_.with_machine([&](Machine& m) {
    keep_attached(m);
    return trace_.vcd();
  });
}

std::string WebBoard::board_png() {
  return runner_.with_machine(
      [&](Machine& m) { return labsim::board_png(m.wiring(), m.display().screen(), m.board().view()); });
}

bool WebBoard::trace_attached() {
  return runner_.with_machine([&](Machine& m) { return trace_.attached(m); });
}

}  // namespace labsim::web
