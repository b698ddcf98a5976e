// labsim bench: plain wall-clock timing around whole runs.
#include "sim/session/bench.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <optional>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "sim/cpu/bench.h"
#include "sim/env/machine.h"
#include "sim/env/programs.h"
#include "sim/session/access_log.h"
#include "sim/session/bench_qemu.h"
#include "sim/session/session.h"
#include "sim/session/vcd.h"

namespace labsim {
namespace {

// Measures the simulator's speed in four stages, each printing its own figures: a hand-written
// loop, a compute image, the lab programs with and without the access log, and the same programs
// under a watched session. run_bench calls the stages in that order, the last two on request, and
// folds their success flags into the exit status. Runs are repeated and the best one is reported,
// because other load on the host can slow a run but hardly speed it up. The image and program
// stages load a fresh machine for each run, so no simulated state carries over.
constexpr int kRepetitions = 3;

// The CRC-32 that every round of the benchmark image computes.
constexpr uint32_t kComputeImageCrc = 0x499BB47Du;
// bench_image hands this to the image as bench_rounds and expects the same number back in
// bench_done. At about 1.6e8 instructions in total, one round is roughly 40,000 instructions.
constexpr uint32_t kComputeImageRounds = 4000;  // about 1.6 * 10^8 instructions

// Base names: bench_programs and bench_runner append ".elf" and look in lab_dir. The paced table
// in bench_runner keeps a list of its own, so a name added here does not appear there.
const char* const kLabPrograms[] = {"linedemo", "bounceball", "steerball", "chasegame",
                                    "bytecopy", "pressonce", "latchcount", "tickwatch"};

// The steady clock never goes backwards, so a change of the system time during a run cannot spoil
// the difference.
double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Millions of instructions per second: 1.4e8 instructions in 0.5 s give 280. An elapsed time of
// zero gives 0 instead of a division by zero.
double mips(uint64_t instructions, double seconds) {
  return seconds > 0 ? static_cast<double>(instructions) / seconds / 1e6 : 0;
}

bool bench_loop(double* best) {
  std::printf("compute loop (7 hand-written instructions, 1.4e8 a run), %d runs:\n", kRepetitions);
  bool ok = true;
  for (int i = 0; i < kRepetitions; ++i) {
    LoopTiming t = time_compute_loop();
    ok &= t.ok;
    const double m = mips(t.instructions, t.seconds);
    if (m > *best) *best = m;
    std::printf("  %.3f s  %.0f MIPS  (%s)\n", t.seconds, m, t.jit ? "JIT" : "interpreter");
  }
  if (!ok) std::fprintf(stderr, "bench: the loop did not run to its breakpoint as expected\n");
  return ok;
}

bool bench_image(const std::string& lab_dir) {
  const std::string path = lab_dir + "/computebench.elf";
  std::printf("compute image (computebench.elf: sort, matrices, state machine, CRC-32), %u rounds, %d runs:\n",
              kComputeImageRounds, kRepetitions);
  bool ok = true;
  double best = 0;
  for (int i = 0; i < kRepetitions; ++i) {
    std::string error;
    std::unique_ptr<Machine> m = Machine::load(path, "none", &error);
    if (!m) {
      std::fprintf(stderr, "bench: %s\n", error.c_str());
      return false;
    }
    m->write_symbol("bench_rounds", kComputeImageRounds);
    // The interpreter's own rate: every instruction interpreted (a loop the
    // fast-forward skipped would count instructions that never ran).
    m->set_fast_forward(false);
    const auto start = std::chrono::steady_clock::now();
    const Halt h = m->run_to_end();
    const double s = seconds_since(start);
    const uint32_t crc = m->read_symbol("bench_crc").value_or(0);
    const uint32_t done = m->read_symbol("bench_done").value_or(0);
    if (h != Halt::kReturned || crc != kComputeImageCrc || done != kComputeImageRounds) {
      std::fprintf(stderr, "bench: the compute image ended with %s, CRC 0x%08X after %u rounds (expected 0x%08X)\n",
                   halt_name(h), crc, done, kComputeImageCrc);
      ok = false;
    }
    const double mi = mips(m->cpu().instructions(), s);
    if (mi > best) best = mi;
    std::printf("  %.3f s  %.0f MIPS  %llu instructions  CRC 0x%08X\n", s, mi,
                static_cast<unsigned long long>(m->cpu().instructions()), crc);
  }
  std::printf("compute image: %.0f MIPS (best), CRC %s\n", best, ok ? "as expected" : "WRONG");
  return ok;
}

// The access log to a file, counting its lines.
class CountingLog : public AccessSink {
 public:
  explicit CountingLog(AccessLogFile& file) : file_(file) {}
  // Adds one increment per access to the logged run's time; the total becomes the accesses/s
  // column.
  void on_access(const Access& a) override {
    ++lines;
    file_.on_access(a);
  }
  uint64_t lines = 0;

 private:
  AccessLogFile& file_;
};

struct ProgramRun {
  bool ok = false;
  double seconds = 0;
  uint64_t cycles = 0, instructions = 0, accesses = 0, log_bytes = 0;
};

// Runs one program up to the cycle limit and times it. An empty log name means no sink is
// installed, so accesses stays 0 and log_bytes too. On a load or open error the default result
// comes back, with ok still false.
ProgramRun run_program(const std::string& path, uint64_t cycles, bool fast_forward, const std::string& log) {
  ProgramRun r;
  std::string error;
  std::unique_ptr<Machine> m = Machine::load(path, "", &error);
  if (!m) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return r;
  }
  m->set_fast_forward(fast_forward);
  m->set_time_limit(cycles);
  AccessLogFile file;
  CountingLog counter(file);
  if (!log.empty()) {
    if (std::string e = file.open(log); !e.empty()) {
      std::fprintf(stderr, "bench: %s\n", e.c_str());
      return r;
    }
    // Installed only once the file is open, so a failed open returns before the machine holds a
    // pointer to the local counter.
    m->set_access_sink(&counter);
  }
  const auto start = std::chrono::steady_clock::now();
  const Halt h = m->run_to_end();
  if (!log.empty()) {
    // Detach before closing, so that no access can reach the closed file.
    m->set_access_sink(nullptr);
    file.close();
  }
  // Read after close(), so the logged run's time includes writing out the lines still in the
  // buffer.
  r.seconds = seconds_since(start);
  r.cycles = m->cycles();
  r.instructions = m->cpu().instructions();
  r.accesses = counter.lines;
  // Reaching the cycle limit is a normal end here, as is a program that finishes early. Faults,
  // unhandled exceptions and an outside stop are not.
  r.ok = h != Halt::kFault && h != Halt::kUnhandledException && h != Halt::kStopped;
  if (!log.empty()) {
    // The file is measured after close(), when the buffered lines have been written, and then
    // removed so the next run can use the same name.
    if (std::FILE* f = std::fopen(log.c_str(), "rb")) {
      std::fseek(f, 0, SEEK_END);
      r.log_bytes = static_cast<uint64_t>(std::ftell(f));
      std::fclose(f);
    }
    std::remove(log.c_str());
  }
  return r;
}

bool bench_programs(const BenchOptions& o) {
  const double sim_seconds = static_cast<double>(o.sim_cycles) / Scheduler::kCpuHz;
  // The process id keeps two benches running at the same time from writing to the same file.
  const std::string log = o.log_dir + "/labsim-bench-" + std::to_string(getpid()) + ".log";
  std::printf("\nlab programs, headless, %.3f s of simulated time each (fast-forward %s), best of %d;\n"
              "wall/sim: wall time per simulated time (below 1: faster than the board);\n"
              "the io-log runs write to %s\n",
              sim_seconds, o.fast_forward ? "on" : "off", kRepetitions, log.c_str());
  std::printf("%-11s %9s %9s %10s %9s %10s %12s %9s\n", "program", "sim s", "wall/sim", "MIPS",
              "io wall/sim", "io MIPS", "accesses/s", "log MB/s");
  bool ok = true;
  for (const char* name : kLabPrograms) {
    const std::string path = o.lab_dir + "/" + name + ".elf";
    ProgramRun plain, logged;
    for (int i = 0; i < kRepetitions; ++i) {
      ProgramRun a = run_program(path, o.sim_cycles, o.fast_forward, "");
      ProgramRun b = run_program(path, o.sim_cycles, o.fast_forward, log);
      // A failure in the first repetition leaves both results not ok, and the row says so. A later
      // failure ends the repetitions but keeps the best runs so far; the stage still returns
      // false.
      if (!a.ok || !b.ok) {
        ok = false;
        break;
      }
      // The first repetition is taken unconditionally, since the initial 0 seconds would beat any
      // real time. The two minima are independent and may come from different repetitions.
      if (i == 0 || a.seconds < plain.seconds) plain = a;
      if (i == 0 || b.seconds < logged.seconds) logged = b;
    }
    if (!plain.ok || !logged.ok) {
      std::printf("%-11s did not run\n", name);
      continue;
    }
    // Uses the cycles actually run, because a program may end before the limit. At 168 MHz,
    // 84,000,000 cycles are 0.5 s; a wall time of 0.05 s then gives a wall/sim of 0.1.
    const double sim = static_cast<double>(plain.cycles) / Scheduler::kCpuHz;
    const double lsim = static_cast<double>(logged.cycles) / Scheduler::kCpuHz;
    std::printf("%-11s %9.3f %9.3f %10.0f %11.3f %10.0f %12.3g %9.0f\n", name, sim, plain.seconds / sim,
                mips(plain.instructions, plain.seconds), logged.seconds / lsim,
                mips(logged.instructions, logged.seconds), static_cast<double>(logged.accesses) / lsim,
                static_cast<double>(logged.log_bytes) / lsim / 1e6);
  }
  std::printf("(accesses/s and log MB/s: per simulated second; MIPS: simulated instructions per wall "
              "second, skipped loop passes included)\n");
  return ok;
}

// --- benchmark images timed as N rounds less kBaseRounds ----------------

// The best of kRepetitions runs of `rounds` rounds, from the run's start to
// its end (the load not counted).
struct Rounds {
  bool ok = false;
  double seconds = 0;
  uint64_t instructions = 0;
  uint32_t crc = 0;
  std::string error;
};

Rounds labsim_rounds(const std::string& path, uint32_t rounds, Engine engine) {
  Rounds best;
  for (int i = 0; i < kRepetitions; ++i) {
    std::string error;
    std::unique_ptr<Machine> m = Machine::load(path, "none", &error);
    if (!m) {
      best.ok = false;
      best.error = error;
      return best;
    }
    if (!m->write_symbol("bench_rounds", rounds) || !m->read_symbol("bench_crc")) {
      best.ok = false;
      best.error = path + " has no bench_rounds or bench_crc";
      return best;
    }
    m->set_fast_forward(false);  // every instruction run, as the other engine does
    if (engine != Engine::kDefault) m->set_jit(engine == Engine::kJit);
    const auto start = std::chrono::steady_clock::now();
    const Halt h = m->run_to_end();
    const double s = seconds_since(start);
    const uint32_t crc = m->read_symbol("bench_crc").value_or(0);
    if (h != Halt::kReturned) {
      best.ok = false;
      best.error = path + " ended with " + halt_name(h) + " instead of returning from main";
      return best;
    }
    if (i > 0 && crc != best.crc) {
      best.ok = false;
      best.error = path + " gave two results for the same rounds";
      return best;
    }
    if (i == 0 || s < best.seconds) best.seconds = s;
    best.ok = true;
    best.crc = crc;
    best.instructions = m->cpu().instructions();
  }
  return best;
}

// An image's rate: rounds per second and MIPS over `rounds` rounds less
// kBaseRounds, so that what runs once (the start-up, the set-up of main)
// is taken out; both results must be as expected.
struct Rate2 {
  bool ok = false;
  double per_second = 0, mips = 0;
  uint32_t crc = 0, base_crc = 0;
  uint64_t instructions = 0;  // of the rounds less the base rounds
  std::string error;
};

Rate2 rate_of(const Rounds& full, const Rounds& base, uint32_t rounds) {
  Rate2 r;
  r.ok = full.ok && base.ok && full.seconds > base.seconds;
  r.error = !full.ok ? full.error : !base.ok ? base.error : r.ok ? "" : "the longer run took no longer";
  if (!r.ok) return r;
  const double s = full.seconds - base.seconds;
  r.per_second = (rounds - kBaseRounds) / s;
  r.instructions = full.instructions - base.instructions;
  r.mips = mips(r.instructions, s);
  r.crc = full.crc;
  r.base_crc = base.crc;
  return r;
}

Rate2 labsim_rate(const std::string& path, uint32_t rounds, Engine engine = Engine::kDefault) {
  return rate_of(labsim_rounds(path, rounds, engine), labsim_rounds(path, kBaseRounds, engine), rounds);
}

bool bench_extra_image(const std::string& path, uint32_t rounds) {
  std::printf("%s, %u rounds less %u, best of %d runs each:\n", path.c_str(), rounds, kBaseRounds, kRepetitions);
  const Rate2 r = labsim_rate(path, rounds);
  if (!r.ok) {
    std::fprintf(stderr, "bench: %s\n", r.error.c_str());
    return false;
  }
  std::printf("  %.1f rounds/s  %.0f MIPS  result 0x%08X (0x%08X after %u rounds)\n", r.per_second, r.mips, r.crc,
              r.base_crc, kBaseRounds);
  return true;
}

// --- side by side with QEMU ----------------------------------------------

Rounds qemu_rounds(QemuBench& q, const QemuImage& image) {
  Rounds best;
  for (int i = 0; i < kRepetitions; ++i) {
    const QemuRun run = q.run(image.ram, image.entry, image.result_at);
    if (!run.ok) {
      best.ok = false;
      best.error = run.error;
      return best;
    }
    if (i > 0 && run.result != best.crc) {
      best.ok = false;
      best.error = "QEMU gave two results for the same rounds";
      return best;
    }
    if (i == 0 || run.seconds < best.seconds) best.seconds = run.seconds;
    best.ok = true;
    best.crc = run.result;
  }
  return best;
}

// The compute loop's sum (the word it stores) after `iterations` passes:
// r1 runs 1, 4, 7, ... and r0 adds each.
uint32_t loop_sum(uint32_t iterations) {
  const uint64_t n = iterations;
  return static_cast<uint32_t>(n + 3 * (n * (n - 1) / 2));
}

// labsim's JIT (negative: the build has none), its interpreter, QEMU, and
// each of labsim's engines against QEMU.
void print_row(const char* name, const char* unit, double jit, double interp, double qemu, const std::string& result) {
  auto figure = [](double v) {
    char buf[32];
    if (v < 0) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.1f", v);
    return std::string(buf);
  };
  auto ratio = [&](double v) {
    char buf[32];
    if (v < 0 || qemu <= 0) return std::string("-");
    std::snprintf(buf, sizeof buf, "%.2fx", v / qemu);
    return std::string(buf);
  };
  std::printf("%-20s %-9s %10s %11s %10s %9s %9s  %s\n", name, unit, figure(jit).c_str(), figure(interp).c_str(),
              figure(qemu).c_str(), ratio(jit).c_str(), ratio(interp).c_str(), result.c_str());
}

std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", v);
  return buf;
}

bool bench_qemu(const BenchOptions& o, const std::string& qemu) {
  QemuBench q(qemu);
  if (!q.error().empty()) {
    std::fprintf(stderr, "bench: %s\n", q.error().c_str());
    return false;
  }
  std::printf("\nside by side with %s's TCG (qemu-system-arm -M microbit, a Cortex-M0), best of %d runs each;\n"
              "QEMU's times run from its start to its exit, less those of a short run (%u rounds, %u loop\n"
              "passes), which takes its start-up out; labsim's images are timed the same way\n",
              q.version().c_str(), kRepetitions, kBaseRounds, kBaseRounds);
  // labsim's two engines: the JIT where the build has one, and the interpreter.
  const bool has_jit = time_compute_loop(Engine::kJit).jit;
  std::printf("%-20s %-9s %10s %11s %10s %9s %9s  %s\n", "benchmark", "unit", "labsim JIT", "interpreter", "QEMU",
              "JIT/QEMU", "int./QEMU", "result");
  bool ok = true;
  auto loop_mips = [&](Engine engine) {
    double best = 0;
    for (int i = 0; i < kRepetitions; ++i) {
      const LoopTiming t = time_compute_loop(engine);
      ok &= t.ok;
      best = std::max(best, mips(t.instructions, t.seconds));
    }
    return best;
  };

  // The loop: the same seven instructions, returning to the boot code
  // instead of stopping at a BKPT; 10^8 passes, as QEMU's start-up is
  // long beside the 2 * 10^7 of labsim's runs.
  {
    constexpr uint32_t kPasses = 100'000'000;
    auto loop_image = [](uint32_t passes) {
      std::vector<uint8_t> ram(0x1100, 0);
      load_compute_loop(ram.data(), passes);
      const uint16_t bx_lr = 0x4770;
      std::memcpy(ram.data() + (kComputeLoopEnd - QemuBench::kRamBase), &bx_lr, 2);
      return QemuImage{ram, kComputeLoopBase | 1u, QemuBench::kRamBase + 0x1000};
    };
    const Rounds full = qemu_rounds(q, loop_image(kPasses)), base = qemu_rounds(q, loop_image(kBaseRounds));
    Rate2 r = rate_of(full, base, kPasses);
    if (r.ok && (r.crc != loop_sum(kPasses) || r.base_crc != loop_sum(kBaseRounds))) {
      r.ok = false;
      r.error = "QEMU's loop left the sum " + hex32(r.crc) + " instead of " + hex32(loop_sum(kPasses));
    }
    if (!r.ok) {
      std::fprintf(stderr, "bench: QEMU: %s\n", r.error.c_str());
      ok = false;
    } else {
      const double qemu_mips = r.per_second * 7 / 1e6;  // seven instructions a pass
      const double jit = has_jit ? loop_mips(Engine::kJit) : -1, interp = loop_mips(Engine::kInterpreter);
      print_row("compute loop", "MIPS", jit, interp, qemu_mips, "sum " + hex32(r.crc) + " as expected");
    }
  }

  // The images: computebench.elf at its rounds, then those of --image.
  struct Bench {
    std::string path, name;
    uint32_t rounds;
    std::optional<uint32_t> expected;  // the CRC every round gives, where it is known
  };
  std::vector<Bench> images = {{o.lab_dir + "/computebench.elf", "computebench.elf", kComputeImageRounds, kComputeImageCrc}};
  for (const std::string& path : o.extra_images) {
    images.push_back({path, std::filesystem::path(path).filename().string(), o.rounds, std::nullopt});
  }
  for (const Bench& b : images) {
    const Rate2 interp = labsim_rate(b.path, b.rounds, Engine::kInterpreter);
    const Rate2 jit = has_jit ? labsim_rate(b.path, b.rounds, Engine::kJit) : interp;
    Rate2 ours = jit;
    if (interp.ok && jit.ok && (interp.crc != jit.crc || interp.base_crc != jit.base_crc)) {
      ours.ok = false;
      ours.error = "the JIT's result " + hex32(jit.crc) + " differs from the interpreter's " + hex32(interp.crc);
    } else if (!interp.ok) {
      ours = interp;
    }
    std::string error;
    std::optional<QemuImage> full = qemu_image(b.path, b.rounds, &error), base;
    if (full) base = qemu_image(b.path, kBaseRounds, &error);
    Rate2 theirs;
    if (full && base) {
      theirs = rate_of(qemu_rounds(q, *full), qemu_rounds(q, *base), b.rounds);
    } else {
      theirs.error = error;
    }
    if (!ours.ok || !theirs.ok) {
      std::fprintf(stderr, "bench: %s: %s\n", b.name.c_str(), !ours.ok ? ours.error.c_str() : ("QEMU: " + theirs.error).c_str());
      std::printf("%-28s did not run\n", b.name.c_str());
      ok = false;
      continue;
    }
    // Each engine's results for both counts: the same, and the known one where it is known.
    std::string result;
    if (ours.crc != theirs.crc || ours.base_crc != theirs.base_crc) {
      result = "DIFFER: labsim " + hex32(ours.crc) + ", QEMU " + hex32(theirs.crc);
      ok = false;
    } else if (b.expected && (ours.crc != *b.expected || ours.base_crc != *b.expected)) {
      result = "WRONG: each engine " + hex32(ours.crc) + ", expected " + hex32(*b.expected);
      ok = false;
    } else {
      result = "CRC " + hex32(ours.crc) + " from each engine" + (b.expected ? ", as expected" : "");
    }
    print_row(b.name.c_str(), "rounds/s", has_jit ? jit.per_second : -1, interp.per_second, theirs.per_second, result);
    // QEMU counts no instructions: the same image runs the same ones.
    print_row("", "MIPS", has_jit ? jit.mips : -1, interp.mips,
              mips(interp.instructions, (b.rounds - kBaseRounds) / theirs.per_second), "");
  }
  return ok;
}

// --- the runner with a face watching, against the headless run ---------

// What a web page costs the run it watches: the page's pin trace (its ring
// as large as the page's) and a look at the board 60 times a second, with
// the newest pin changes copied, the run's warnings four times a second.
class Watcher {
 public:
  static constexpr size_t kTraceCapacity = size_t(1) << 15;
  static constexpr size_t kTraceCopied = 2048;
  // The thread starts in the constructor's body, when the members declared after thread_ are
  // already initialised; started from the initialiser list it could read quit_ too early.
  explicit Watcher(Session& session) : session_(session), trace_(kTraceCapacity) {
    session_.set_pin_trace(&trace_);
    thread_ = std::thread([this] { watch(); });
  }
  // The order matters: the thread is stopped and joined first, then the session lets go of the
  // trace, and only then are the members destroyed. The session must therefore outlive the
  // watcher.
  ~Watcher() {
    quit_ = true;
    thread_.join();
    session_.set_pin_trace(nullptr);
  }
  uint64_t looks() const { return looks_; }

 private:
  void watch() {
    auto next = std::chrono::steady_clock::now();
    for (unsigned n = 0; !quit_; ++n) {
      session_.inspect([&](Machine& m) {
        trace_.sync();
        screen_ = m.display().screen();
        devices_ = m.board().view();
        for (unsigned r = 0; r < 16; ++r) regs_[r] = m.cpu().reg(r);
        events_.clear();
        const uint64_t end = trace_.next_seq();
        // Copies at most the newest 2048 events: with end at 5000 it starts at 2952, or at
        // first_seq() if that is later. The comparison with end keeps the unsigned subtraction
        // from wrapping while there are fewer events.
        for (uint64_t q = std::max(trace_.first_seq(), end > kTraceCopied ? end - kTraceCopied : 0); q < end; ++q)
          events_.push_back(trace_.at(q));
      });
      // Every fifteenth look, so 60 looks a second give four reads of the warnings.
      if (n % 15 == 0) warnings_ = session_.warnings();
      ++looks_;
      // Advances from the planned time, not from now, so the time a look takes does not lower the
      // rate. After a slow look the sleep returns at once until the schedule is caught up.
      next += std::chrono::microseconds(16'667);
      std::this_thread::sleep_until(next);
    }
  }
  Session& session_;
  PinTrace trace_;
  std::thread thread_;
  std::atomic<bool> quit_{false};
  std::atomic<uint64_t> looks_{0};
  Display::Frame screen_;
  DeviceView devices_;
  uint32_t regs_[16] = {};
  std::vector<PinEvent> events_;
  std::vector<std::string> warnings_;
};

struct Rate {
  bool ran = false;     // loaded, and still running at the end
  double mhz = 0;       // simulated cycles per wall second
};

std::unique_ptr<Session> session_for(const std::string& path, Pace pace) {
  std::string error;
  std::unique_ptr<Machine> m = Machine::load(path, "", &error);
  if (!m) {
    std::fprintf(stderr, "bench: %s\n", error.c_str());
    return nullptr;
  }
  return std::make_unique<Session>(std::move(m), pace);
}

// As `labsim run --headless` runs: on this thread, until the wall time is up.
Rate headless_rate(const std::string& path, double wall) {
  Rate r;
  std::unique_ptr<Session> s = session_for(path, Pace::unpaced());
  if (!s) return r;
  const auto start = std::chrono::steady_clock::now();
  const Halt h = s->run_paced(Pace::unpaced(), [&] { return seconds_since(start) >= wall; });
  r.ran = h == Halt::kStopped;
  r.mhz = static_cast<double>(s->machine().cycles()) / seconds_since(start) / 1e6;
  return r;
}

// As the web page and the terminal UI run: the runner's thread, watched.
Rate runner_rate(const std::string& path, double speed, double wall) {
  Rate r;
  std::string refusal;
  std::unique_ptr<Session> s = session_for(path, Pace::of(speed, "the speed", &refusal).value_or(Pace::unpaced()));
  if (!s) return r;
  {
    Watcher watcher(*s);
    const auto start = std::chrono::steady_clock::now();
    s->start(false);
    std::this_thread::sleep_for(std::chrono::duration<double>(wall));
    s->pause();
    r.mhz = static_cast<double>(s->status().cycles) / seconds_since(start) / 1e6;
    r.ran = s->status().halt == Halt::kNone && watcher.looks() > 0;
  }
  return r;
}

bool bench_runner(const BenchOptions& o) {
  constexpr double kWall = 0.5;
  constexpr int kRuns = 3;
  std::printf("\nlab programs unpaced, %.1f s of wall time each, best of %d: headless, and in the runner\n"
              "(the thread of the terminal UI and the web page) watched as a web page watches it: the\n"
              "page's pin trace and a look at the board 60 times a second. MHz: simulated cycles per\n"
              "wall second (168 = real time)\n",
              kWall, kRuns);
  std::printf("%-11s %14s %14s %9s\n", "program", "headless MHz", "watched MHz", "watched");
  bool ok = true;
  for (const char* name : kLabPrograms) {
    const std::string path = o.lab_dir + "/" + name + ".elf";
    Rate headless, watched;
    bool ended = false;
    for (int i = 0; i < kRuns && !ended; ++i) {
      const Rate a = headless_rate(path, kWall), b = runner_rate(path, 0, kWall);
      // Ending early is no failure: the row says "ends first" and ok stays as it was, since a rate
      // over an unfinished interval would mean nothing.
      ended = !a.ran || !b.ran;
      headless.mhz = std::max(headless.mhz, a.mhz);
      watched.mhz = std::max(watched.mhz, b.mhz);
    }
    if (ended) {
      // linedemo and chasegame (without keys) return at once.
      std::printf("%-11s %14s\n", name, "ends first");
      continue;
    }
    std::printf("%-11s %14.0f %14.0f %8.1f%%\n", name, headless.mhz, watched.mhz,
                headless.mhz > 0 ? 100 * watched.mhz / headless.mhz : 0);
  }
  // A paced run keeps its pace with the page watching.
  std::printf("\npaced in the runner, watched, %.1f s of wall time each:\n", 2 * kWall);
  std::printf("%-11s %10s %14s %9s\n", "program", "speed", "watched MHz", "of pace");
  struct Paced {
    const char* program;
    double speed;  // 0: the program's default pace
  };
  for (const Paced& c : {Paced{"bounceball", 0}, Paced{"steerball", 0}, Paced{"bounceball", 1},
                         Paced{"pressonce", 1}, Paced{"tickwatch", 1}, Paced{"bytecopy", 0.01}}) {
    const double speed = c.speed > 0 ? c.speed : program_pace(c.program).speed;
    const Rate r = runner_rate(o.lab_dir + "/" + c.program + ".elf", speed, 2 * kWall);
    if (!r.ran) {
      std::printf("%-11s did not run\n", c.program);
      ok = false;
      continue;
    }
    // The target in MHz: a speed of 0.01 at 168 MHz is 1.68 MHz, and a measured 1.68 prints as
    // 100%.
    const double pace = speed * Scheduler::kCpuHz / 1e6;
    std::printf("%-11s %10g %14.4f %8.1f%%\n", c.program, speed, r.mhz, 100 * r.mhz / pace);
  }
  return ok;
}

}  // namespace

int run_bench(const BenchOptions& o) {
  std::string qemu;
  if (o.compare_qemu) {
    qemu = find_qemu();
    if (qemu.empty()) {
      std::fprintf(stderr,
                   "labsim: --compare qemu needs qemu-system-arm, which is not on PATH (Debian's package "
                   "qemu-system-arm has it)\n");
      return 1;
    }
  }
  // The images of --image are checked before anything runs.
  for (const std::string& path : o.extra_images) {
    std::string error;
    std::unique_ptr<Machine> m = Machine::load(path, "none", &error);
    if (!m) {
      std::fprintf(stderr, "labsim: %s\n", error.c_str());
      return 1;
    }
    if (!m->read_symbol("bench_rounds") || !m->read_symbol("bench_crc")) {
      std::fprintf(stderr, "labsim: %s has no bench_rounds or bench_crc (see labsim bench --help)\n", path.c_str());
      return 1;
    }
  }
  double best = 0;
  bool ok = bench_loop(&best);
  ok &= bench_image(o.lab_dir);
  for (const std::string& path : o.extra_images) ok &= bench_extra_image(path, o.rounds);
  if (o.images) ok &= bench_programs(o);
  if (o.images) ok &= bench_runner(o);
  if (o.compare_qemu) ok &= bench_qemu(o, qemu);
  std::printf("MIPS: %.0f\n", best);
  return ok ? 0 : 1;
}

}  // namespace labsim
