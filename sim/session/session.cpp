// The session: one owner of a running board and the commands every face uses.
#include "sim/session/session.h"

#include <algorithm>
#include <charconv>
#include <cstdio>

#include "sim/cpu/disasm.h"
#include "sim/cpu/hex.h"
#include "sim/devices/display.h"
#include "sim/session/board_picture.h"

namespace labsim {
namespace {

// Simulated cycles run between looks at Ctrl-C and the wall clock in
// run_paced(): 1 ms of board time, a few milliseconds of host time at most.
constexpr uint64_t kPacedSlice = Scheduler::kCpuHz / 1000;
// Unpaced, the slice grows while slices end quickly and shrinks when one
// takes long: a loop that waits for the timer is then skipped whole up to
// a far slice end. Ctrl-C in a headless run ends a slice at once.
constexpr uint64_t kLongestUnpacedSlice = Runner::kUnpacedSlice;  // as long as the runner's
// Target wall time of an unpaced slice in run_paced(): under half of it the slice doubles, over it
// the slice halves, and in between it stays, so the size does not swing at each turn.
constexpr Clock::Time kUnpacedSliceWall = std::chrono::milliseconds(2);

// The widest naturally aligned access that fits at `addr` with `left` bytes
// to go, so that a peripheral register is read or written with its own width.
Width chunk_width(uint32_t addr, size_t left) {
  // Seven bytes from 0x20000001 go as a byte at ...01, a halfword at ...02 and a word at ...04.
  // The width never exceeds `left`, so callers cannot run past their range.
  if ((addr & 3) == 0 && left >= 4) return Width::k32;
  if ((addr & 1) == 0 && left >= 2) return Width::k16;
  return Width::k8;
}

// Only kFull gives a message; any other result comes back as "", which the faces read as success.
std::string refusal(DebugPoints::Added added, const char* what, size_t limit) {
  if (added != DebugPoints::Added::kFull) return "";
  return std::string("at most ") + std::to_string(limit) + " " + what + " can be set at a time; delete one first";
}

void apply_to(const ScriptEvent& event, Board& board) {
  switch (event.kind) {
    case ScriptEvent::Kind::kPress: board.press_key(event.value); break;
    case ScriptEvent::Kind::kRelease: board.release_key(event.value); break;
    case ScriptEvent::Kind::kSwitches: board.set_switches(static_cast<uint8_t>(event.value)); break;
    case ScriptEvent::Kind::kFlag: board.press_flag(event.value); break;
  }
}

// A debugger's write of bytes, each register with its own width; false
// where one cannot be written.
bool poke_bytes(Machine& m, uint32_t addr, std::string_view data) {
  size_t done = 0;
  while (done < data.size()) {
    const uint32_t a = addr + static_cast<uint32_t>(done);
    const Width w = chunk_width(a, data.size() - done);
    uint32_t v = 0;
    for (unsigned i = 0; i < bytes_of(w); ++i) v |= uint32_t{static_cast<uint8_t>(data[done + i])} << (8 * i);
    if (m.bus().poke(a, w, v).fault != Fault::kNone) return false;
    done += bytes_of(w);
  }
  return true;
}

void set_register(Machine& m, unsigned n, uint32_t v) {
  Cpu& cpu = m.cpu();
  if (n < 16) {
    cpu.set_reg(n, v);
    return;
  }
  switch (n) {
    case kRegXpsr: cpu.set_xpsr(v); break;
    case kRegMsp: cpu.set_msp(v); break;
    case kRegPsp: cpu.set_psp(v); break;
    case kRegPrimask: cpu.set_primask(v); break;
    case kRegControl: cpu.set_control(v); break;
    default: break;
  }
}

// An input of the history, applied again as it was the first time.
void apply_input(Machine& m, const HistoryInput& in) {
  switch (in.kind) {
    case HistoryInput::Kind::kBoard: apply_to(in.event, m.board()); break;
    case HistoryInput::Kind::kMemory: poke_bytes(m, in.address, in.bytes); break;
    case HistoryInput::Kind::kRegister: set_register(m, in.address, in.value); break;
  }
}

HistoryInput board_input(ScriptEvent::Kind kind, unsigned value) {
  HistoryInput in;
  in.event.kind = kind;
  in.event.value = value;
  return in;
}

}  // namespace

DecodedInstruction decode_instruction(const ElfImage& image, uint32_t addr, uint16_t first, uint16_t second) {
  DecodedInstruction d;
  d.parts = disassemble_parts(addr, first, second);
  if (d.parts.target) d.target_symbol = image.symbolize(*d.parts.target);
  return d;
}

std::string DecodedInstruction::listing() const {
  std::string s = parts.text;
  // As a listing shows them: the word a literal load reads, a branch's symbol.
  if (literal_value) s += " =" + hex32(*literal_value);
  if (!target_symbol.empty()) s += " <" + target_symbol + ">";
  return s;
}

// Puts the source line inside a closing bracket that the description already has: "f (x)" becomes
// "f (x, a.cpp:42)", while plain "f" becomes "f (a.cpp:42)". Without line information the
// description stays as it is.
std::string describe_with_line(const Machine& machine, const LineTable& lines, uint32_t address) {
  std::string s = machine.describe_pc(address);
  std::string line = lines.where(address);
  if (line.empty()) return s;
  if (!s.empty() && s.back() == ')') return s.substr(0, s.size() - 1) + ", " + line + ")";
  return s + " (" + line + ")";
}

// A program's default pace from the table as a Pace (the table's factors lie
// in its range: tests/session/session_test.cpp proves it), real time else.
static Pace default_pace_of(const std::string& program) {
  std::string refusal;
  return Pace::of(default_pace(program).speed, "the default speed", &refusal).value_or(Pace::real_time());
}

Session::Session(std::unique_ptr<Machine> machine, std::optional<Pace> pace, Clock& clock)
    : machine_(std::move(machine)),
      clock_(clock),
      history_(*machine_, apply_input, [this](bool quiet) { quiet_faces(quiet); }),
      runner_(*machine_, pace.value_or(default_pace_of(machine_->wiring().name)).factor(), clock) {}

void Session::quiet_faces(bool quiet) {
  // The past run again is no news for the log, the trace or the faces.
  if (quiet) {
    machine_->set_access_sink(nullptr);
    if (trace_) trace_->detach(*machine_);
  } else {
    route_accesses(*machine_);
    if (trace_ && !trace_->attached(*machine_)) trace_->attach(*machine_);
  }
}

// Pauses first so that no new slice begins, then unhooks the sink and the pin trace under the
// machine mutex. The sink points at route_ inside this object, and the trace belongs to the
// caller, so neither may stay attached.
Session::~Session() {
  runner_.pause();
  runner_.with_machine([&](Machine& m) {
    m.set_access_sink(nullptr);
    if (trace_) trace_->detach(m);
  });
}

// --- inputs ------------------------------------------------------------

void Session::record_input(Machine& m, const HistoryInput& in) {
  // An input in the past: the run takes another course from here.
  if (m.cycles() < history_.end()) recording_.drop_after(m.cycles());
  history_.input(in);
  recording_.add(m.cycles(), in, false);
}

std::string Session::input_refusal(const ScriptEvent& event) const {
  return labsim::input_refusal(event, machine_->wiring());
}

std::string Session::apply(const ScriptEvent& event) {
  if (std::string why = input_refusal(event); !why.empty()) return why;
  runner_.with_machine([&](Machine& m) {
    record_input(m, board_input(event.kind, event.value));
    apply_to(event, m.board());
  });
  return "";
}

std::string Session::press(unsigned key) { return apply({0, ScriptEvent::Kind::kPress, key, 0}); }
std::string Session::release(unsigned key) { return apply({0, ScriptEvent::Kind::kRelease, key, 0}); }
std::string Session::set_switches(unsigned value) { return apply({0, ScriptEvent::Kind::kSwitches, value, 0}); }
std::string Session::flag(unsigned n) { return apply({0, ScriptEvent::Kind::kFlag, n, 0}); }

std::string Session::toggle_switch(unsigned n) {
  if (std::string why = input_refusal({0, ScriptEvent::Kind::kSwitches, 0, 0}); !why.empty()) return why;
  if (n > 7) return "the switches are numbered 0 to 7, not " + std::to_string(n);
  runner_.with_machine([&](Machine& m) {
    const uint8_t v = static_cast<uint8_t>(m.board().view().switches ^ (1u << n));
    record_input(m, board_input(ScriptEvent::Kind::kSwitches, v));
    m.board().set_switches(v);
  });
  return "";
}

std::string Session::input(const std::vector<std::string_view>& words, bool* understood) {
  std::string reason;
  const std::optional<ScriptEvent> event = parse_action(words, &reason);
  if (understood) *understood = event.has_value();
  if (!event) return reason;
  return apply(*event);
}

void Session::arm_script(const std::vector<ScriptEvent>& events) {
  Machine& m = *machine_;
  Board& board = m.board();  // the board stays the same one across reset
  for (const ScriptEvent& ev : events) m.at(ev.cycle, [&board, ev] { apply_to(ev, board); });
  armed_.insert(armed_.end(), events.begin(), events.end());
  for (const ScriptEvent& ev : events) recording_.add(ev.cycle, board_input(ev.kind, ev.value), true);
}

// --- run control -------------------------------------------------------

void Session::reset() {
  // The machine's reset lifts the temporary breakpoint too. The pin trace
  // hears of it first, with the time it happens at, so that a trace file
  // goes on from there instead of going back to 0.
  set_step_note("", 0);
  runner_.restart([this](Machine& m) {
    if (trace_) trace_->machine_reset(m.cycles());
    history_.forget();
    recording_.note(m.cycles(), "the board was reset");
  });
}
void Session::pause() {
  const bool stepping = runner_.job_running();
  runner_.pause();
  lift_temporary();
  if (stepping) set_step_note("the step was paused at " + describe_address(read_register(15)), runner_.status().cycles);
}
void Session::resume() {
  lift_temporary();
  set_step_note("", 0);
  runner_.resume();
}
Halt Session::step() {
  lift_temporary();
  set_step_note("", 0);
  return runner_.step();
}
void Session::start(bool paused) { runner_.start(paused); }
void Session::set_pace(Pace pace) { runner_.set_speed(pace.factor()); }
Pace Session::pace() const {
  std::string refusal;
  return Pace::of(runner_.status().speed, "the speed", &refusal).value_or(Pace::real_time());
}
void Session::hold_for_debugger(bool held) { runner_.set_debugger_halted(held); }

void Session::lift_temporary() {
  runner_.with_machine([](Machine& m) { m.bus().debug_points().set_temporary_breakpoint(std::nullopt); });
}

// Pauses, sets the one temporary breakpoint, then resumes, so the program cannot run past the
// target before the breakpoint is in place. Returns "" once the run is under way; it does not wait
// for the arrival.
std::string Session::run_to(uint32_t addr) {
  runner_.pause();
  // The runner's resume() does nothing after a final halt, so without this test the caller would
  // be told of a run that never starts.
  if (Runner::halt_is_final(runner_.status().halt)) return "the program has ended: reset runs it again";
  // Bit 0 of a code address only marks Thumb state: 0x08000401 from a symbol means the instruction
  // at 0x08000400.
  runner_.with_machine([&](Machine& m) { m.bus().debug_points().set_temporary_breakpoint(addr & ~1u); });
  runner_.resume();
  return "";
}

// Runs on the caller's thread, with the simulation thread paused and the machine held for the
// whole run. The runner stays paused afterwards.
Halt Session::run_for(uint64_t cycles) {
  lift_temporary();
  runner_.pause();
  return runner_.with_machine([&](Machine& m) { return m.run(cycles); });
}

Halt Session::run_paced(Pace pace, const std::function<bool()>& interrupted) {
  const double speed = pace.factor();
  lift_temporary();
  runner_.pause();
  Machine& m = *machine_;
  Pacer pacer;
  pacer.anchor(clock_.now(), m.cycles());
  Halt h = Halt::kNone;
  uint64_t slice = kPacedSlice;
  while (h == Halt::kNone) {
    if (interrupted && interrupted()) m.request_stop();
    const Clock::Time began = clock_.now();
    h = runner_.with_machine([&](Machine& mm) { return mm.run(slice); });
    if (h != Halt::kNone) break;
    if (speed > 0) {
      clock_.sleep_until(pacer.due(m.cycles(), speed, double(Scheduler::kCpuHz), clock_.now()));
    } else {
      const Clock::Time took = clock_.now() - began;
      if (took < kUnpacedSliceWall / 2) slice = std::min(slice * 2, kLongestUnpacedSlice);
      else if (took > kUnpacedSliceWall) slice = std::max(slice / 2, kPacedSlice);
    }
  }
  return h;
}

// --- breakpoints and watches -------------------------------------------

std::string Session::add_breakpoint(uint32_t addr) {
  const auto added = runner_.with_machine([&](Machine& m) { return m.add_breakpoint(addr); });
  return refusal(added, "breakpoints", DebugPoints::kMaxBreakpoints);
}

bool Session::remove_breakpoint(uint32_t addr) {
  return runner_.with_machine([&](Machine& m) { return m.remove_breakpoint(addr); });
}

std::string Session::add_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  const auto added = runner_.with_machine([&](Machine& m) { return m.add_watch(addr, len, kind); });
  return refusal(added, "watchpoints", DebugPoints::kMaxWatches);
}

bool Session::remove_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  return runner_.with_machine([&](Machine& m) { return m.remove_watch(addr, len, kind); });
}

void Session::clear_debug_points() {
  runner_.with_machine([](Machine& m) { m.clear_debug_points(); });
}

// Hands out a copy made under the hold, so the caller can walk it while other threads add or
// remove breakpoints.
std::vector<uint32_t> Session::breakpoints() {
  return runner_.with_machine([](Machine& m) {
    const auto& set = m.debug_points().breakpoints();
    return std::vector<uint32_t>(set.begin(), set.end());
  });
}

std::vector<Watch> Session::watches() {
  return runner_.with_machine([](Machine& m) {
    const auto& set = m.debug_points().watches();
    return std::vector<Watch>(set.begin(), set.end());
  });
}

bool Session::at_breakpoint() {
  return runner_.with_machine([](Machine& m) { return m.debug_points().is_breakpoint(m.cpu().reg(15)); });
}

WatchHit Session::take_watch_hit() {
  return runner_.with_machine([](Machine& m) { return m.bus().take_watch_hit(); });
}

std::string Session::halt_message() {
  return runner_.with_machine([](Machine& m) { return m.halt_message(); });
}

// --- memory and registers ------------------------------------------------

std::string Session::read_memory(uint32_t addr, uint32_t len) {
  return runner_.with_machine([&](Machine& m) {
    std::string bytes;
    uint32_t a = addr;
    while (bytes.size() < len) {
      const Width w = chunk_width(a, len - bytes.size());
      const BusResult r = m.bus().peek(a, w);
      if (r.fault != Fault::kNone) break;
      // Lowest byte first, the order in memory: a word 0x11223344 is appended as 44 33 22 11.
      for (unsigned i = 0; i < bytes_of(w); ++i) bytes += static_cast<char>(r.value >> (8 * i));
      a += bytes_of(w);
    }
    return bytes;
  });
}

std::optional<uint32_t> Session::peek_register(const RegisterInfo& row) {
  return runner_.with_machine([&](Machine& m) -> std::optional<uint32_t> {
    const BusResult r = m.bus().peek(row.address, row.width);
    if (r.fault != Fault::kNone) return std::nullopt;
    return r.value;
  });
}

bool Session::write_memory(uint32_t addr, std::string_view data) {
  return runner_.with_machine([&](Machine& m) {
    HistoryInput in;
    in.kind = HistoryInput::Kind::kMemory;
    in.address = addr;
    in.bytes = std::string(data);
    record_input(m, in);
    return poke_bytes(m, addr, data);
  });
}

// Numbers 0 to 15 are the core registers and the kReg constants name the special ones; an unknown
// number reads as 0, and write_register() ignores it.
uint32_t Session::read_register(unsigned n) {
  return runner_.with_machine([&](Machine& m) -> uint32_t {
    Cpu& cpu = m.cpu();
    if (n < 16) return cpu.reg(n);
    switch (n) {
      case kRegXpsr: return cpu.xpsr();
      case kRegMsp: return cpu.msp();
      case kRegPsp: return cpu.psp();
      case kRegPrimask: return cpu.primask();
      case kRegControl: return cpu.control();
      default: return 0;
    }
  });
}

void Session::write_register(unsigned n, uint32_t v) {
  runner_.with_machine([&](Machine& m) {
    HistoryInput in;
    in.kind = HistoryInput::Kind::kRegister;
    in.address = n;
    in.value = v;
    record_input(m, in);
    set_register(m, n, v);
  });
}

// --- access log ----------------------------------------------------------

std::string Session::open_run_log(const std::string& path) {
  // The file is opened before the machine is held, so a slow disk does not keep the simulation
  // waiting, and a failed open leaves the routing alone.
  std::string error = run_log_.open(path);
  if (error.empty()) {
    runner_.with_machine([&](Machine& m) {
      run_log_open_ = true;
      route_accesses(m);
    });
  }
  return error;
}

// Takes the log off the route under the hold before closing it, so that no access is written to a
// closed file.
std::string Session::close_run_log() {
  runner_.with_machine([&](Machine& m) {
    run_log_open_ = false;
    route_accesses(m);
  });
  return run_log_.close();
}

// Call with the machine held, after any change to the logs or the tap. At most one log hears the
// accesses, and the debugger's wins over the run log; the tap is independent and may listen
// alongside either.
void Session::route_accesses(Machine& m) {
  route_.log = debugger_log_ ? static_cast<AccessSink*>(debugger_log_.get()) : run_log_open_ ? &run_log_ : nullptr;
  // No sink at all while nobody listens: the bus then logs nothing.
  m.set_access_sink(route_.log || route_.tap ? &route_ : nullptr);
}

void Session::set_access_tap(AccessSink* tap) {
  runner_.with_machine([&](Machine& m) {
    route_.tap = tap;
    route_accesses(m);
  });
}

// Takes a null `trace` to remove the current one. The trace is not owned: it has to live until it
// is replaced or the session ends. Setting the same trace again neither detaches it nor attaches
// it twice.
void Session::set_pin_trace(PinTrace* trace) {
  runner_.with_machine([&](Machine& m) {
    if (trace_ && trace_ != trace) trace_->detach(m);
    trace_ = trace;
    if (trace_ && !trace_->attached(m)) trace_->attach(m);
  });
}

// An empty path logs to stderr. The new log is fully open before it replaces the old one, so on an
// error the old log keeps running.
std::string Session::start_debugger_log(const std::string& path) {
  auto log = std::make_unique<AccessLogFile>();
  if (path.empty()) {
    log->use_stderr();
  } else if (std::string error = log->create_new(path); !error.empty()) {
    return error;
  }
  // Declared outside the hold so that the old log is destroyed, and its file closed, after the
  // machine has been let go.
  std::unique_ptr<AccessLogFile> old;
  runner_.with_machine([&](Machine& m) {
    old = std::move(debugger_log_);  // it goes only once the bus no longer writes to it
    debugger_log_ = std::move(log);
    route_accesses(m);
  });
  return "";
}

void Session::stop_debugger_log() {
  if (!debugger_log_) return;
  std::unique_ptr<AccessLogFile> old;
  runner_.with_machine([&](Machine& m) {
    old = std::move(debugger_log_);
    // The run log, if one is open, hears the accesses again.
    route_accesses(m);
  });
}

// --- views -----------------------------------------------------------------

DeviceView Session::device_view() {
  return runner_.with_machine([](Machine& m) { return m.board().view(); });
}

// Frame 0 asks for the live screen and leaves v.shown as DisplayView sets it; any other number
// picks from the kept history, with frames counted from 1.
DisplayView Session::display_view(uint64_t frame) {
  return runner_.with_machine([&](Machine& m) {
    const Display& d = m.display();
    DisplayView v;
    v.frames = d.frames();
    const uint64_t kept = d.history().size();
    // With 100 frames drawn and 10 kept, the oldest is 91. As at least one frame is kept here,
    // oldest cannot exceed frames, which the clamp below needs.
    v.oldest = kept ? v.frames - kept + 1 : 0;
    if (frame == 0 || kept == 0) {
      v.frame = d.screen();
      return v;
    }
    v.shown = std::clamp(frame, v.oldest, v.frames);
    // History index 0 is the oldest frame: frame 95 of 91 to 100 is at index 4, and a request for
    // frame 7 is clamped to 91, index 0.
    v.frame = d.history()[static_cast<size_t>(v.shown - v.oldest)];
    return v;
  });
}

CpuView Session::cpu_view() {
  return runner_.with_machine([&](Machine& m) {
    CpuView v;
    Cpu& cpu = m.cpu();
    for (unsigned n = 0; n < 16; ++n) v.regs[n] = cpu.reg(n);
    v.xpsr = cpu.xpsr();
    const uint32_t pc = v.regs[15] & ~1u;
    v.where = m.image().symbolize(pc);
    const BusResult first = m.bus().peek(pc, Width::k16);
    if (first.fault != Fault::kNone) {
      v.instruction = "(no memory at the pc)";
      return v;
    }
    const BusResult second = m.bus().peek(pc + 2, Width::k16);
    DecodedInstruction& d = v.decoded.emplace(decode_instruction(
        m.image(), pc, static_cast<uint16_t>(first.value),
        static_cast<uint16_t>(second.fault == Fault::kNone ? second.value : 0)));
    if (d.parts.literal) {
      const BusResult word = m.bus().peek(*d.parts.literal, Width::k32);
      if (word.fault == Fault::kNone) d.literal_value = word.value;
    }
    v.instruction = d.listing();
    return v;
  });
}

// A data symbol of that name gives nullopt, just as an unknown name does.
std::optional<uint32_t> Session::function_address(const std::string& name) const {
  const Symbol* s = machine_->image().find(name);
  if (s == nullptr || !s->function) return std::nullopt;
  return s->address;
}

std::string Session::symbolize(uint32_t address) const { return machine_->image().symbolize(address); }

std::vector<std::string> Session::function_names() const {
  std::vector<std::string> names;
  for (const Symbol& s : machine_->image().symbols())
    if (s.function) names.push_back(s.name);
  std::sort(names.begin(), names.end());
  // unique() drops only neighbours that are equal, so the list has to be sorted first; functions
  // sharing a name then appear once.
  names.erase(std::unique(names.begin(), names.end()), names.end());
  return names;
}

// --- reports ---------------------------------------------------------------

const LineTable& Session::lines() {
  std::call_once(lines_read_, [this] { lines_ = LineTable::read(machine_->image().path()); });
  return lines_;
}

std::string Session::describe_address(uint32_t address) { return describe_with_line(*machine_, lines(), address); }

std::string Session::source_line(uint32_t address) { return lines().where(address); }

std::vector<std::string> Session::warnings() {
  const LineTable& table = lines();
  return runner_.with_machine([&](Machine& m) {
    const Machine::Where where = [&](uint32_t a) { return describe_with_line(m, table, a); };
    std::vector<std::string> all = m.warnings(where);
    for (std::string& w : m.lint_warnings(where)) {
      all.push_back(std::move(w));
    }
    return all;
  });
}

std::string Session::report_json(const std::vector<std::string>& symbols) {
  const LineTable& table = lines();
  const std::string report = runner_.with_machine([&](Machine& m) {
    return m.report_json(symbols, [&](uint32_t a) { return describe_with_line(m, table, a); });
  });
  return symbols.empty() ? report : with_values(with_writers(report, symbols), symbols);
}

std::string Session::device_text() {
  return runner_.with_machine([](Machine& m) {
    const DeviceView v = m.board().view();
    const PortView d = m.board().port('D'), e = m.board().port('E');
    char buf[512];
    int n = std::snprintf(buf, sizeof buf,
                          "port D: mode 0x%08X odr 0x%04X idr 0x%04X\nport E: mode 0x%08X odr 0x%04X idr 0x%04X\n",
                          d.mode, d.odr, d.idr, e.mode, e.odr, e.idr);
    std::string s(buf, static_cast<size_t>(n));
    auto line = [&](const char* fmt, unsigned value) {
      std::snprintf(buf, sizeof buf, fmt, value);
      s += buf;
    };
    if (v.has_leds) line("leds: 0x%02X\n", v.leds);
    if (v.has_segment) s += std::string("seven-segment digit: '") + v.segment_char + "'\n";
    if (v.has_two_digit) line("two-digit display: %02X\n", v.two_digit);
    if (v.has_switches) line("switches: 0x%02X\n", v.switches);
    if (v.has_keypad) line("keys held: 0x%04X\n", v.keys_held);
    if (v.has_flipflop) line("flip-flop flags: 0x%X\n", v.flags);
    return s;
  });
}

std::vector<std::string> Session::display_rows() {
  return runner_.with_machine([](Machine& m) { return Display::rows(m.display().screen()); });
}

std::string Session::write_screenshot(const std::string& path) {
  // The board as the student sees it: the display and the devices.
  return runner_.with_machine(
      [&](Machine& m) { return write_board_png(m.wiring(), finished_frame(m.display(), m.halt()), m.board().view(), path); });
}

std::string Session::write_frames(const std::string& dir) {
  // The labsim:: prefix picks the free function; without it the name would find this member.
  return runner_.with_machine([&](Machine& m) { return labsim::write_frames(m.display(), dir); });
}

}  // namespace labsim
