// One case on one machine (run_case), the comparison of what happened with
// what the case expects (evaluate), and with a reference run (diverge).
#include "sim/session/checks/check_run.h"
#include "sim/cpu/hex.h"

#include "sim/session/checks/lint.h"

#include <png.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>

#include "sim/chip/gpio.h"
#include "sim/env/quote.h"
#include "sim/session/access_log.h"

namespace labsim::checks {
namespace {

// Upper bound of one slice in run_case. A slice is a sixteenth of the case's limit, held between
// 1000 and this: a limit of 1,600,000 gives slices of 100,000 cycles, and limits of 3,200,000 or
// more use the full 200,000.
constexpr uint64_t kChunk = 200'000;  // cycles between samples of the run's progress
// One past the last of 128 four-byte vectors, so comparisons against it are exclusive.
constexpr uint32_t kVectorEnd = Bus::kVectorTable + 4 * 128;


// Picks the largest unit that divides the count exactly, so the text never rounds: at 168 cycles
// to the microsecond, 336,000 becomes "2 ms", 1,680 becomes "10 us" and 100 stays "100 cycles".
// Zero divides evenly and reads "0 ms".
std::string time_of(uint64_t cycles) {
  char b[48];
  if (cycles % 168'000 == 0) std::snprintf(b, sizeof b, "%llu ms", static_cast<unsigned long long>(cycles / 168'000));
  else if (cycles % 168 == 0) std::snprintf(b, sizeof b, "%llu us", static_cast<unsigned long long>(cycles / 168));
  else std::snprintf(b, sizeof b, "%llu cycles", static_cast<unsigned long long>(cycles));
  return b;
}

// Holds references only, so it must not outlive the trace; evaluate makes one for the duration of
// its checks.
struct Context {
  const Trace& t;
  Machine& m;
};

// Does access `a` match pattern `p`? `reads` holds the values read so far
// in this list, by address, for |M and &~M of a read-modify-write.
bool matches(const Context& cx, const AccessPattern& p, const TraceAccess& a, const std::map<uint32_t, uint32_t>& reads,
             std::string* expected_value = nullptr);

// Gives null both for an unknown name and for one that belongs to data, so callers can treat the
// two alike.
const Symbol* function_named(const Machine& m, const std::string& name) {
  const Symbol* s = m.image().find(name);
  return s && s->function ? s : nullptr;
}

// The function whose code holds `pc`, or nullptr.
const Symbol* function_at(const ElfImage& image, uint32_t pc) {
  for (const Symbol& s : image.symbols()) {
    if (s.function && pc >= s.address && pc < s.address + std::max<uint32_t>(s.size, 2)) return &s;
  }
  return nullptr;
}

// Captures everything a state expectation may ask for, because the machine runs on afterwards and
// cannot be asked about this moment again. A symbol's value may be empty; check_state_values
// reports that.
void take(Snapshot* s, Machine& m, const std::vector<std::string>& symbols) {
  s->cycle = m.cycles();
  s->pc = m.cpu().reg(15);
  s->d = m.board().port('D');
  s->e = m.board().port('E');
  s->devices = m.board().view();
  for (const std::string& name : symbols) s->symbols[name] = m.read_symbol(name);
}

void apply_input(const ScriptEvent& event, Board& board) {
  switch (event.kind) {
    case ScriptEvent::Kind::kPress: board.press_key(event.value); break;
    case ScriptEvent::Kind::kRelease: board.release_key(event.value); break;
    case ScriptEvent::Kind::kSwitches: board.set_switches(static_cast<uint8_t>(event.value)); break;
    case ScriptEvent::Kind::kFlag: board.press_flag(event.value); break;
  }
}

// The case's events as the run goes: each one's occurrences are counted
// from its `after`, and at the one it names the watch takes the states
// asked for there, applies the inputs given there and, for the case's
// until, ends the run (the core yields after the current instruction).
class EventWatch {
 public:
  EventWatch(Trace& t, const Case& c, const std::vector<std::string>& symbols)
      : t_(t), c_(c), symbols_(symbols), seen_(c.events.size(), 0), address_(c.events.size(), 0) {
    t_.event_at.assign(c.events.size(), std::nullopt);
    for (size_t i = 0; i < c.expect.size(); ++i) {
      if (c.expect[i].kind == Expectation::Kind::kCount) {
        counting_ = true;
        t_.counts[i] = Trace::Counted{};
      }
    }
    for (size_t i = 0; i < c.events.size(); ++i) {
      if (c.events[i].kind == Event::Kind::kEntered) {
        if (const Symbol* s = function_named(*t.machine, c.events[i].function)) address_[i] = s->address;
      }
    }
  }
  // The entry addresses the run must stop at.
  std::vector<uint32_t> functions() const {
    std::vector<uint32_t> out;
    for (uint32_t a : address_) {
      if (a) out.push_back(a);
    }
    return out;
  }
  bool any() const { return !c_.events.empty() || counting_; }

  void access(const TraceAccess& a) {
    if (counting_) {
      Context cx{t_, *t_.machine};
      for (size_t i = 0; i < c_.expect.size(); ++i) {
        const Expectation& x = c_.expect[i];
        if (x.kind != Expectation::Kind::kCount || a.cycle < x.from) continue;
        Trace::Counted& n = t_.counts[i];
        if (matches(cx, x.counted, a, none_)) ++n.total, ++n.current;
        if (x.per == Expectation::Per::kAccess && matches(cx, x.per_access, a, none_)) mark(n, a.cycle);
      }
    }
    for (size_t i = 0; i < c_.events.size(); ++i) {
      const Event& e = c_.events[i];
      if (e.kind != Event::Kind::kAccess || t_.event_at[i] || a.cycle < e.after) continue;
      if (!matches(Context{t_, *t_.machine}, e.access, a, none_)) continue;
      if (++seen_[i] == e.nth) fire(i, a.cycle, a.pc);
    }
  }
  void frame() {
    uint64_t now = t_.machine->cycles();
    for (size_t i = 0; i < c_.expect.size(); ++i) {
      const Expectation& x = c_.expect[i];
      if (x.kind == Expectation::Kind::kCount && x.per == Expectation::Per::kFrame && now >= x.from) mark(t_.counts[i], now);
    }
    for (size_t i = 0; i < c_.events.size(); ++i) {
      const Event& e = c_.events[i];
      if (e.kind != Event::Kind::kFrame || t_.event_at[i] || now < e.after) continue;
      if (++seen_[i] == e.nth) fire(i, now, t_.machine->cpu().reg(15));
    }
  }
  void entered(uint32_t address) {
    uint64_t now = t_.machine->cycles();
    for (size_t i = 0; i < c_.events.size(); ++i) {
      const Event& e = c_.events[i];
      if (e.kind != Event::Kind::kEntered || address_[i] != address || t_.event_at[i] || now < e.after) continue;
      if (++seen_[i] == e.nth) fire(i, now, address);
    }
  }

  // After the end of the run: stops counting (the until's yield may let
  // one more instruction run).
  void stop() { counting_ = false; }

 private:
  // A mark closes the span since the one before.
  static void mark(Trace::Counted& n, uint64_t cycle) {
    if (n.marks++ > 0) n.spans.push_back(Trace::CountSpan{n.current, n.last_mark, cycle});
    n.current = 0;
    n.last_mark = cycle;
  }

  void fire(size_t i, uint64_t cycle, uint32_t pc) {
    Machine& m = *t_.machine;
    t_.event_at[i] = cycle;
    for (const Expectation& x : c_.expect) {
      if (x.at_event && x.event_index == i) {
        Snapshot& s = t_.event_snapshots[i];
        take(&s, m, symbols_);
        s.pc = pc;
      }
    }
    for (const EventInput& in : c_.event_inputs) {
      if (in.event_index == i) apply_input(in.action, m.board());
    }
    if (c_.until && c_.until_index == i && c_.until->kind != Event::Kind::kReturned) {
      t_.until_reached = true;
      counting_ = false;
      m.request_yield();
    }
  }

  Trace& t_;
  const Case& c_;
  const std::vector<std::string>& symbols_;
  std::vector<uint64_t> seen_;
  std::vector<uint32_t> address_;
  std::map<uint32_t, uint32_t> none_;
  bool counting_ = false;
};

// Records every logged access with the core's mode and the last watched
// function entry, and shows each to the case's events.
class Recorder : public AccessSink {
 public:
  Recorder(Trace& t, size_t max, EventWatch& watch) : t_(t), max_(max), watch_(watch) {}
  void on_access(const Access& a) override {
    Cpu& cpu = t_.machine->cpu();
    uint16_t ipsr = static_cast<uint16_t>(cpu.xpsr() & 0x1FF);
    if (uint32_t sp = cpu.reg(13); sp < t_.lowest_sp) {
      t_.lowest_sp = sp;
      t_.lowest_sp_pc = a.pc;
    }
    TraceAccess r{a.cycle, a.pc, a.address, a.value, a.name, a.width, a.write, ipsr,
                  static_cast<uint32_t>(t_.entries.size())};
    if (t_.log.size() >= max_) {
      t_.log_full = true;
    } else {
      t_.log.push_back(r);
    }
    if (watch_.any() && !t_.until_reached) watch_.access(r);
  }

 private:
  Trace& t_;
  size_t max_;
  EventWatch& watch_;
};

// The log size, display calls and entries are running totals, so the activity between two samples
// is the difference of their fields.
struct Sample {
  uint64_t cycle;
  bool handler;
  size_t log_size;
  uint64_t display_calls;
  size_t entries;
  uint32_t pc;
};

// The sum has no meaning as a value; classify_limit only asks whether it changed between two
// samples.
uint64_t display_calls(Machine& m) {
  const Display::Counts& c = m.display().counts();
  return c.init + c.clear + c.set + c.clr;
}

// Why a run that was not stopped by a halt of its own ended as it did.
Ending classify_limit(const Trace& t, const std::vector<Sample>& samples, const std::set<uint32_t>& handlers) {
  Machine& m = *t.machine;
  // With four samples or more, `from` below is at least 3, which keeps samples[from - 1] valid.
  // With fewer there is too little to judge by.
  if (samples.size() < 4) return {"limit reached", ""};
  // The last quarter is judged: of 16 samples, numbers 12 to 15 are examined and number 11 is the
  // baseline. It is a quarter of the samples, not of the cycles, since each stop at a breakpoint
  // adds a sample too.
  size_t from = samples.size() * 3 / 4;
  bool all_handler = true;
  for (size_t i = from; i < samples.size(); ++i) all_handler = all_handler && samples[i].handler;
  const Sample& a = samples[from - 1];
  const Sample& b = samples.back();
  uint64_t span = b.cycle - a.cycle;
  size_t handler_entries = 0;
  // The baseline's total is also the index of the first entry made after it, so this walks just
  // the entries within the span.
  for (size_t i = a.entries; i < b.entries && i < t.entries.size(); ++i) {
    if (handlers.count(t.entries[i].address)) ++handler_entries;
  }
  std::string where = pc_text(t, b.pc);
  if (all_handler) {
    // A handler taken again and again with no thread-mode progress between.
    if (handler_entries > 0 && span / handler_entries < 2000) {
      return {"interrupt storm", "the handler " + m.symbolize(t.entries.back().address) + " was entered " +
                                     std::to_string(handler_entries) + " times in the last " + time_of(span) +
                                     " without the main program running: it does not clear its pending source"};
    }
    return {"stuck in a handler", "the processor stayed in handler mode for the last " + time_of(span) + ", at " + where};
  }
  // A full log cannot grow, so an unchanged size would wrongly look like inactivity; such runs
  // stay "limit reached".
  if (b.log_size == a.log_size && b.display_calls == a.display_calls && !t.log_full) {
    return {"no progress", "no register access and no display call in the last " + time_of(span) + ", at " + where};
  }
  return {"limit reached", ""};
}

}  // namespace

CaseResult evaluate_expectations(const Case& c, const Trace& t);

std::string pc_text(const Trace& t, uint32_t pc) { return describe_with_line(*t.machine, t.lines, pc); }

std::string format(const TraceAccess& a) {
  return format_access(Access{a.cycle, a.pc, a.write, a.width, a.address, a.value, a.name});
}

std::unique_ptr<Trace> run_case(const std::string& image, const CheckFile& file, const Case& c,
                                const RunLimits& limits, std::string* error) {
  auto t = std::make_unique<Trace>();
  std::unique_ptr<Machine> loaded = Machine::load(image, file.program, error);
  if (!loaded) return nullptr;
  t->session = std::make_unique<Session>(std::move(loaded), Pace::unpaced());
  t->machine = &t->session->machine();
  Machine& m = *t->machine;
  t->lines = LineTable::read(image);
  auto started = std::chrono::steady_clock::now();

  // The functions whose entries the expectations need, found by breakpoints.
  std::set<uint32_t> watched;
  std::vector<std::string> symbols;
  std::set<uint64_t> times;
  for (const Expectation& x : c.expect) {
    std::string f = x.kind == Expectation::Kind::kReached || x.kind == Expectation::Kind::kPeriod ? x.function
                    : x.kind == Expectation::Kind::kSequence && x.mode == Expectation::Mode::kHandler ? x.handler
                                                                                                    : "";
    if (!f.empty()) {
      if (const Symbol* s = function_named(m, f)) watched.insert(s->address);
    }
    if (x.kind == Expectation::Kind::kState) {
      for (const auto& [name, value] : x.symbols) {
        if (std::find(symbols.begin(), symbols.end(), name) == symbols.end()) symbols.push_back(name);
      }
      if (x.at) times.insert(*x.at);
    }
  }
  for (const Expectation& x : c.expect) {
    if (x.at_event) {
      for (const auto& [name, value] : x.symbols) {
        if (std::find(symbols.begin(), symbols.end(), name) == symbols.end()) symbols.push_back(name);
      }
    }
  }
  EventWatch watch(*t, c, symbols);
  for (uint32_t a : watch.functions()) watched.insert(a);
  for (uint32_t a : watched) m.add_breakpoint(a);
  std::set<uint32_t> handlers;  // functions the program put into the vector table

  Recorder recorder(*t, limits.max_log, watch);
  m.set_access_sink(&recorder);
  // Each display call is heard after the display service: a frame it
  // closed is marked in the log and shown to the events.
  std::vector<std::pair<uint8_t, Machine::Service>> display_services;
  for (uint8_t n = Display::kInit; n <= Display::kClr; ++n) {
    Machine::Service service = m.service(n);
    if (!service) continue;
    display_services.emplace_back(n, service);
    m.register_service(n, [service, &m, &watch, tp = t.get()](Cpu& cpu) {
      uint64_t before = m.display().frames();
      bool done = service(cpu);
      if (m.display().frames() != before) {
        tp->frames.push_back(FrameMark{m.cycles(), tp->log.size()});
        if (watch.any() && !tp->until_reached) watch.frame();
      }
      return done;
    });
  }
  // A skipped wait loop would pass an event by without its moment: a case
  // with events runs every instruction.
  bool timed_events = false;
  for (const Event& e : c.events) timed_events = timed_events || e.kind != Event::Kind::kReturned;
  if (timed_events) m.set_fast_forward(false);
  t->session->arm_script(c.inputs);
  for (const SetVariable& v : c.sets) {
    const Symbol* s = m.image().find(v.symbol);
    if (!s || s->function || (!v.offset && s->size != 1 && s->size != 2 && s->size != 4) ||
        (v.offset && *v.offset + 4 > std::max<uint32_t>(s->size, 4))) {
      if (t->set_error.empty()) {
        t->set_error = "the image has no variable " + v.symbol + (v.offset ? " with a word at +" + std::to_string(*v.offset) : "") +
                       " for the input on line " + std::to_string(v.line);
      }
      continue;
    }
    uint32_t address = s->address + v.offset.value_or(0);
    bool whole = !v.offset.has_value();
    std::string name = v.symbol;
    uint32_t value = v.value;
    m.at(v.cycle, [&m, name, address, whole, value] {
      if (whole) m.write_symbol(name, value);
      else m.bus().poke(address, Width::k32, value);
    });
  }

  std::vector<Sample> samples;
  size_t scanned = 0;
  bool wall = false, stopped = false;
  Halt h = Halt::kNone;
  while (true) {
    uint64_t now = m.cycles();
    if (now >= c.limit) break;
    // At least about sixteen samples a run, for the classification.
    uint64_t next = std::min(c.limit, now + std::clamp<uint64_t>(c.limit / 16, 1000, kChunk));
    if (!times.empty() && *times.begin() > now) next = std::min(next, *times.begin());
    h = m.run(next - now);
    now = m.cycles();
    if (h == Halt::kAddressBreak) {
      t->entries.push_back(FunctionEntry{m.cpu().reg(15), now, static_cast<uint16_t>(m.cpu().xpsr() & 0x1FF)});
      if (watch.any() && !t->until_reached) watch.entered(m.cpu().reg(15));
      h = Halt::kNone;
    } else if (h != Halt::kNone) {
      break;
    }
    // A run whose cycles run out on arrival at a watched function (an
    // exception entry can end exactly there) leaves the breakpoint ahead:
    // the next run stops at it before executing, and counts it then.
    while (!times.empty() && *times.begin() <= now) {
      take(&t->snapshots[*times.begin()], m, symbols);
      times.erase(times.begin());
    }
    // Handlers installed since the last look are watched from now on, so
    // that a storm of entries can be told from a handler that never ends.
    for (; scanned < t->log.size(); ++scanned) {
      const TraceAccess& a = t->log[scanned];
      if (a.write && a.width == Width::k32 && a.address >= Bus::kVectorTable + 64 && a.address < kVectorEnd) {
        uint32_t target = a.value & ~1u;
        if (function_named(m, m.symbolize(target)) && watched.insert(target).second) m.add_breakpoint(target);
        handlers.insert(target);
      }
    }
    if (uint32_t sp = m.cpu().reg(13); sp < t->lowest_sp) {
      t->lowest_sp = sp;
      t->lowest_sp_pc = m.cpu().reg(15);
    }
    samples.push_back(Sample{now, m.cpu().mode() == Mode::kHandler, t->log.size(), display_calls(m),
                             t->entries.size(), m.cpu().reg(15)});
    if (limits.stop && limits.stop->load(std::memory_order_relaxed)) {
      stopped = true;
      break;
    }
    if (t->until_reached) break;
    if (limits.wall_seconds > 0) {
      std::chrono::duration<double> spent = std::chrono::steady_clock::now() - started;
      if (spent.count() > limits.wall_seconds) {
        wall = true;
        break;
      }
    }
  }
  watch.stop();
  m.set_access_sink(nullptr);
  m.clear_yield();
  for (auto& [n, service] : display_services) m.register_service(n, service);
  for (uint32_t a : watched) m.remove_breakpoint(a);
  t->halt = h;
  t->message = m.halt_message();
  t->cycles = m.cycles();
  take(&t->end, m, symbols);
  // A fault is told at the instruction that faulted (the pc the exception
  // stacked), not where the environment's trap holds the core.
  t->stop_pc = t->end.pc;
  if (h == Halt::kFault && !m.cpu().last_fault().empty()) t->stop_pc = m.cpu().last_fault_pc();
  if (h == Halt::kUnhandledException) t->stop_pc = m.cpu().trap_return_address();
  t->end.pc = t->stop_pc;
  // Times the run did not reach (it halted first) see the state it ended in.
  for (uint64_t at : times) t->snapshots[at] = t->end;

  if (stopped) {
    t->ending = {"interrupted", "the grade was ended by a signal at " + time_of(t->cycles) + " of simulated time"};
  } else if (wall) {
    t->ending = {"wall-clock limit", "stopped after " + std::to_string(limits.wall_seconds) + " s of wall-clock time at " +
                                         time_of(t->cycles) + " of simulated time, at " + pc_text(*t, m.cpu().reg(15))};
  } else if (h == Halt::kReturned) {
    // Parked for good: main's return into startup's loop, or a loop of the
    // program's own that nothing can leave.
    const Symbol* in = function_at(m.image(), t->stop_pc);
    const Symbol* entry = function_at(m.image(), m.image().entry() & ~1u);
    if (in && entry && in == entry) {
      t->ending = {"returned", "main returned; startup holds the processor at " + pc_text(*t, t->stop_pc)};
    } else {
      t->ending = {"endless loop", "the program loops for ever at " + pc_text(*t, t->stop_pc) +
                                       (in ? std::string(" in ") + in->name : std::string()) +
                                       ", a branch to itself that no enabled interrupt can leave; main did not return"};
    }
  } else if (h == Halt::kFault) {
    bool lockup = t->message.rfind("lockup", 0) == 0;
    std::string cause = m.cpu().last_fault().empty() ? std::string("a fault") : m.cpu().last_fault();
    t->ending = {lockup ? "lockup" : "fault", cause + " at " + pc_text(*t, t->stop_pc) + (lockup ? " inside the HardFault handler" : "")};
  } else if (h == Halt::kUnhandledException) {
    t->ending = {"unhandled exception", t->message};
  } else if (h == Halt::kNone && t->until_reached) {
    t->ending = {"until", "the case ended at " + describe(c.until.value_or(Event{})) + ", cycle " + std::to_string(t->cycles)};
  } else if (h != Halt::kNone) {
    t->ending = {halt_name(h), t->message};
  } else {
    t->ending = classify_limit(*t, samples, handlers);
  }
  return t;
}

std::string resolve_phrases(CheckFile* file, Machine& machine) {
  // The phrases of the map, probed over the blocks the board maps.
  struct Place {
    uint32_t address;
    Width width;
  };
  std::map<std::string, std::vector<Place>> table;
  auto probe = [&](uint32_t base, uint32_t size) {
    for (uint32_t off = 0; off < size; ++off) {
      for (Width w : {Width::k8, Width::k16, Width::k32}) {
        if (off % bytes_of(w) != 0) continue;
        std::string name = machine.bus().describe(base + off, w);
        if (name != "-") table[name].push_back({base + off, w});
      }
    }
  };
  for (uint32_t n = 0; n < 5; ++n) probe(GpioPort::kBase + GpioPort::kStride * n, 0x30);
  probe(0x40001000, 0x40);
  probe(0x40013800, 0x20);
  probe(0x40013C00, 0x20);
  probe(0xE000E000, 0x20);
  probe(0xE000E100, 0x100);
  probe(0xE000E400, 0x20);
  probe(0xE000ED00, 0x40);
  probe(Bus::kVectorTable, 4 * 128);

  auto resolve = [&](AccessPattern& p) -> std::string {
    if (p.phrase.empty()) return "";
    auto it = table.find(p.phrase);
    if (it == table.end()) return "no register of the board's map is named \"" + p.phrase + "\"";
    for (const Place& place : it->second) {
      if (place.width == p.width) {
        p.address = place.address;
        return "";
      }
    }
    return "the " + p.phrase + " is a " + std::to_string(bits_of(it->second.front().width)) + "-bit register, not " +
           std::to_string(bits_of(p.width)) + "-bit";
  };
  for (Case& c : file->cases) {
    for (Expectation& x : c.expect) {
      std::vector<AccessPattern*> all;
      for (AccessPattern& p : x.accesses) all.push_back(&p);
      if (x.kind == Expectation::Kind::kInterval) {
        all.push_back(&x.from_access);
        all.push_back(&x.to_access);
      }
      if (x.kind == Expectation::Kind::kCount) {
        all.push_back(&x.counted);
        if (x.per == Expectation::Per::kAccess) all.push_back(&x.per_access);
      }
      if (x.at_event && x.at_event->kind == Event::Kind::kAccess) all.push_back(&x.at_event->access);
      for (AccessPattern* p : all) {
        if (std::string e = resolve(*p); !e.empty()) return file->path + ":" + std::to_string(p->line) + ": " + e;
      }
    }
    std::vector<Event*> events;
    for (Event& e : c.events) events.push_back(&e);
    if (c.until) events.push_back(&*c.until);
    for (EventInput& ei : c.event_inputs) events.push_back(&ei.when);
    for (Event* e : events) {
      if (e->kind != Event::Kind::kAccess) continue;
      if (std::string err = resolve(e->access); !err.empty()) return file->path + ":" + std::to_string(e->access.line) + ": " + err;
    }
  }
  return "";
}

namespace {

std::string where(const Context& cx, uint64_t cycle, uint32_t pc) {
  return "at cycle " + std::to_string(cycle) + ", pc " + pc_text(cx.t, pc);
}

std::string access_text(const TraceAccess& a) {
  std::string s = std::string(1, a.write ? 'W' : 'R') + std::to_string(bits_of(a.width)) + " " + hex32(a.address);
  if (a.name) s += std::string(" (") + a.name + ")";
  return s + " = " + hex(a.value);
}

bool matches(const Context& cx, const AccessPattern& p, const TraceAccess& a, const std::map<uint32_t, uint32_t>& reads,
             std::string* expected_value) {
  if (p.write != a.write || p.width != a.width || !p.address || *p.address != a.address) return false;
  uint32_t want = 0;
  switch (p.value.kind) {
    case ValueSpec::Kind::kAny:
      return true;
    case ValueSpec::Kind::kEquals:
      want = p.value.value;
      break;
    case ValueSpec::Kind::kFunction: {
      const Symbol* s = cx.m.image().find(p.value.function);
      if (!s) return false;
      want = s->function ? (s->address | 1u) : s->address;
      break;
    }
    case ValueSpec::Kind::kOrBits:
    case ValueSpec::Kind::kClearBits: {
      auto r = reads.find(a.address);
      bool set = p.value.kind == ValueSpec::Kind::kOrBits;
      if (!p.write || r == reads.end()) {
        // No read to modify: only the named bits are checked.
        return set ? (a.value & p.value.value) == p.value.value : (a.value & p.value.value) == 0;
      }
      want = set ? (r->second | p.value.value) : (r->second & ~p.value.value);
      if (p.width == Width::k16) want &= 0xFFFF;
      if (p.width == Width::k8) want &= 0xFF;
      break;
    }
  }
  if (expected_value) *expected_value = hex(want);
  return a.value == want;
}

std::string expected_text(const Context& cx, const AccessPattern& p, const TraceAccess* a,
                          const std::map<uint32_t, uint32_t>& reads) {
  std::string s = describe(p);
  if (a && p.address && *p.address == a->address && p.write == a->write && p.width == a->width) {
    std::string want;
    // Called for the computed value alone; the verdict is ignored. `reads` must be in the state it
    // had at the failed comparison, or the value shown would not be the one that was tested.
    matches(cx, p, *a, reads, &want);
    if (!want.empty() && (p.value.kind == ValueSpec::Kind::kOrBits || p.value.kind == ValueSpec::Kind::kClearBits ||
                          p.value.kind == ValueSpec::Kind::kFunction)) {
      s += " (" + want + ")";
    }
  }
  return s;
}

struct Fail {
  std::string difference;
  // SIZE_MAX means the failure belongs to no single access; evaluate then shows the end of the
  // log.
  size_t log_index = SIZE_MAX;  // where in the log, for the excerpt
};

// Matches `patterns` against the candidate accesses (indices into the log).
// Strict: the candidates from `start` are the patterns one by one.
// Otherwise in order with anything between. Returns the index after the
// last match, or the failure.
std::optional<Fail> match_list(const Context& cx, const std::vector<AccessPattern>& patterns,
                               const std::vector<size_t>& cand, size_t* pos, bool strict, const std::string& what) {
  // Starts empty on each call, so a read in one pass of a loop or one run of a handler never
  // serves a write in the next. Take patterns A, B and accesses A, C, B: strict matching fails at
  // C, the other skips it and leaves `pos` at 3.
  std::map<uint32_t, uint32_t> reads;
  for (const AccessPattern& p : patterns) {
    if (strict) {
      if (*pos >= cand.size()) {
        return Fail{what + ": expected " + describe(p) + ", got no further access" +
                        (cx.t.log_full ? " (the log was full)" : "") + " by the end at cycle " + std::to_string(cx.t.cycles),
                    cand.empty() ? SIZE_MAX : cand.back()};
      }
      const TraceAccess& a = cx.t.log[cand[*pos]];
      if (!matches(cx, p, a, reads)) {
        return Fail{what + ": expected " + expected_text(cx, p, &a, reads) + ", got " + access_text(a) + " " +
                        where(cx, a.cycle, a.pc),
                    cand[*pos]};
      }
      // Only reads that matched a pattern are remembered, and a write does not update the value,
      // so a later |M or &~M refers to the last matched read of that address.
      if (!a.write) reads[a.address] = a.value;
      ++*pos;
    } else {
      size_t i = *pos;
      while (i < cand.size() && !matches(cx, p, cx.t.log[cand[i]], reads)) ++i;
      if (i >= cand.size()) {
        std::string after = *pos > 0 && *pos <= cand.size()
                                ? " after cycle " + std::to_string(cx.t.log[cand[*pos - 1]].cycle)
                                : "";
        // The nearest miss: the next access to the same address.
        std::string got = "none came";
        for (size_t j = *pos; j < cand.size(); ++j) {
          const TraceAccess& a = cx.t.log[cand[j]];
          if (p.address && a.address == *p.address) {
            got = "the next access there was " + access_text(a) + " " + where(cx, a.cycle, a.pc);
            break;
          }
        }
        // Points the excerpt at the access where the search began, because the missing one has no
        // place in the log.
        return Fail{what + ": expected " + describe(p) + after + ", " + got, *pos < cand.size() ? cand[*pos] : SIZE_MAX};
      }
      const TraceAccess& a = cx.t.log[cand[i]];
      if (!a.write) reads[a.address] = a.value;
      *pos = i + 1;
    }
  }
  return std::nullopt;
}

// Handler mode checks the accesses of one or all entries of a handler; the other two modes use
// thread-mode accesses, either once from the start or as a repeating loop.
std::optional<Fail> check_sequence(const Context& cx, const Expectation& x) {
  const Trace& t = cx.t;
  if (x.mode == Expectation::Mode::kHandler) {
    const Symbol* s = function_named(cx.m, x.handler);
    if (!s) return Fail{"the image has no function named " + x.handler};
    // Each entry of the handler: the accesses after it made in its
    // exception, also from functions it calls, up to its next entry.
    std::vector<std::vector<size_t>> runs;
    std::vector<size_t> run_of;    // by entry index: the handler's run it lies in, or SIZE_MAX
    std::vector<uint16_t> ipsr_of;  // by run: its exception number
    size_t current = SIZE_MAX;
    for (const FunctionEntry& e : t.entries) {
      if (e.address == s->address) {
        current = runs.size();
        runs.emplace_back();
        ipsr_of.push_back(e.ipsr);
      }
      // Entries of other watched functions inherit the current run, so a handler's accesses stay
      // in its run after it calls one of them. Entries H, f, H give runs 0, 0, 1; an entry before
      // the first H gets SIZE_MAX.
      run_of.push_back(current);
    }
    for (size_t i = 0; i < t.log.size(); ++i) {
      const TraceAccess& a = t.log[i];
      if (a.ipsr == 0 || a.entry == 0) continue;
      size_t r = run_of[a.entry - 1];
      // The exception number must also agree, which keeps the accesses of another interrupt that
      // nests in or follows this handler out of its run.
      if (r != SIZE_MAX && ipsr_of[r] == a.ipsr) runs[r].push_back(i);
    }
    if (runs.empty()) return Fail{"expected the handler " + x.handler + " to be entered, it never was"};
    if (x.entry > runs.size()) {
      return Fail{"expected entry " + std::to_string(x.entry) + " of " + x.handler + ", it was entered only " +
                  std::to_string(runs.size()) + " times"};
    }
    // Entries count from 1, and 0 asks for all of them: entry 2 gives the range 1 to 2, so only
    // the second run is checked.
    size_t first = x.entry ? x.entry - 1 : 0, last = x.entry ? x.entry : runs.size();
    for (size_t r = first; r < last; ++r) {
      size_t pos = 0;
      std::string what = x.handler + " entry " + std::to_string(r + 1);
      if (auto f = match_list(cx, x.accesses, runs[r], &pos, x.nothing_between, what)) return f;
      // A strict handler must make exactly the listed accesses, so leftovers are a failure. The
      // set-up and loop modes do not ask this, as the main program goes on afterwards.
      if (x.nothing_between && pos < runs[r].size()) {
        const TraceAccess& a = t.log[runs[r][pos]];
        return Fail{what + ": expected the handler's accesses to end, got " + access_text(a) + " " + where(cx, a.cycle, a.pc),
                    runs[r][pos]};
      }
    }
    return std::nullopt;
  }
  std::vector<size_t> cand;
  for (size_t i = 0; i < t.log.size(); ++i) {
    if (t.log[i].ipsr == 0 && t.log[i].cycle >= x.from) cand.push_back(i);
  }
  size_t pos = 0;
  if (x.mode == Expectation::Mode::kSetup) {
    std::string what = x.from ? "the accesses from " + time_of(x.from) : "the set-up";
    return match_list(cx, x.accesses, cand, &pos, x.nothing_between, what);
  }
  // A repeating pattern: from the first access matching its first entry.
  std::map<uint32_t, uint32_t> none;
  while (pos < cand.size() && !matches(cx, x.accesses.front(), t.log[cand[pos]], none)) ++pos;
  if (pos >= cand.size()) {
    return Fail{"expected a loop beginning with " + describe(x.accesses.front()) + (x.from ? " from " + time_of(x.from) : "") +
                ", none came"};
  }
  // The position carries over from pass to pass, so each one starts right after the last match of
  // the one before.
  for (uint64_t n = 0; n < x.repeat_times; ++n) {
    std::string what = "pass " + std::to_string(n + 1) + " of the loop";
    if (auto f = match_list(cx, x.accesses, cand, &pos, x.nothing_between, what)) return f;
  }
  return std::nullopt;
}

std::string cycles_text(uint64_t v) { return std::to_string(v) + " cycles"; }

std::optional<Fail> check_lengths(const Context& cx, const Expectation& x, const std::vector<std::pair<size_t, uint64_t>>& spans,
                                  const std::string& what) {
  // spans: (log index or SIZE_MAX, length); skip and count apply here.
  if (spans.size() <= x.skip) {
    return Fail{"expected " + what + " to occur" + (x.skip ? " more than " + std::to_string(x.skip) + " times" : "") +
                ", it came " + std::to_string(spans.size()) + " times"};
  }
  // With 10 lengths, skip 2 and count 5, indices 2 to 6 are tested. With only 4 lengths, 2 remain
  // after skipping and the count of 5 fails below. A count of zero tests all that remain.
  size_t end = x.count ? std::min(spans.size(), static_cast<size_t>(x.skip + x.count)) : spans.size();
  if (x.count && end - x.skip < x.count) {
    return Fail{"expected " + std::to_string(x.count) + " of " + what + ", only " + std::to_string(end - x.skip) + " came"};
  }
  for (size_t i = x.skip; i < end; ++i) {
    uint64_t v = spans[i].second;
    // The lengths are unsigned, so the lower bound stops at zero instead of wrapping: 1000 within
    // 50 accepts 950 to 1050, and 30 within 50 accepts 0 to 80.
    uint64_t lo = x.cycles > x.tolerance ? x.cycles - x.tolerance : 0;
    if (v < lo || v > x.cycles + x.tolerance) {
      std::string at;
      if (spans[i].first != SIZE_MAX) {
        const TraceAccess& a = cx.t.log[spans[i].first];
        at = " " + where(cx, a.cycle, a.pc);
      }
      return Fail{what + " number " + std::to_string(i + 1) + ": expected " + cycles_text(x.cycles) +
                      (x.tolerance ? " (within " + std::to_string(x.tolerance) + ")" : "") + ", got " + cycles_text(v) + at,
                  spans[i].first};
    }
  }
  return std::nullopt;
}

std::optional<Fail> check_interval(const Context& cx, const Expectation& x) {
  std::vector<std::pair<size_t, uint64_t>> spans;
  const auto& log = cx.t.log;
  // Always empty: an interval's ends stand alone, so |M and &~M test just the named bits here.
  std::map<uint32_t, uint32_t> none;
  for (size_t i = 0; i < log.size(); ++i) {
    if (!matches(cx, x.from_access, log[i], none)) continue;
    for (size_t j = i + 1; j < log.size(); ++j) {
      if (matches(cx, x.to_access, log[j], none)) {
        spans.emplace_back(j, log[j].cycle - log[i].cycle);
        // The loop's own increment brings i to j, so the access that ends one interval may begin
        // the next. With the same pattern at both ends, matches at 3, 8 and 12 give the intervals
        // 3 to 8 and 8 to 12.
        i = j - 1;  // the next interval starts after this one's end
        break;
      }
    }
  }
  return check_lengths(cx, x, spans, "the interval from " + describe(x.from_access) + " to " + describe(x.to_access));
}

std::optional<Fail> check_period(const Context& cx, const Expectation& x) {
  const Symbol* s = function_named(cx.m, x.function);
  if (!s) return Fail{"the image has no function named " + x.function};
  std::vector<uint64_t> at;
  for (const FunctionEntry& e : cx.t.entries) {
    if (e.address == s->address) at.push_back(e.cycle);
  }
  std::vector<std::pair<size_t, uint64_t>> spans;
  // n entries give n - 1 periods, and none or one entry gives no period, which check_lengths
  // reports. An entry is not a logged access, hence SIZE_MAX.
  for (size_t i = 1; i < at.size(); ++i) spans.emplace_back(SIZE_MAX, at[i] - at[i - 1]);
  return check_lengths(cx, x, spans, "the period between entries of " + x.function);
}

std::optional<Fail> check_state_values(const Context& cx, const Expectation& x) {
  if (x.at_event && !cx.t.event_snapshots.count(x.event_index)) {
    return Fail{"expected a state at " + describe(*x.at_event) + ", which did not come by the end at cycle " +
                std::to_string(cx.t.cycles)};
  }
  const Snapshot& s = x.at_event ? cx.t.event_snapshots.at(x.event_index) : x.at ? cx.t.snapshots.at(*x.at) : cx.t.end;
  std::string when = x.at_event ? "at " + describe(*x.at_event) : x.at ? "at " + time_of(*x.at) : "at the end";
  std::string place = " (cycle " + std::to_string(s.cycle) + ", pc " + pc_text(cx.t, s.pc) + ")";
  auto byte_check = [&](const std::optional<uint8_t>& want, uint32_t got, const char* what) -> std::optional<Fail> {
    if (want && *want != (got & 0xFF)) {
      return Fail{when + " expected " + what + " " + hex(*want) + ", got " + hex(got & 0xFF) + place};
    }
    return std::nullopt;
  };
  if (auto f = byte_check(x.output, s.d.odr, "the port D low output byte")) return f;
  if (auto f = byte_check(x.high_output, s.d.odr >> 8, "the port D high output byte")) return f;
  if (auto f = byte_check(x.port_e_output, s.e.odr, "the port E output byte")) return f;
  if ((x.segment || x.digit) && !s.devices.has_segment) return Fail{"the wiring " + cx.m.wiring().name + " has no seven-segment digit"};
  if (auto f = byte_check(x.segment, s.devices.segment, "the seven-segment pattern")) return f;
  if (x.digit && *x.digit != s.devices.segment_char) {
    auto show = [](char c) { return c == ' ' ? std::string("dark") : std::string("\"") + c + "\""; };
    return Fail{when + " expected the digit " + show(*x.digit) + ", got " + show(s.devices.segment_char) + " (pattern " +
                hex(s.devices.segment) + ")" + place};
  }
  if (x.leds && !s.devices.has_leds) return Fail{"the wiring " + cx.m.wiring().name + " has no LEDs"};
  if (auto f = byte_check(x.leds, s.devices.leds, "the LEDs")) return f;
  if (x.two_digit && !s.devices.has_two_digit) return Fail{"the wiring " + cx.m.wiring().name + " has no two-digit display"};
  if (auto f = byte_check(x.two_digit, s.devices.two_digit, "the two-digit display")) return f;
  for (const auto& [name, want] : x.symbols) {
    auto it = s.symbols.find(name);
    if (it == s.symbols.end() || !it->second) return Fail{"the image has no readable variable named " + name};
    if (*it->second != want) {
      return Fail{when + " expected " + name + " = " + std::to_string(want) + ", got " + std::to_string(*it->second) + place};
    }
  }
  return std::nullopt;
}

// The index of the last logged access at or before `cycle`, for the
// excerpt of a difference found in a sample.
size_t last_access_before(const Trace& t, uint64_t cycle) {
  // Needs the log in cycle order. It finds the first access later than `cycle` and steps back one:
  // for cycles 10, 20, 20, 30 and a limit of 20 the answer is index 2. SIZE_MAX means that no
  // access came early enough.
  auto it = std::upper_bound(t.log.begin(), t.log.end(), cycle, [](uint64_t c, const TraceAccess& a) { return c < a.cycle; });
  return it == t.log.begin() ? SIZE_MAX : static_cast<size_t>(it - t.log.begin() - 1);
}

std::optional<Fail> check_state(const Context& cx, const Expectation& x) {
  std::optional<Fail> f = check_state_values(cx, x);
  if (f && x.at) f->log_index = last_access_before(cx.t, cx.t.snapshots.at(*x.at).cycle);
  if (f && x.at_event && cx.t.event_snapshots.count(x.event_index)) {
    f->log_index = last_access_before(cx.t, cx.t.event_snapshots.at(x.event_index).cycle);
  }
  return f;
}

std::string ordinal(uint64_t n) {
  const char* suffix = n % 100 >= 11 && n % 100 <= 13 ? "th" : n % 10 == 1 ? "st" : n % 10 == 2 ? "nd" : n % 10 == 3 ? "rd" : "th";
  return std::to_string(n) + suffix;
}

std::optional<Fail> check_count(const Context& cx, const Expectation& x, size_t index) {
  auto wanted = [&]() {
    if (x.exactly) return std::to_string(*x.exactly);
    if (x.at_least && x.at_most) return "from " + std::to_string(*x.at_least) + " to " + std::to_string(*x.at_most);
    if (x.at_least) return "at least " + std::to_string(*x.at_least);
    return "at most " + std::to_string(*x.at_most);
  };
  auto fits = [&](uint64_t n) {
    return (!x.exactly || n == *x.exactly) && (!x.at_least || n >= *x.at_least) && (!x.at_most || n <= *x.at_most);
  };
  auto it = cx.t.counts.find(index);
  const Trace::Counted none;
  const Trace::Counted& n = it == cx.t.counts.end() ? none : it->second;
  std::string from = x.from ? " from " + time_of(x.from) : "";
  if (x.per == Expectation::Per::kRun) {
    if (!fits(n.total)) {
      return Fail{"expected " + wanted() + " of " + describe(x.counted) + from + ", got " + std::to_string(n.total)};
    }
    return std::nullopt;
  }
  std::string mark = x.per == Expectation::Per::kFrame ? "frame" : describe(x.per_access);
  if (n.spans.empty()) {
    return Fail{"expected " + wanted() + " of " + describe(x.counted) + " between successive " +
                (x.per == Expectation::Per::kFrame ? "frames" : "accesses " + mark) + from + ", but " +
                std::to_string(n.marks) + " came"};
  }
  for (size_t k = 0; k < n.spans.size(); ++k) {
    const Trace::CountSpan& span = n.spans[k];
    if (fits(span.count)) continue;
    std::string between = x.per == Expectation::Per::kFrame
                              ? "between the " + ordinal(k + 1) + " and the " + ordinal(k + 2) + " frame" + from
                              : "between the " + ordinal(k + 1) + " and the " + ordinal(k + 2) + " " + mark + from;
    return Fail{"expected " + wanted() + " of " + describe(x.counted) + " " + between + " (cycles " +
                    std::to_string(span.from_cycle) + " to " + std::to_string(span.to_cycle) + "), got " +
                    std::to_string(span.count),
                last_access_before(cx.t, span.to_cycle)};
  }
  return std::nullopt;
}

std::optional<Fail> check_reached(const Context& cx, const Expectation& x) {
  const Symbol* s = function_named(cx.m, x.function);
  if (!s) return Fail{"the image has no function named " + x.function};
  uint64_t n = 0, first = 0;
  for (const FunctionEntry& e : cx.t.entries) {
    // The increment sits inside the condition, so each entry is counted while only the first one
    // sets the cycle.
    if (e.address == s->address && n++ == 0) first = e.cycle;
  }
  if (!x.reached && n > 0) return Fail{"expected " + x.function + " never to run, it was entered at cycle " + std::to_string(first)};
  if (x.reached && n == 0) return Fail{"expected " + x.function + " to run, it was never entered"};
  if (x.times && n != *x.times) {
    return Fail{"expected " + x.function + " to be entered " + std::to_string(*x.times) + " times, got " + std::to_string(n)};
  }
  return std::nullopt;
}

std::optional<Fail> check_warnings(const std::vector<LintWarning>& warnings, const Expectation& x) {
  for (const LintWarning& w : warnings) {
    if (std::find(x.warnings.begin(), x.warnings.end(), w.kind) != x.warnings.end()) {
      return Fail{"expected no " + std::string(warning_kind_name(w.kind)) + " warning, got: " + w.text};
    }
  }
  return std::nullopt;
}

std::optional<Fail> check_halt(const Context& cx, const Expectation& x) {
  const Trace& t = cx.t;
  std::string got = t.ending.kind + (t.ending.detail.empty() ? "" : " (" + t.ending.detail + ")");
  if (x.halt == "returned" && t.ending.kind != "returned") return Fail{"expected main to return, got " + got};
  if (x.halt == "no-fault" && (t.halt == Halt::kFault || t.halt == Halt::kUnhandledException)) {
    return Fail{"expected no fault, got " + got};
  }
  if (x.halt == "limit" && t.halt != Halt::kNone) {
    return Fail{"expected the program to run until the limit, got " + got + " at cycle " + std::to_string(t.cycles)};
  }
  return std::nullopt;
}

}  // namespace

// Accepts a plain picture of the screen's size or a screenshot enlarged by a whole factor, and
// returns an empty string on success. `frame` is untouched if the file cannot be read, but already
// cleared when the size is refused.
std::string read_png_frame(const std::string& path, Display::Frame* frame) {
  // libpng's simplified interface expects a zeroed structure with the version set before the first
  // call.
  png_image img{};
  img.version = PNG_IMAGE_VERSION;
  if (!png_image_begin_read_from_file(&img, path.c_str())) return "cannot read the picture " + path + ": " + img.message;
  img.format = PNG_FORMAT_RGB;
  std::vector<uint8_t> px(PNG_IMAGE_SIZE(img));
  // A row stride of 0 asks for tightly packed rows, which the index (y * w + x) * 3 below relies
  // on.
  if (!png_image_finish_read(&img, nullptr, px.data(), 0, nullptr)) return "cannot read the picture " + path + ": " + img.message;
  unsigned w = img.width, h = img.height;
  frame->reset();
  if (w == Display::kWidth && h == Display::kHeight) {
    for (int y = 1; y <= Display::kHeight; ++y) {
      for (int x = 1; x <= Display::kWidth; ++x) {
        const uint8_t* p = &px[((y - 1) * w + (x - 1)) * 3];
        // Set means an average above 128 over the three channels.
        if (p[0] + p[1] + p[2] > 3 * 128) frame->set(Display::bit_of(x, y));
      }
    }
    return "";
  }
  // A screenshot has a border one cell wide on each side, so at 128 x 64 and scale 4 it measures
  // 520 x 264. Both sides must fit the same scale exactly.
  unsigned scale = w / (Display::kWidth + 2);
  if (scale == 0 || w != (Display::kWidth + 2) * scale || h != (Display::kHeight + 2) * scale) {
    return "the picture " + path + " is " + std::to_string(w) + " x " + std::to_string(h) +
           ": a screen is 128 x 64 pixels, or a labsim screenshot";
  }
  for (int y = 1; y <= Display::kHeight; ++y) {
    for (int x = 1; x <= Display::kWidth; ++x) {
      // Samples near the middle of a cell, away from its edges. The border takes cell 0, so pixel
      // x starts at x * scale: at scale 4 pixel 1 covers 4 to 7 and column 5 is read.
      unsigned cx = x * scale + scale / 2 - (scale > 2 ? 1 : 0), cy = y * scale + scale / 2 - (scale > 2 ? 1 : 0);
      const uint8_t* p = &px[(cy * w + cx) * 3];
      if (p[1] > 0x80) frame->set(Display::bit_of(x, y));
    }
  }
  return "";
}

namespace {

// Besides the message, a mismatch in the pixels leaves the frames in `r`, so that the caller can
// show them.
std::optional<Fail> check_display(const Context& cx, const Expectation& x, CaseResult* r) {
  const Display& d = cx.m.display();
  if (x.frames && d.frames() != *x.frames) {
    return Fail{"expected " + std::to_string(*x.frames) + " display frames, got " + std::to_string(d.frames())};
  }
  const Display::Frame* f = &d.screen();
  std::string which = "the screen at the end";
  if (x.frame) {
    // Frames are numbered from 1 and the history keeps only the latest ones: after 10 frames with
    // 4 kept, the oldest is number 7 and frame 8 is at index 1.
    uint64_t first_kept = d.frames() - d.history().size() + 1;
    if (*x.frame > d.frames()) {
      return Fail{"expected a frame " + std::to_string(*x.frame) + ", the program finished only " + std::to_string(d.frames())};
    }
    if (*x.frame < first_kept) return Fail{"frame " + std::to_string(*x.frame) + " is no longer in the display's history"};
    f = &d.history()[*x.frame - first_kept];
    which = "frame " + std::to_string(*x.frame);
  }
  if (x.blank && f->any()) {
    r->got_frame = *f;
    return Fail{"expected a blank screen at the end, " + std::to_string(f->count()) + " pixels are set"};
  }
  if (x.pixels && f->count() != *x.pixels) {
    r->got_frame = *f;
    return Fail{"expected " + std::to_string(*x.pixels) + " pixels set in " + which + ", got " + std::to_string(f->count())};
  }
  std::optional<Display::Frame> want;
  if (!x.rows.empty()) {
    Display::Frame w;
    for (int y = 1; y <= Display::kHeight; ++y) {
      for (int xx = 1; xx <= Display::kWidth; ++xx) {
        // Relies on one string per screen line, each as long as the screen is wide; neither length
        // is tested here.
        if (x.rows[y - 1][xx - 1] == '#') w.set(Display::bit_of(xx, y));
      }
    }
    want = w;
  } else if (!x.png.empty()) {
    Display::Frame w;
    if (std::string e = read_png_frame(x.png, &w); !e.empty()) return Fail{e};
    want = w;
  }
  if (want && *want != *f) {
    for (int y = 1; y <= Display::kHeight; ++y) {
      for (int xx = 1; xx <= Display::kWidth; ++xx) {
        size_t b = Display::bit_of(xx, y);
        if (want->test(b) != f->test(b)) {
          r->got_frame = *f;
          r->want_frame = *want;
          return Fail{which + " differs first at (" + std::to_string(xx) + ", " + std::to_string(y) + "): expected " +
                      (want->test(b) ? "set" : "clear") + ", got " + (f->test(b) ? "set" : "clear") + " (" +
                      std::to_string(f->count()) + " pixels set, " + std::to_string(want->count()) + " expected)"};
        }
      }
    }
  }
  return std::nullopt;
}

}  // namespace

namespace {

// "... expected X, got Y; the run ended: ..." -> X and Y; a sentence of
// another form leaves both empty.
void split_difference(const std::string& d, std::string* expected, std::string* got) {
  size_t e = d.find("expected ");
  if (e == std::string::npos) return;
  e += 9;
  size_t end = d.find("; the ", e);
  std::string rest = d.substr(e, end == std::string::npos ? std::string::npos : end - e);
  size_t g = rest.find(", got ");
  size_t skip = 6;
  if (g == std::string::npos) {
    g = rest.rfind(", ");
    skip = 2;
  }
  if (g == std::string::npos) {
    *expected = rest;
    return;
  }
  *expected = rest.substr(0, g);
  *got = rest.substr(g + skip);
}

}  // namespace

CaseResult evaluate(const Case& c, const Trace& t) {
  CaseResult r = evaluate_expectations(c, t);
  r.inputs = c.input_texts;  // the set inputs among them, as written
  r.limit = c.limit_text.empty() ? time_of(c.limit) : c.limit_text;
  if (c.until) r.limit = "until " + describe(*c.until) + ", at most " + r.limit;
  if (!r.passed) split_difference(r.difference, &r.expected, &r.got);
  return r;
}

CaseResult evaluate_expectations(const Case& c, const Trace& t) {
  CaseResult r;
  r.name = c.name;
  r.ending = t.ending;
  r.cycles = t.cycles;
  Context cx{t, *t.machine};
  std::vector<LintWarning> warnings = lint(t);
  for (const LintWarning& w : warnings) r.warnings.push_back(std::string(warning_kind_name(w.kind)) + ": " + w.text);
  if (!t.set_error.empty()) {
    r.line = c.line;
    r.difference = t.set_error;
    return r;
  }
  for (const Expectation& x : c.expect) {
    std::optional<Fail> f;
    switch (x.kind) {
      case Expectation::Kind::kState: f = check_state(cx, x); break;
      case Expectation::Kind::kReached: f = check_reached(cx, x); break;
      case Expectation::Kind::kDisplay: f = check_display(cx, x, &r); break;
      case Expectation::Kind::kHalt: f = check_halt(cx, x); break;
      case Expectation::Kind::kSequence: f = check_sequence(cx, x); break;
      case Expectation::Kind::kInterval: f = check_interval(cx, x); break;
      case Expectation::Kind::kPeriod: f = check_period(cx, x); break;
      case Expectation::Kind::kNoWarnings: f = check_warnings(warnings, x); break;
      case Expectation::Kind::kCount: f = check_count(cx, x, static_cast<size_t>(&x - c.expect.data())); break;
    }
    if (f) {
      r.line = x.line;
      r.difference = f->difference;
      // The run's own end explains a difference that follows from it.
      if (c.until_returned && t.ending.kind != "returned" && x.kind != Expectation::Kind::kHalt) {
        r.difference += "; the run ended: " + t.ending.kind + (t.ending.detail.empty() ? "" : " (" + t.ending.detail + ")");
      } else if (c.until && !c.until_returned && !t.until_reached) {
        r.difference += "; the case's end, " + describe(*c.until) + ", did not come within " + time_of(c.limit) + " (" +
                        t.ending.kind + (t.ending.detail.empty() ? "" : ": " + t.ending.detail) + ")";
      } else if (t.ending.kind != "limit reached" && t.ending.kind != "returned" && t.ending.kind != "until" &&
                 x.kind != Expectation::Kind::kHalt) {
        r.difference += "; the run ended: " + t.ending.kind + (t.ending.detail.empty() ? "" : " (" + t.ending.detail + ")");
      }
      size_t at = f->log_index == SIZE_MAX ? t.log.size() : f->log_index + 1;
      for (size_t i = at > 6 ? at - 6 : 0; i < at && i < t.log.size(); ++i) r.excerpt.push_back(format(t.log[i]));
      return r;
    }
  }
  if (c.until_returned && t.ending.kind != "returned") {
    r.difference = "expected main to return within " + time_of(c.limit) + ", got " + t.ending.kind +
                   (t.ending.detail.empty() ? "" : " (" + t.ending.detail + ")");
    r.line = c.until ? c.until->line : c.line;
    return r;
  }
  if (c.until && !c.until_returned && !t.until_reached) {
    r.difference = "expected the case to end at " + describe(*c.until) + " within " + time_of(c.limit) + ", got " +
                   t.ending.kind + (t.ending.detail.empty() ? "" : " (" + t.ending.detail + ")");
    r.line = c.until->line;
    return r;
  }
  r.passed = true;
  return r;
}

std::string check_on_reference(const CheckFile& file, const std::string& reference, const std::string& shown,
                               const RunLimits& limits) {
  std::string error;
  auto m = Machine::load(reference, file.program, &error);
  if (!m) return shown + ": " + error;
  CheckFile resolved = file;
  if (std::string e = resolve_phrases(&resolved, *m); !e.empty()) return e;
  const CheckFile& f = resolved;
  auto at = [&](int line, const std::string& sentence) { return f.path + ":" + std::to_string(line) + ": " + sentence; };
  auto no_function = [&](const std::string& name) {
    return "the reference " + shown + " has no function named " + quote_text(name) + ", so no image can pass this";
  };
  for (const Case& c : f.cases) {
    std::vector<const AccessPattern*> patterns;
    for (const Expectation& x : c.expect) {
      if ((x.kind == Expectation::Kind::kReached || x.kind == Expectation::Kind::kPeriod) && !function_named(*m, x.function)) {
        return at(x.line, no_function(x.function));
      }
      if (x.kind == Expectation::Kind::kSequence && x.mode == Expectation::Mode::kHandler && !function_named(*m, x.handler)) {
        return at(x.line, no_function(x.handler));
      }
      for (const AccessPattern& p : x.accesses) patterns.push_back(&p);
      patterns.push_back(&x.from_access);
      patterns.push_back(&x.to_access);
      patterns.push_back(&x.counted);
      patterns.push_back(&x.per_access);
      if (x.kind == Expectation::Kind::kState) {
        for (const auto& [name, value] : x.symbols) {
          const Symbol* s = m->image().find(name);
          if (!s || s->function || !m->read_symbol(name)) {
            return at(x.line, "the reference " + shown + " has no variable named " + quote_text(name) + ", so no image can pass this");
          }
        }
      }
    }
    for (const Event& e : c.events) {
      if (e.kind == Event::Kind::kEntered && !function_named(*m, e.function)) return at(e.line, no_function(e.function));
      if (e.kind == Event::Kind::kAccess) patterns.push_back(&e.access);
    }
    for (const AccessPattern* p : patterns) {
      if (p->value.kind == ValueSpec::Kind::kFunction && !m->image().find(p->value.function)) {
        return at(p->line, "the reference " + shown + " has no function or variable named " + quote_text(p->value.function) +
                               ", so no image can pass this");
      }
    }
    for (const SetVariable& v : c.sets) {
      const Symbol* s = m->image().find(v.symbol);
      if (!s || s->function) {
        return at(v.line, "the reference " + shown + " has no variable named " + quote_text(v.symbol) + " to set");
      }
    }
  }
  for (const Case& c : f.cases) {
    auto t = run_case(reference, f, c, limits, &error);
    if (!t) return shown + ": " + error;
    CaseResult r = evaluate(c, *t);
    if (!r.passed) {
      return at(r.line ? r.line : c.line, "the reference " + shown + " fails the case " + quote_text(c.name) +
                                              ", so the check file asks what the exercise does not: " + r.difference);
    }
  }
  return "";
}

namespace {

bool same_access(const TraceAccess& a, const TraceAccess& b) {
  return a.address == b.address && a.width == b.width && a.write == b.write && a.value == b.value;
}

// One pass of loop folding over `idx` (indices into `log`): a run of
// back-to-back repetitions of one block of up to 16 accesses is kept once.
std::vector<size_t> fold_once(const std::vector<TraceAccess>& log, const std::vector<size_t>& idx) {
  constexpr size_t kBlock = 16;
  auto equal = [&](size_t a, size_t b, size_t len) {
    for (size_t k = 0; k < len; ++k) {
      if (!same_access(log[idx[a + k]], log[idx[b + k]])) return false;
    }
    return true;
  };
  std::vector<size_t> out;
  out.reserve(idx.size());
  size_t i = 0, n = idx.size();
  while (i < n) {
    size_t len = 0;
    for (size_t l = 1; l <= kBlock && i + 2 * l <= n; ++l) {
      if (equal(i, i + l, l)) {
        len = l;
        break;
      }
    }
    if (len == 0) {
      out.push_back(idx[i++]);
      continue;
    }
    for (size_t k = 0; k < len; ++k) out.push_back(idx[i + k]);
    size_t j = i + len;
    while (j + len <= n && equal(i, j, len)) j += len;
    i = j;
  }
  return out;
}

// The log with its loops folded: a wait that polls a flag, a scan that
// finds no key, a copy loop, each kept as one pass (and loops of such
// passes in turn), so that two programs that loop a different number of
// times between the same two events line up access by access.
std::vector<size_t> loop_folded(const std::vector<TraceAccess>& log) {
  std::vector<size_t> idx(log.size());
  for (size_t i = 0; i < idx.size(); ++i) idx[i] = i;
  for (int pass = 0; pass < 4; ++pass) {
    std::vector<size_t> next = fold_once(log, idx);
    if (next.size() == idx.size()) break;
    idx = std::move(next);
  }
  return idx;
}

}  // namespace

std::string diverge(const Trace& got, const Trace& ref) {
  Machine& gm = *got.machine;
  Machine& rm = *ref.machine;
  // Aligned by accesses, not by cycles: a program slower or faster than the
  // reference, or waiting a different number of passes, is not a difference;
  // the first access whose address, width, direction or value differs is.
  const std::vector<size_t> g = loop_folded(got.log), r = loop_folded(ref.log);
  size_t n = std::min(g.size(), r.size());
  size_t i = 0;
  while (i < n && same_access(got.log[g[i]], ref.log[r[i]])) ++i;
  auto side = [](const Trace& t, const TraceAccess& a) {
    return access_text(a) + " at cycle " + std::to_string(a.cycle) + ", pc " + pc_text(t, a.pc);
  };
  auto before = [&](size_t at) {
    std::string s;
    for (size_t k = at > 3 ? at - 3 : 0; k < at; ++k) s += (s.empty() ? "" : "; ") + format(got.log[g[k]]);
    return s.empty() ? std::string() : " (before it, both made: " + s + ")";
  };
  if (i < n) {
    return "this image's access " + std::to_string(g[i] + 1) + " is the first that differs from the reference's (its access " +
           std::to_string(r[i] + 1) + "; loops that ran a different number of passes count as one): the reference made " +
           side(ref, ref.log[r[i]]) + ", this image " + side(got, got.log[g[i]]) + before(i);
  }
  bool full = got.log_full || ref.log_full;
  if (!full && g.size() < r.size()) {
    // This image went no further than the reference's i-th access: it
    // stopped, or looped on to the end where the reference went on.
    const TraceAccess& next = ref.log[r[i]];
    if (got.halt != Halt::kNone || i == 0) {
      return "after its access " + std::to_string(i == 0 ? 0 : g[i - 1] + 1) + " this image made no further access (" +
             got.ending.kind + " at cycle " + std::to_string(got.cycles) + "), where the reference made " + side(ref, next) +
             before(i);
    }
    const TraceAccess& last = got.log[g[i - 1]];
    return "this image made the reference's accesses up to its access " + std::to_string(g[i - 1] + 1) +
           ", then repeated its loop (last at " + side(got, got.log.back()) + ") until the run ended at cycle " +
           std::to_string(got.cycles) + ", where the reference went on after " + access_text(last) + " with " + side(ref, next) +
           before(i);
  }
  if (!full && g.size() > r.size()) {
    const TraceAccess& extra = got.log[g[i]];
    if (ref.halt != Halt::kNone || i == 0) {
      return "after the reference's last access this image made " + side(got, extra) + ", the reference none (" +
             ref.ending.kind + " at cycle " + std::to_string(ref.cycles) + ")" + before(i);
    }
    return "this image made the reference's accesses and went on where the reference repeated its loop to the end (cycle " +
           std::to_string(ref.cycles) + "): next it made " + side(got, extra) + before(i);
  }
  const Display& gd = gm.display();
  const Display& rd = rm.display();
  size_t frames = std::min(gd.history().size(), rd.history().size());
  if (gd.frames() == rd.frames() || frames > 0) {
    uint64_t g0 = gd.frames() - gd.history().size(), r0 = rd.frames() - rd.history().size();
    if (g0 == r0) {
      for (size_t k = 0; k < frames; ++k) {
        if (gd.history()[k] != rd.history()[k]) {
          return "display frame " + std::to_string(g0 + k + 1) + " differs from the reference's: " +
                 std::to_string(gd.history()[k].count()) + " pixels set, the reference " +
                 std::to_string(rd.history()[k].count());
        }
      }
    }
  }
  if (gd.frames() != rd.frames() && (got.halt != Halt::kNone || ref.halt != Halt::kNone || got.until_reached)) {
    return "this image finished " + std::to_string(gd.frames()) + " display frames, the reference " + std::to_string(rd.frames());
  }
  if (gd.screen() != rd.screen()) return "the screen at the end differs from the reference's";
  return "";
}

}  // namespace labsim::checks
