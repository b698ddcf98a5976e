// labsim bench: plain wall-clock timing around whole runs.
#include "sim/session/bench.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "sim/cpu/bench.h"
#include "sim/env/machine.h"
#include "sim/session/access_log.h"

namespace labsim {
namespace {

constexpr int kRepetitions = 3;

// The CRC-32 that every round of the benchmark image computes.
constexpr uint32_t kComputeImageCrc = 0x499BB47Du;
constexpr uint32_t kComputeImageRounds = 4000;  // about 1.6 * 10^8 instructions

const char* const kLabPrograms[] = {"linedemo", "bounceball", "steerball", "chasegame",
                                    "bytecopy", "pressonce", "latchcount", "tickwatch"};

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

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
    std::printf("  %.3f s  %.0f MIPS\n", t.seconds, m);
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
      std::fprintf(stderr, "bench: the compute image ended with %s, CRC 0x%08x after %u rounds (expected 0x%08x)\n",
                   halt_name(h), crc, done, kComputeImageCrc);
      ok = false;
    }
    const double mi = mips(m->cpu().instructions(), s);
    if (mi > best) best = mi;
    std::printf("  %.3f s  %.0f MIPS  %llu instructions  CRC 0x%08x\n", s, mi,
                static_cast<unsigned long long>(m->cpu().instructions()), crc);
  }
  std::printf("compute image: %.0f MIPS (best), CRC %s\n", best, ok ? "as expected" : "WRONG");
  return ok;
}

// The access log to a file, counting its lines.
class CountingLog : public AccessSink {
 public:
  explicit CountingLog(AccessLogFile& file) : file_(file) {}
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
    m->set_access_sink(&counter);
  }
  const auto start = std::chrono::steady_clock::now();
  const Halt h = m->run_to_end();
  if (!log.empty()) {
    m->set_access_sink(nullptr);
    file.close();
  }
  r.seconds = seconds_since(start);
  r.cycles = m->cycles();
  r.instructions = m->cpu().instructions();
  r.accesses = counter.lines;
  r.ok = h != Halt::kFault && h != Halt::kUnhandledException && h != Halt::kStopped;
  if (!log.empty()) {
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
      if (!a.ok || !b.ok) {
        ok = false;
        break;
      }
      if (i == 0 || a.seconds < plain.seconds) plain = a;
      if (i == 0 || b.seconds < logged.seconds) logged = b;
    }
    if (!plain.ok || !logged.ok) {
      std::printf("%-11s did not run\n", name);
      continue;
    }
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

}  // namespace

int run_bench(const BenchOptions& o) {
  double best = 0;
  bool ok = bench_loop(&best);
  ok &= bench_image(o.lab_dir);
  if (o.images) ok &= bench_programs(o);
  std::printf("MIPS: %.0f\n", best);
  return ok ? 0 : 1;
}

}  // namespace labsim
