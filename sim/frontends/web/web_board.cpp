// The web face's adapter over the Session: commands go through its
// command interface, and a look copies the board in one visit (inspect).
#include "sim/frontends/web/web_board.h"
#include "sim/cpu/hex.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <set>
#include <tuple>
#include <unordered_map>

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
constexpr uint32_t kMaxWholeFunction = 1024;  // bytes of a function shown whole


uint16_t halfword(Machine& m, uint32_t addr) {
  BusResult r = m.bus().peek(addr, Width::k16);
  return r.fault == Fault::kNone ? static_cast<uint16_t>(r.value) : 0;
}

}  // namespace

// A live access log: a ring of the newest accesses that its filter lets
// through, with sequence numbers. It runs on the simulation thread under
// the machine mutex and is read under it too. The newest accesses may be a
// skipped loop pass repeated (PassRepeat): of a skipped pass, the accesses
// that the filter lets through.
class WebBoard::LogRing final : public AccessSink {
 public:
  explicit LogRing(const std::string& filter) : ring_(kLogCapacity) { set_filter(filter, nullptr); }
  // A new filter: the log starts anew with what `all` (the unfiltered
  // log, nullptr for none) still keeps that the filter lets through.
  void set_filter(const std::string& filter, const LogRing* all) {
    filter_ = lower(filter);
    verdicts_.clear();
    repeat_.active = false;
    first_ = next_;
    if (!all) return;
    for (uint64_t q = all->first(); q < all->next(); ++q) {
      const Access a = all->at(q);
      if (lets_through(a)) ring_[next_++ & (kLogCapacity - 1)] = a;
    }
  }
  void on_access(const Access& a) override {
    if (!lets_through(a)) return;
    if (repeat_.active && same_access(a, repeat_.event(next_ - repeat_.first))) {
      ++next_;  // the repeat's next access: it grows by it
      return;
    }
    repeat_.write_out(ring_, kLogCapacity - 1, first(), next_);
    ring_[next_ & (kLogCapacity - 1)] = a;
    ++next_;
  }
  // (The count of accesses stays below the cycles skipped.)
  void on_skipped_passes(const Access* all, size_t all_count, uint64_t passes, uint64_t period) override {
    if (all_count == 0 || passes == 0) return;
    std::vector<Access> pass;
    for (size_t i = 0; i < all_count; ++i)
      if (lets_through(all[i])) pass.push_back(all[i]);
    const size_t count = pass.size();
    if (count == 0) return;
    // The probed pass is the repeat's newest whole pass: the skip lengthens it.
    bool goes_on = repeat_.goes_on(next_, count, period);
    for (size_t i = 0; goes_on && i < count; ++i)
      goes_on = same_access(pass[i], repeat_.event(next_ - repeat_.first - count + i));
    if (!goes_on) {
      repeat_.write_out(ring_, kLogCapacity - 1, first(), next_);
      repeat_.begin(std::move(pass), period, next_);
    }
    next_ += passes * count;
  }
  void forget() { first_ = next_; }
  uint64_t next() const { return next_; }
  uint64_t first() const { return std::max(first_, next_ > kLogCapacity ? next_ - kLogCapacity : 0); }
  Access at(uint64_t seq) const {
    return repeat_.holds(seq) ? repeat_.event(seq - repeat_.first) : ring_[seq & (kLogCapacity - 1)];
  }
  // The newest `most` entries, copied.
  LogSlice slice(size_t most) const {
    LogSlice out;
    out.next = next_;
    out.first = std::max(first(), next_ > most ? next_ - most : 0);
    out.entries.reserve(size_t(out.next - out.first));
    for (uint64_t q = out.first; q < out.next; ++q) {
      const Access a = at(q);
      out.entries.push_back({a.cycle, a.pc, a.write, static_cast<uint8_t>(bits_of(a.width)), a.address, a.value,
                             a.name ? a.name : ""});
    }
    return out;
  }

 private:
  static std::string lower(std::string s) {
    for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return s;
  }
  // Whether the filter lets the access through. The register phrase
  // follows from the address and width, so the verdict is kept per pair.
  bool lets_through(const Access& a) {
    if (filter_.empty()) return true;
    const uint64_t key = uint64_t(a.address) << 8 | uint64_t(bits_of(a.width));
    auto it = verdicts_.find(key);
    if (it != verdicts_.end()) return it->second;
    bool pass = lower(a.name ? a.name : "").find(filter_) != std::string::npos ||
                hex32(a.address).find(filter_) != std::string::npos;
    if (verdicts_.size() < 4096) verdicts_.emplace(key, pass);
    return pass;
  }
  static bool same_access(const Access& a, const Access& b) {
    return a.cycle == b.cycle && a.pc == b.pc && a.write == b.write && a.width == b.width && a.address == b.address &&
           a.value == b.value && a.name == b.name;
  }
  std::vector<Access> ring_;
  uint64_t next_ = 0;
  uint64_t first_ = 0;
  PassRepeat<Access> repeat_;
  std::string filter_;  // lower case
  std::unordered_map<uint64_t, bool> verdicts_;
};

// The session's one tap, handing each access to every open log.
class WebBoard::LogTap final : public AccessSink {
 public:
  explicit LogTap(std::map<unsigned, std::unique_ptr<LogRing>>& logs) : logs_(logs) {}
  void on_access(const Access& a) override {
    for (auto& [n, log] : logs_) log->on_access(a);
  }
  void on_skipped_passes(const Access* pass, size_t count, uint64_t passes, uint64_t period) override {
    for (auto& [n, log] : logs_) log->on_skipped_passes(pass, count, passes, period);
  }

 private:
  std::map<unsigned, std::unique_ptr<LogRing>>& logs_;
};

WebBoard::WebBoard(Session& session, std::vector<std::string> watched)
    : session_(session), watched_(std::move(watched)), tap_(std::make_unique<LogTap>(logs_)), trace_(kTraceCapacity) {
  wiring_ = session_.wiring();
  image_ = &session_.machine().image();  // fixed for the session's life, resets included
  for (const Symbol& s : image_->symbols()) {
    // Every data symbol can be watched (a large one as its first bytes).
    if (s.function && !s.name.empty()) functions_.push_back({s.name, s.address, s.size});
    else if (!s.function && s.size > 0 && !s.name.empty()) objects_.push_back(s.name);
  }
  session_.set_pin_trace(&trace_);
  session_.line_table();  // read once now, not while a look holds the machine
  pace_ = default_pace(wiring_.name);
  std::sort(functions_.begin(), functions_.end(),
            [](const FunctionInfo& a, const FunctionInfo& b) { return a.name < b.name; });
  std::sort(objects_.begin(), objects_.end());
  objects_.erase(std::unique(objects_.begin(), objects_.end()), objects_.end());
  for (const NamedRegister& r : named_registers()) {
    if (r.whole) periph_registers_.push_back(&r);
  }
}

WebBoard::~WebBoard() {
  if (!logs_.empty()) session_.set_access_tap(nullptr);
  session_.set_pin_trace(nullptr);
}

BoardSnapshot WebBoard::snapshot() {
  BoardSnapshot snap;
  uint32_t code_start = 0;
  bool whole = false;
  std::vector<uint16_t> code;
  const DebugInfo& debug = session_.debug_info();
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
    // and decoded after the machine is let go: the whole function where the
    // symbol table gives its size and it is not too long, so that the view
    // stays the same while the pc moves inside it.
    code_start = pc;
    uint32_t code_end = pc + 4 * (kDisasmAfter + 1);
    whole = false;
    for (const FunctionInfo& f : functions_) {
      if (f.address <= pc && pc - f.address < kMaxCodeBefore && (code_start == pc || f.address > code_start)) {
        code_start = f.address;
        whole = f.size > 0 && pc < f.address + f.size && f.size <= kMaxWholeFunction;
        if (whole) code_end = f.address + f.size;
        else code_end = pc + 4 * (kDisasmAfter + 1);
      }
    }
    code.clear();
    for (uint32_t a = code_start; a < code_end; a += 2) code.push_back(halfword(m, a));
    // ---- locals: the frame at the pc and the globals, by their types
    const DebugTarget target = debug_target(m);
    snap.frame = debug.frame(target);
    snap.globals = debug.globals(target);
    for (const std::string& name : watched_) {
      const Symbol* s = m.image().find(name);
      std::string text;
      // A variable the debug information knows is shown by its type (a
      // struct by field, an array by element); a symbol larger than a word
      // keeps its bytes after it, as a word keeps its hex after the number.
      const std::optional<DebugValue> typed =
          s && s->size <= 4 ? std::nullopt : debug.variable(name, target);
      if (!s && typed) {
        text = typed->value;
      } else if (!s) {
        text = "no such symbol";
      } else if (s->size > 4) {
        text = typed ? typed->value + " (" : "";
        for (uint32_t i = 0; i < s->size && i < 32; ++i) {
          BusResult r = m.bus().peek(s->address + i, Width::k8);
          char buf[4];
          std::snprintf(buf, sizeof buf, "%02X", r.value & 0xFF);
          text += buf;
        }
        if (s->size > 32) text += "...";
        if (typed) text += ")";
      } else if (auto v = m.read_symbol(name)) {
        text = std::to_string(*v) + " (" + hex32(*v) + ")";
      } else {
        text = "unreadable";
      }
      snap.vars.emplace_back(name, text);
    }
    // The newest log entries and pin changes, in this one visit, so that
    // the simulation is held up once per look however many tabs watch.
    snap.log_first = snap.log_next = 0;
    for (const auto& [n, log] : logs_) {
      if (n == 0 && log_wanted_ == 0) continue;
      LogSlice slice = log->slice(kSnapshotLog);
      if (n == 0) {
        if (log_wanted_ == 0) continue;
        snap.log_first = slice.first;
        snap.log_next = slice.next;
        snap.log = std::move(slice.entries);
      } else {
        snap.logs.emplace(n, std::move(slice));
      }
    }
    snap.trace_next = trace_.next_seq();
    snap.trace_first = std::max(trace_.first_seq(), snap.trace_next > kSnapshotTrace ? snap.trace_next - kSnapshotTrace : 0);
    snap.trace.reserve(size_t(snap.trace_next - snap.trace_first));
    for (uint64_t q = snap.trace_first; q < snap.trace_next; ++q) snap.trace.push_back(trace_.at(q));
    snap.now = m.cycles();
    const std::set<uint32_t>& points = m.debug_points().breakpoints();
    snap.breakpoints.assign(points.begin(), points.end());
    take_periph(m, snap);
  });
  snap.state = run_state_text(snap.status, false);
  // A stop that a step over or a run to asked for is told as what it is:
  // the machine's temporary stop, not a breakpoint of the list.
  {
    std::lock_guard<std::mutex> lock(stop_mutex_);
    const uint32_t pc = snap.regs[15];
    if (asked_stop_ != 0 && snap.status.halt == Halt::kAddressBreak && snap.status.paused && pc == asked_stop_ &&
        !std::binary_search(snap.breakpoints.begin(), snap.breakpoints.end(), pc)) {
      snap.state = "stopped";
      snap.status.message = asked_what_ + ": stopped at " + image_->describe(pc);
    }
  }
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
  snap.history = session_.history_figures();
  // The source view's line: the statement of the pc (an inlined register
  // accessor's code shows the student's line it stands in).
  {
    const LineTable::Spot at = session_.line_table().statement(snap.regs[15]);
    if (at.known()) {
      snap.source_file = int(at.file);
      snap.source_line = at.line;
    }
    snap.step_note = session_.source_step_note();
  }
  decode(snap, code_start, code, whole);
  return snap;
}

namespace {

// The words of `code` (from `start`) that a pc-relative load before them
// reads: the literal pools, which are data. Decoded in order, so that a
// pool's words are known before they are reached (a literal load only reads
// forward) and are stepped over whole, never decoded as instructions.
std::set<uint32_t> literal_pool(uint32_t start, const std::vector<uint16_t>& code) {
  std::set<uint32_t> pool;
  const uint32_t end = start + 2 * uint32_t(code.size());
  for (uint32_t a = start; a + 2 <= end;) {
    if (pool.count(a)) {
      a += 4;
      continue;
    }
    const size_t i = (a - start) / 2;
    const uint16_t second = i + 1 < code.size() ? code[i + 1] : 0;
    const Disassembly parts = disassemble_parts(a, code[i], second);
    if (parts.literal && *parts.literal >= start && *parts.literal + 4 <= end) pool.insert(*parts.literal);
    a += parts.size;
  }
  return pool;
}

// A pool word as a listing shows data: ".word 0x40020C00".
DisasmLine pool_line(uint32_t a, uint32_t start, const std::vector<uint16_t>& code, std::string label) {
  const size_t i = (a - start) / 2;
  const uint32_t word = uint32_t(code[i]) | uint32_t(code[i + 1]) << 16;
  return DisasmLine{a, std::move(label), ".word " + hex32(word)};
}

}  // namespace

std::vector<DisasmLine> WebBoard::listing(uint32_t start, const std::vector<uint16_t>& code) const {
  std::set<uint32_t> pool = literal_pool(start, code);
  const uint32_t end = start + 2 * uint32_t(code.size());
  if (!image_->code_marks().empty()) {
    for (uint32_t a = (start + 3) & ~3u; a + 4 <= end; a += 4) {
      if (!image_->is_code(a) && !image_->is_code(a + 2)) pool.insert(a);
    }
  }
  std::vector<DisasmLine> lines;
  for (uint32_t a = start; a + 2 <= end;) {
    if (pool.count(a)) {
      lines.push_back(pool_line(a, start, code, ""));
      a += 4;
      continue;
    }
    const size_t i = (a - start) / 2;
    const uint16_t first = code[i];
    const bool wide = is_wide(first) && a + 4 <= end;
    const uint16_t second = wide ? code[i + 1] : 0;
    lines.push_back(line_at(a, first, second, wide));
    a += wide ? 4 : 2;
  }
  return lines;
}

void WebBoard::decode(BoardSnapshot& snap, uint32_t start, const std::vector<uint16_t>& code, bool whole) const {
  const uint32_t pc = snap.regs[15];
  // Data by the image's mapping symbols ($d) where it has them, and by the
  // loads that read it in any case.
  std::set<uint32_t> pool = literal_pool(start, code);
  if (!image_->code_marks().empty()) {
    const uint32_t end = start + 2 * uint32_t(code.size());
    for (uint32_t a = (start + 3) & ~3u; a + 4 <= end; a += 4) {
      if (!image_->is_code(a) && !image_->is_code(a + 2)) pool.insert(a);
    }
  }
  snap.pc_where = image_->describe(pc);
  if (whole) {
    // A whole function: decoded once while its code stays the same.
    std::lock_guard<std::mutex> lock(decode_mutex_);
    if (start != decoded_start_ || code != decoded_code_) {
      decoded_lines_ = listing(start, code);
      decoded_start_ = start;
      decoded_code_ = code;
    }
    snap.disasm = decoded_lines_;
    return;
  }
  auto at = [&](uint32_t a) -> uint16_t {
    size_t i = (a - start) / 2;
    return i < code.size() ? code[i] : 0;
  };
  std::vector<DisasmLine> before;
  const uint32_t end = start + 2 * uint32_t(code.size());
  for (uint32_t a = start; a + 2 <= end && snap.disasm.size() <= size_t(kDisasmAfter);) {
    if (pool.count(a) && !(a < pc && a + 4 > pc)) {
      (a < pc ? before : snap.disasm).push_back(pool_line(a, start, code, ""));
      if (before.size() > size_t(kDisasmBefore)) before.erase(before.begin());
      a += 4;
      continue;
    }
    uint16_t first = at(a);
    bool wide = is_wide(first);
    uint16_t second = wide ? at(a + 2) : 0;
    if (a < pc && a + (wide ? 4 : 2) > pc) {
      // The pc is inside what decodes as a 32-bit instruction: decode at the pc.
      a = pc;
      continue;
    }
    DisasmLine line = line_at(a, first, second, wide);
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

DisasmLine WebBoard::line_at(uint32_t a, uint16_t first, uint16_t second, bool wide) const {
  std::string label;
  std::string sym = image_->symbolize(a);
  if (!sym.empty() && sym.find('+') == std::string::npos) label = sym;
  // Listed as the CPU view lists the pc's: the session's decoded instruction.
  (void)wide;
  return DisasmLine{a, label, decode_instruction(*image_, a, first, second).listing()};
}

void WebBoard::ask_stop(uint32_t address, std::string what) {
  std::lock_guard<std::mutex> lock(stop_mutex_);
  asked_stop_ = address;
  asked_what_ = std::move(what);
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
  ask_stop(0, "");
  session_.resume();
  return "";
}

std::string WebBoard::pause() {
  if (session_.status().debugger_halted) return "the debugger holds the program";
  ask_stop(0, "");
  session_.pause();
  return "";
}

std::string WebBoard::step() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  ask_stop(0, "");
  session_.step();
  return "";
}

std::string WebBoard::step_back() {
  if (session_.status().debugger_halted) return "the debugger holds the program: step back from gdb";
  ask_stop(0, "");
  if (!session_.step_back()) return "the recorded history holds no instruction before this one";
  return "";
}

std::string WebBoard::step_back_frame() {
  if (session_.status().debugger_halted) return "the debugger holds the program: step back from gdb";
  ask_stop(0, "");
  if (!session_.step_back_frame()) return "the recorded history holds no finished frame of the display before this moment";
  return "";
}

std::string WebBoard::step_back_line() {
  if (session_.status().debugger_halted) return "the debugger holds the program: step back from gdb";
  ask_stop(0, "");
  if (!session_.step_back_line()) return "the recorded history holds no source line before this one (or the image has no line information)";
  return "";
}

std::string WebBoard::go_to(uint64_t cycle) {
  if (session_.status().debugger_halted) return "the debugger holds the program";
  ask_stop(0, "");
  return session_.travel_to(cycle);
}

std::string WebBoard::step_over() {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  session_.pause();
  // A call (BL, BLX: the session's decoded instruction says so) runs to the
  // instruction after it; anything else is one step.
  const CpuView cpu = session_.cpu_view();
  uint32_t after = 0;
  if (cpu.decoded && cpu.decoded->parts.call) after = (cpu.regs[15] & ~1u) + cpu.decoded->parts.size;
  if (after != 0) {
    ask_stop(after, "step over");
    return session_.run_to(after);
  }
  ask_stop(0, "");
  session_.step();
  return "";
}

std::string WebBoard::run_to(const std::string& function) {
  auto it = std::find_if(functions_.begin(), functions_.end(), [&](const FunctionInfo& f) { return f.name == function; });
  if (it == functions_.end()) return "the program has no function named " + as_word(function);
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  ask_stop(it->address, "run to " + it->name);
  return session_.run_to(it->address);
}

// --- the source view --------------------------------------------------------

std::string WebBoard::source_step(SourceStepKind kind) {
  if (std::string why = refuse_while_held(); !why.empty()) return why;
  ask_stop(0, "");
  return session_.source_step(kind);
}

std::optional<SourceFile> WebBoard::source_file(uint32_t file) {
  const LineTable& lines = session_.line_table();
  if (file >= lines.files().size()) return std::nullopt;
  SourceFile f;
  f.name = lines.files()[file].name;
  f.path = lines.files()[file].path;
  f.text = lines.source_text(file, &f.error);
  f.code = lines.code_lines(file);
  return f;
}

std::optional<std::vector<DisasmLine>> WebBoard::line_code(uint32_t file, uint32_t line, std::string* error) {
  const LineTable& lines = session_.line_table();
  if (file >= lines.files().size()) {
    *error = "the image's line table names no such file";
    return std::nullopt;
  }
  const auto ranges = lines.ranges(file, line);
  if (ranges.empty()) {
    *error = "line " + std::to_string(line) + " of " + lines.files()[file].name + " has no code";
    return std::nullopt;
  }
  std::vector<DisasmLine> out;
  for (const auto& [from, to] : ranges) {
    // Decoded from the start of the function that holds the range, so that
    // literal pools are known as data and 32-bit instructions are whole.
    uint32_t start = from, end = to;
    for (const FunctionInfo& f : functions_) {
      if (f.size > 0 && f.address <= from && from < f.address + f.size && f.size <= kMaxWholeFunction * 16) {
        start = f.address;
        end = std::max(to, f.address + f.size);
      }
    }
    std::vector<uint16_t> code;
    session_.inspect([&](Machine& m) {
      for (uint32_t a = start; a < end; a += 2) code.push_back(halfword(m, a));
    });
    for (DisasmLine& l : listing(start, code))
      if (l.address >= from && l.address < to) out.push_back(std::move(l));
  }
  return out;
}

std::string WebBoard::restart() {
  if (session_.status().debugger_halted) return "the debugger holds the program: monitor reset restarts it from gdb";
  ask_stop(0, "");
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
  // The ring starts anew: accesses while it was off were never seen.
  route_log();
}

unsigned WebBoard::open_log(const std::string& filter) {
  const unsigned n = next_log_++;
  route_log(n);
  set_log_filter(n, filter);
  return n;
}

void WebBoard::set_log_filter(unsigned log, const std::string& filter) {
  session_.inspect([&](Machine&) {
    auto it = logs_.find(log);
    auto all = logs_.find(0);
    if (it != logs_.end() && log != 0) it->second->set_filter(filter, all == logs_.end() ? nullptr : all->second.get());
  });
}

void WebBoard::close_log(unsigned log) {
  if (log == 0) return;
  pages_.erase(log);
  route_log();
}

void WebBoard::route_log(unsigned opened) {
  if (opened != 0) pages_.insert(opened);
  // The logs change only under the machine's lock, where the runner's
  // thread hears accesses. Log 0 holds every access while any log is open
  // (a page's new filter starts from what it keeps); the tap is on while
  // one is.
  const bool any = log_wanted_ > 0 || !pages_.empty();
  session_.inspect([&](Machine&) {
    if (any && !logs_.count(0)) logs_.emplace(0, std::make_unique<LogRing>(""));
    if (!any) logs_.clear();
    for (auto it = logs_.begin(); it != logs_.end();) {
      if (it->first != 0 && !pages_.count(it->first)) it = logs_.erase(it);
      else ++it;
    }
    for (unsigned n : pages_)
      if (!logs_.count(n)) logs_.emplace(n, std::make_unique<LogRing>(""));
  });
  session_.set_access_tap(any ? tap_.get() : nullptr);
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
  // The frame and the devices as of one moment; the picture is drawn after
  // the machine is let go.
  Display::Frame frame;
  DeviceView devices;
  session_.inspect([&](Machine& m) {
    frame = finished_frame(m.display(), m.halt());
    devices = m.board().view();
  });
  return labsim::board_png(wiring_, frame, devices);
}

bool WebBoard::trace_attached() {
  return session_.inspect([&](Machine& m) { return trace_.attached(m); });
}

}  // namespace labsim::web
