// The machine: a lab image loaded on a board (bus, scheduler, core, system
// control space, chip and devices), the execution environment's vector
// traps and SVC services, run limits, halt reasons and the JSON report.
#include "sim/env/machine.h"
#include "sim/cpu/hex.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdio>
#include <map>
#include <utility>

#include "sim/cpu/scs.h"
#include "sim/env/json.h"
#include "sim/env/lint.h"
#include "sim/env/quote.h"

namespace labsim {
namespace {

using memory_map::kInitialSp;

// Builds a simulated board around a loaded image, runs it in slices and explains why it stopped.
// Machine forwards to Impl, which owns the parts: load() picks the wiring, fills the service table
// and calls build(), which constructs the parts once and ends in load_state(), the same path that
// reset() takes. The run calls go through run_until() and step(), whose stop reasons finish()
// turns into a halt and a message. That halt decides whether the next run may go on, and
// report_json() reads it together with the registers, devices and warnings.
std::string cycles_text(uint64_t cycles) { return std::to_string(cycles) + (cycles == 1 ? " cycle" : " cycles"); }

// Simulated time in the largest unit that shows it exactly ("10 ms").
std::string time_text(uint64_t cycles) {
  const struct {
    uint64_t cycles;
    const char* unit;
  } units[] = {{Scheduler::kCpuHz, "s"}, {Scheduler::kCpuHz / 1'000, "ms"}, {Scheduler::kCpuHz / 1'000'000, "us"}};
  for (const auto& u : units) {
    // The units go from large to small and the first that divides evenly wins, so 1500 ms is not
    // shown in seconds. Zero fails the first test for each unit and comes out as "0 cycles".
    if (cycles >= u.cycles && cycles % u.cycles == 0) return std::to_string(cycles / u.cycles) + " " + u.unit;
  }
  return cycles_text(cycles);
}

// The wiring named after the image file: "build/lab/bytecopy.elf" -> "bytecopy".
std::string file_stem(const std::string& path) {
  size_t slash = path.find_last_of('/');
  std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  size_t dot = name.find_last_of('.');
  // A dot at the very start is kept, so ".elf" stays whole, while "a.b.elf" loses only its last
  // part and becomes "a.b".
  if (dot != std::string::npos && dot > 0) name.resize(dot);
  return name;
}

// `cycles` after `now`, or Scheduler::kNever (no end) where the sum would reach it.
uint64_t cycles_after(uint64_t now, uint64_t cycles) {
  // Comparing against the room left before kNever avoids forming a sum that could wrap past 64
  // bits.
  return cycles >= Scheduler::kNever - now ? Scheduler::kNever : now + cycles;
}

// A symbol is read with its size: 1 or 2 bytes, else a word (size 0 or 4;
// the report shows other sizes as bytes).
Width symbol_width(const Symbol& s) { return s.size == 1 ? Width::k8 : s.size == 2 ? Width::k16 : Width::k32; }

// The environment's SVC services by number.
class ServiceTable : public SvcHandler {
 public:
  // By SVC number (an empty one: none), a look-up of one index on every call.
  std::array<Machine::Service, 256> services;
  std::function<void(uint8_t, uint32_t)> observer;
  bool service(uint8_t number, Cpu& cpu) override {
    const Machine::Service& s = services[number];
    if (!s || !s(cpu)) return false;
    // The pc is after the SVC by now.
    if (observer) observer(number, cpu.reg(15) - 2);
    return true;
  }
};

}  // namespace

const char* halt_name(Halt h) {
  switch (h) {
    case Halt::kNone: return "none";
    case Halt::kCycleLimit: return "cycle-limit";
    case Halt::kTimeLimit: return "time-limit";
    case Halt::kBreakpoint: return "breakpoint";
    case Halt::kReturned: return "returned";
    case Halt::kFault: return "fault";
    case Halt::kUnhandledException: return "unhandled-exception";
    case Halt::kAddressBreak: return "address-break";
    case Halt::kWatchpoint: return "watchpoint";
    case Halt::kStopped: return "stopped";
  }
  return "none";
}

// The exception's name for reports, with what raises it on the lab board
// where the program table names it: "IRQ 9, EXTI line 3".
static std::string exception_phrase(unsigned n) {
  std::string name = exception_name(n);
  // The first 16 exception numbers belong to the system, so exception 25 is interrupt 9. A source
  // is added only where the program table has one.
  if (n >= 16) {
    if (const char* source = interrupt_source(n - 16)) name = name + ", " + source;
  }
  return name;
}

struct Machine::Impl {
  ElfImage image;
  Wiring wiring;
  std::vector<std::string> env_warnings;

  // Built once by build(), in construction order, and reset in place.
  std::unique_ptr<Bus> bus;
  std::unique_ptr<Scheduler> scheduler;
  std::unique_ptr<Cpu> cpu;
  bool fast_forward = true;
  bool jit_off = false;  // Machine::set_jit(false): kept when the core is built anew
  std::unique_ptr<SystemControlSpace> scs;
  std::unique_ptr<Board> board;
  Display display;
  ServiceTable services;
  std::unique_ptr<RunLint> lint;

  Halt halt = Halt::kNone;
  std::string message;
  uint64_t cycle_limit = Scheduler::kNever;
  uint64_t time_limit = Scheduler::kNever;
  std::atomic<bool> stop_requested{false};
  std::vector<std::pair<uint64_t, Scheduler::EventId>> timed;  // armed again by reset
  // The history's checkpoints: the hook runs once the time reaches `next_checkpoint`.
  uint64_t checkpoint_every = 0;
  uint64_t next_checkpoint = 0;
  std::function<void()> checkpoint;
  void checkpoint_due() {
    if (!checkpoint || checkpoint_every == 0 || scheduler->now() < next_checkpoint) return;
    checkpoint();
    next_checkpoint = (scheduler->now() / checkpoint_every + 1) * checkpoint_every;
  }

  void build();
  void load_state();
  Halt finish(CpuStop stop);
  Halt run_until(uint64_t target);
  // The other halts, limits included, are final until a reset: raising a limit after it was
  // reached does not let the program go on.
  bool resumable() const {
    return halt == Halt::kNone || halt == Halt::kAddressBreak || halt == Halt::kWatchpoint ||
           halt == Halt::kStopped || halt == Halt::kBreakpoint;
  }
  uint64_t limit() const { return std::min(cycle_limit, time_limit); }
  // The watch hit that stopped the last run is spent once the program goes
  // on (a debugger reads it at the stop); left pending, it would stop the
  // next run after its first instruction.
  void forget_watch_hit() {
    if (halt == Halt::kWatchpoint && bus->watch_hit_pending()) bus->take_watch_hit();
  }
  std::optional<uint32_t> read(const Symbol& s) const {
    BusResult r = bus->peek(s.address, symbol_width(s));
    if (r.fault != Fault::kNone) return std::nullopt;
    return r.value;
  }
  std::string where(uint32_t pc) const { return image.describe(pc); }
};

void Machine::Impl::build() {
  bus = std::make_unique<Bus>();
  scheduler = std::make_unique<Scheduler>();
  cpu = std::make_unique<Cpu>(*bus, *scheduler);
  if (jit_off) cpu->set_jit(false);
  scs = map_scs(*bus, *cpu);
  board = std::make_unique<Board>(*bus, *scheduler, *cpu, wiring);
  cpu->set_svc_handler(&services);
  lint = std::make_unique<RunLint>(*bus, image);
  cpu->set_exception_observer(lint.get());
  load_state();
}

// The load state on the parts built once: time 0, memory as the image
// left it, chip and devices at rest, core at the entry point. The
// breakpoints, watches, access sink and timed actions stay.
void Machine::Impl::load_state() {
  scheduler->restart();
  board->reset();
  scs->reset();
  display.reset();

  // The image, its zero-filled tails, then the vector table: slot 0 the
  // initial stack pointer, every other slot a trap of the environment.
  uint8_t* sram = bus->sram();
  std::fill(sram, sram + Bus::kSramSize, 0);
  for (const Segment& s : image.segments()) {
    uint32_t off = s.address - Bus::kSramBase;
    std::copy(s.bytes.begin(), s.bytes.end(), sram + off);
    std::fill(sram + off + s.bytes.size(), sram + off + s.memsz, 0);
  }
  auto put_word = [&](uint32_t addr, uint32_t v) {
    for (int i = 0; i < 4; ++i) sram[addr - Bus::kSramBase + i] = static_cast<uint8_t>(v >> (8 * i));
  };
  put_word(Bus::kVectorTable, kInitialSp);
  for (unsigned n = 1; n < kNumExceptions; ++n) put_word(Bus::kVectorTable + 4 * n, kTrapBase + 2 * n + 1);

  cpu->reset(image.entry(), kInitialSp);
  cpu->set_fast_forward(fast_forward);
  bus->clear_warnings();
  lint->clear();
  if (bus->watch_hit_pending()) bus->take_watch_hit();
  bus->debug_points().set_temporary_breakpoint(std::nullopt);
  for (const auto& [cycle, id] : timed) scheduler->schedule(id, cycle);
  halt = Halt::kNone;
  message.clear();
  stop_requested = false;
  next_checkpoint = 0;
}

Halt Machine::Impl::finish(CpuStop stop) {
  uint32_t pc = cpu->reg(15);
  switch (stop) {
    case CpuStop::kNone:
      if (scheduler->now() >= time_limit && time_limit <= cycle_limit) {
        halt = Halt::kTimeLimit;
        message = "time limit of " + time_text(time_limit) + " reached";
      } else if (scheduler->now() >= cycle_limit) {
        halt = Halt::kCycleLimit;
        message = "cycle limit of " + cycles_text(cycle_limit) + " reached";
      } else {
        return Halt::kNone;
      }
      break;
    case CpuStop::kBkpt: {
      BusResult insn = bus->peek(pc, Width::k16);
      char imm[8];
      std::snprintf(imm, sizeof imm, "#%u", insn.value & 0xFF);
      halt = Halt::kBreakpoint;
      message = std::string("breakpoint (BKPT ") + imm + ") at " + where(pc);
      break;
    }
    case CpuStop::kAddressBreak:
      halt = Halt::kAddressBreak;
      message = "address breakpoint at " + where(pc);
      break;
    case CpuStop::kWatchpoint:
      halt = Halt::kWatchpoint;
      message = "watchpoint hit after the instruction before " + where(pc);
      break;
    case CpuStop::kLockup:
      halt = Halt::kFault;
      message = "lockup: " + (cpu->last_fault().empty() ? std::string("a fault") : cpu->last_fault()) +
                " at " + where(cpu->last_fault_pc()) + " inside the HardFault handler";
      break;
    case CpuStop::kTrap: {
      unsigned n = cpu->trap_exception();
      uint32_t ret = cpu->trap_return_address();
      if (n == 3 && !cpu->last_fault().empty()) {
        halt = Halt::kFault;
        message = cpu->last_fault() + " at " + where(cpu->last_fault_pc());
      } else {
        halt = Halt::kUnhandledException;
        message = "unhandled exception " + std::to_string(n) + " (" + exception_phrase(n) + ")";
        if (n == 11) {
          // The SVC instruction is the one before the return address.
          BusResult svc = bus->peek(ret - 2, Width::k16);
          message += ": unexpected supervisor call #" + hex8(svc.value);
          message += " at " + where(ret - 2);
        } else {
          message += " at " + where(ret);
        }
      }
      break;
    }
    case CpuStop::kParked:
      halt = Halt::kReturned;
      message = "parked in a branch-to-self at " + where(pc) + " that no enabled interrupt can leave";
      break;
    case CpuStop::kStopRequested:
      halt = Halt::kStopped;
      message = "stopped at " + where(pc);
      break;
  }
  return halt;
}

Halt Machine::Impl::run_until(uint64_t target) {
  if (!resumable()) return halt;
  // After an address breakpoint the core goes on over it by itself.
  if (halt == Halt::kBreakpoint) cpu->set_reg(15, cpu->reg(15) + 2);  // go on after the BKPT
  forget_watch_hit();
  halt = Halt::kNone;
  message.clear();
  if (stop_requested.exchange(false)) {
    halt = Halt::kStopped;
    message = "stopped at " + where(cpu->reg(15));
    return halt;
  }
  target = std::min(target, limit());
  if (scheduler->now() >= target) return finish(CpuStop::kNone);
  CpuStop stop;
  for (;;) {
    checkpoint_due();
    const uint64_t part = checkpoint ? std::min(target, next_checkpoint) : target;
    stop = cpu->run(part);
    // Another stop, a yield (the part ended early) or the target: done.
    if (stop != CpuStop::kNone || scheduler->now() < part || scheduler->now() >= target) break;
  }
  if (stop == CpuStop::kStopRequested) stop_requested = false;
  return finish(stop);
}

Machine::Machine() : impl_(std::make_unique<Impl>()) {}
Machine::~Machine() = default;

std::unique_ptr<Machine> Machine::load(const std::string& path, const std::string& wiring,
                                       std::string* error) {
  auto image = ElfImage::load(path, error);
  if (!image) return nullptr;
  std::unique_ptr<Machine> m(new Machine());
  Impl& d = *m->impl_;
  d.image = std::move(*image);
  const Wiring* w = nullptr;
  if (!wiring.empty()) {
    w = find_wiring(wiring);
    if (!w) {
      if (error) *error = "unknown wiring " + as_word(wiring) + " (labsim list shows the known ones)";
      return nullptr;
    }
  } else {
    std::string stem = file_stem(path);
    w = find_wiring(stem);
    if (!w) {
      w = find_wiring("none");
      d.env_warnings.push_back("no program is named " + stem +
                               ": the board has no devices on its pins (--wiring chooses a wiring)");
    }
  }
  if (w) {
    d.wiring = *w;
  } else {
    d.wiring.name = "none";
    d.wiring.description = "a bare board: no devices on the pins";
  }
  for (uint8_t n = Display::kInit; n <= Display::kClr; ++n) {
    // The SVC is the instruction before the pc; its lint place.
    d.services.services[n] = [&d, n](Cpu& cpu) {
      const uint32_t x = cpu.reg(0), y = cpu.reg(1);
      const uint64_t ignored = d.display.off_screen_calls();
      const bool done = d.display.call(n, x, y);
      const uint32_t pc = cpu.reg(15) - 2;
      if (d.display.off_screen_calls() != ignored) {
        d.lint->display_off_screen(pc, n, static_cast<int32_t>(x), static_cast<int32_t>(y));
      }
      d.lint->stack_sample(cpu.reg(13), pc);
      return done;
    };
  }
  d.build();
  return m;
}

void Machine::reset() { impl_->load_state(); }

Halt Machine::run(uint64_t cycles) {
  return impl_->run_until(cycles_after(impl_->scheduler->now(), cycles));
}

Halt Machine::run_to_end() {
  Halt h;
  do {
    // A return of kNone carries no reason to halt, so the core is simply entered again; the loop
    // ends with the first real reason.
    h = impl_->run_until(Scheduler::kNever);
  } while (h == Halt::kNone);
  return h;
}

Halt Machine::step() {
  Impl& d = *impl_;
  if (!d.resumable()) return d.halt;
  // A step executes the instruction at the pc whatever breakpoint is there.
  if (d.halt == Halt::kBreakpoint) d.cpu->set_reg(15, d.cpu->reg(15) + 2);
  d.forget_watch_hit();
  d.halt = Halt::kNone;
  d.message.clear();
  if (d.scheduler->now() >= d.limit()) return d.finish(CpuStop::kNone);
  d.checkpoint_due();
  return d.finish(d.cpu->step());
}

Halt Machine::run_to_symbol(const std::string& name, unsigned nth, uint64_t max_cycles) {
  Impl& d = *impl_;
  const Symbol* sym = d.image.find(name);
  // These refusals return kNone without running, as does a search that uses up max_cycles, so only
  // the message tells them apart.
  if (!sym || nth == 0) {
    d.message = sym ? "run_to_symbol counts entries from 1" : "no symbol named " + name;
    return Halt::kNone;
  }
  // The breakpoint is compared with the pc, which carries no Thumb bit.
  uint32_t addr = sym->address & ~1u;
  DebugPoints& points = d.bus->debug_points();
  points.set_temporary_breakpoint(addr);
  // Computed once, so max_cycles bounds the whole search and not each entry.
  uint64_t end = cycles_after(d.scheduler->now(), max_cycles);
  unsigned entered = 0;
  Halt h;
  while (true) {
    h = d.run_until(end);
    // Any other stop, such as a breakpoint elsewhere or a fault, ends the search early. With nth
    // 3, the first two hits here are run past and the third returns kAddressBreak.
    if (h != Halt::kAddressBreak || d.cpu->reg(15) != addr) break;
    if (++entered == nth) break;
  }
  points.set_temporary_breakpoint(std::nullopt);
  return h;
}

void Machine::set_cycle_limit(uint64_t cycles) { impl_->cycle_limit = cycles; }
void Machine::set_time_limit(uint64_t cycles) { impl_->time_limit = cycles; }

void Machine::request_stop() {
  // The flag catches a request made while no run is in progress; the call below reaches a core
  // that is already running.
  impl_->stop_requested = true;
  impl_->cpu->request_stop();
}

void Machine::request_yield() { impl_->cpu->request_yield(); }
void Machine::clear_yield() { impl_->cpu->clear_yield(); }

Halt Machine::halt() const { return impl_->halt; }
void Machine::forget_address_break() {
  if (impl_->halt != Halt::kAddressBreak) return;
  impl_->halt = Halt::kNone;
  impl_->message.clear();
}
const std::string& Machine::halt_message() const { return impl_->message; }

void Machine::at(uint64_t cycle, std::function<void()> action) {
  Impl& d = *impl_;
  Scheduler::EventId id = d.scheduler->add(std::move(action));
  // The cycle is absolute and is remembered here, so that every reset arms the action again.
  d.timed.emplace_back(cycle, id);
  d.scheduler->schedule(id, cycle);
}

// About what the core's saved state holds (its registers, exception
// tables and counts): a figure for the history's memory, not a layout.
constexpr size_t kCoreStateBytes = 512;

bool MachineState::operator==(const MachineState& o) const {
  if (sram.size() != o.sram.size()) return false;
  for (size_t i = 0; i < sram.size(); ++i) {
    if (sram[i] != o.sram[i] && *sram[i] != *o.sram[i]) return false;
  }
  return cpu == o.cpu && scs == o.scs && times == o.times && board == o.board && display == o.display &&
         lint == o.lint && bus == o.bus && halt == o.halt && message == o.message;
}

size_t MachineState::bytes_beyond(const MachineState* before) const {
  size_t n = sizeof(MachineState) + message.size() + display.first_out_of_range_.size();
  n += kCoreStateBytes + times.when.size() * 12 + times.heap.size() * 4;
  for (const std::string& w : bus.warnings) n += sizeof(std::string) + w.size();
  n += (lint.traps_.size() + lint.storms_.size() + lint.off_screen_.size()) * 64;
  for (size_t i = 0; i < sram.size(); ++i) {
    n += sizeof(sram[i]);
    if (!before || i >= before->sram.size() || before->sram[i] != sram[i]) n += sizeof(Page);
  }
  return n;
}

MachineState Machine::save(const MachineState* previous) const {
  const Impl& d = *impl_;
  MachineState s;
  const uint8_t* ram = std::as_const(*d.bus).sram();
  constexpr uint32_t kPages = Bus::kSramSize / MachineState::kPageSize;
  s.sram.reserve(kPages);
  for (uint32_t p = 0; p < kPages; ++p) {
    const uint8_t* bytes = ram + p * MachineState::kPageSize;
    if (previous && p < previous->sram.size() &&
        std::equal(bytes, bytes + MachineState::kPageSize, previous->sram[p]->begin())) {
      s.sram.push_back(previous->sram[p]);
      continue;
    }
    auto page = std::make_shared<MachineState::Page>();
    std::copy(bytes, bytes + MachineState::kPageSize, page->begin());
    s.sram.push_back(std::move(page));
  }
  s.cpu = d.cpu->save();
  s.scs = d.scs->state();
  s.times = d.scheduler->times();
  s.board = d.board->state();
  s.display = d.display.state();
  s.lint = d.lint->state();
  s.bus = d.bus->state();
  s.halt = d.halt;
  s.message = d.message;
  return s;
}

void Machine::restore(const MachineState& s, std::deque<Display::Frame> frames) {
  Impl& d = *impl_;
  // Through the writable view: the core then decodes SRAM afresh.
  uint8_t* ram = d.bus->sram();
  for (size_t p = 0; p < s.sram.size(); ++p) {
    std::copy(s.sram[p]->begin(), s.sram[p]->end(), ram + p * MachineState::kPageSize);
  }
  d.scheduler->set_times(s.times);
  d.cpu->restore(s.cpu);
  d.scs->set_state(s.scs);
  d.board->set_state(s.board);
  d.display.set_state(s.display, std::move(frames));
  d.lint->set_state(s.lint);
  d.bus->set_state(s.bus);
  d.halt = s.halt;
  d.message = s.message;
  d.stop_requested = false;
  // The next checkpoint is the first multiple after this moment.
  if (d.checkpoint_every != 0) d.next_checkpoint = (s.times.now / d.checkpoint_every + 1) * d.checkpoint_every;
}

void Machine::set_checkpoints(uint64_t every, std::function<void()> hook) {
  Impl& d = *impl_;
  d.checkpoint_every = hook ? every : 0;
  d.checkpoint = every != 0 ? std::move(hook) : nullptr;
  d.next_checkpoint = 0;  // the next run or step takes one first
}

void Machine::set_service_observer(std::function<void(uint8_t number, uint32_t pc)> observer) {
  impl_->services.observer = std::move(observer);
}

void Machine::register_service(uint8_t number, Service service) {
  // Replaces an earlier service of that number, including the display services that load() put in.
  impl_->services.services[number] = std::move(service);
}

Machine::Service Machine::service(uint8_t number) const {
  return impl_->services.services[number];
}

void Machine::set_access_sink(AccessSink* sink) { impl_->bus->set_access_sink(sink); }

DebugPoints::Added Machine::add_breakpoint(uint32_t addr) { return impl_->bus->debug_points().add_breakpoint(addr); }
bool Machine::remove_breakpoint(uint32_t addr) { return impl_->bus->debug_points().remove_breakpoint(addr); }
DebugPoints::Added Machine::add_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  return impl_->bus->add_watch(addr, len, kind);
}
bool Machine::remove_watch(uint32_t addr, uint32_t len, WatchKind kind) {
  return impl_->bus->remove_watch(addr, len, kind);
}
void Machine::clear_debug_points() { impl_->bus->clear_debug_points(); }
const DebugPoints& Machine::debug_points() const { return impl_->bus->debug_points(); }

Cpu& Machine::cpu() { return *impl_->cpu; }
Bus& Machine::bus() { return *impl_->bus; }
void Machine::set_fast_forward(bool on) {
  impl_->fast_forward = on;
  impl_->cpu->set_fast_forward(on);
}
void Machine::set_jit(bool on) {
  impl_->jit_off = !on;
  impl_->cpu->set_jit(on);
}
Scheduler& Machine::scheduler() { return *impl_->scheduler; }
Board& Machine::board() { return *impl_->board; }
Display& Machine::display() { return impl_->display; }
const ElfImage& Machine::image() const { return impl_->image; }
const Wiring& Machine::wiring() const { return impl_->wiring; }
uint64_t Machine::cycles() const { return impl_->scheduler->now(); }

std::optional<uint32_t> Machine::read_symbol(const std::string& name) const {
  const Symbol* s = impl_->image.find(name);
  if (!s) return std::nullopt;
  return impl_->read(*s);
}

bool Machine::write_symbol(const std::string& name, uint32_t value) {
  const Symbol* s = impl_->image.find(name);
  if (!s) return false;
  // Sizes other than 1 and 2 are written as one word, so for an array only its first four bytes
  // change. False means an unknown name or a refused write.
  return impl_->bus->poke(s->address, symbol_width(*s), value).fault == Fault::kNone;
}

std::string Machine::symbolize(uint32_t address) const { return impl_->image.symbolize(address); }
std::string Machine::describe_pc(uint32_t address) const { return impl_->where(address); }

std::vector<std::string> Machine::warnings(const Where& where) const {
  std::vector<std::string> all = impl_->env_warnings;
  const Where pc_words = where ? where : Where([this](uint32_t a) { return impl_->where(a); });
  for (const Bus::UnlistedAccess& u : impl_->bus->unlisted()) all.push_back(unlisted_warning(u, pc_words));
  for (const std::string& w : impl_->bus->warnings()) all.push_back(w);
  for (const std::string& w : impl_->display.warnings()) all.push_back(w);
  return all;
}

const RunLint& Machine::lint() const { return *impl_->lint; }

std::vector<std::string> Machine::lint_warnings(const Where& where) const {
  if (where) return impl_->lint->warnings(where);
  return impl_->lint->warnings([this](uint32_t a) { return impl_->where(a); });
}

std::string Machine::report_json(const std::vector<std::string>& symbols, const Where& where) const {
  const Impl& d = *impl_;
  JsonDoc j;
  j["reason"] = halt_name(d.halt);
  j["message"] = d.message;
  j["cycles"] = d.scheduler->now();
  j["instructions"] = d.cpu->instructions();

  JsonDoc& regs = j["registers"] = JsonDoc::object();
  for (unsigned n = 0; n < 13; ++n) regs["r" + std::to_string(n)] = d.cpu->reg(n);
  regs["sp"] = d.cpu->reg(13);
  regs["lr"] = d.cpu->reg(14);
  regs["pc"] = d.cpu->reg(15);
  regs["xpsr"] = d.cpu->xpsr();

  JsonDoc& ports = j["ports"] = JsonDoc::object();
  for (char p : {'D', 'E'}) {
    PortView v = d.board->port(p);
    ports[std::string(1, p)] = {{"mode", v.mode}, {"odr", v.odr}, {"idr", v.idr}};
  }

  const Display::Counts& c = d.display.counts();
  JsonDoc& display = j["display"] = JsonDoc::object();
  display["init"] = c.init;
  display["clear"] = c.clear;
  display["set"] = c.set;
  display["clr"] = c.clr;
  display["frames"] = d.display.frames();
  display["rows"] = Display::rows(d.display.screen());

  DeviceView v = d.board->view();
  JsonDoc& devices = j["devices"] = JsonDoc::object();
  if (v.has_leds) devices["leds"] = unsigned{v.leds};
  if (v.has_segment) {
    devices["segment"] = {{"pattern", unsigned{v.segment}}, {"char", std::string(1, v.segment_char)}};
  }
  if (v.has_two_digit) devices["two_digit"] = unsigned{v.two_digit};
  if (v.has_switches) devices["switches"] = unsigned{v.switches};
  if (v.has_keypad) {
    JsonDoc held = JsonDoc::array();
    for (unsigned k = 0; k < 16; ++k) {
      if (v.keys_held & (1u << k)) held.push_back(k);
    }
    devices["keypad"] = {{"held", held}};
  }
  if (v.has_flipflop) devices["flipflop"] = {{"flags", unsigned{v.flags}}};

  JsonDoc& values = j["symbols"] = JsonDoc::object();
  for (const std::string& name : symbols) {
    const Symbol* s = d.image.find(name);
    JsonDoc& value = values[name];  // null until read
    if (!s || s->size == 1 || s->size == 2 || s->size == 4 || s->size == 0) {
      if (std::optional<uint32_t> word = s ? d.read(*s) : std::nullopt) value = *word;
      continue;
    }
    // Larger: its bytes in memory order, null when one of them cannot be
    // read (the first such byte ends the look, whatever the size claims).
    std::string bytes;
    for (uint32_t i = 0; i < s->size; ++i) {
      BusResult r = d.bus->peek(s->address + i, Width::k8);
      if (r.fault != Fault::kNone) break;
      char buf[4];
      std::snprintf(buf, sizeof buf, "%02X", r.value & 0xFF);
      bytes += buf;
    }
    if (bytes.size() == 2 * size_t{s->size}) value = bytes;
  }

  std::vector<std::string> all = warnings(where);
  for (std::string& w : lint_warnings(where)) all.push_back(std::move(w));
  j["warnings"] = all;
  return json_text(j);
}

}  // namespace labsim
