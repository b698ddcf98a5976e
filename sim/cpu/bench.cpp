// `labsim bench`: times the interpreter on a compute-bound Thumb loop in
// SRAM (adds, a store and a load, eors, subs, a taken branch) with Google
// Benchmark and reports millions of instructions per simulated second of
// host time.
#include "sim/cpu/bench.h"

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/cpu.h"

namespace labsim {

namespace {

constexpr uint32_t kCodeBase = Bus::kSramBase + 0x100;
constexpr uint64_t kIterations = 20'000'000;  // 7 instructions each: 1.4 * 10^8 per run

// The loop, hand-assembled:
//   movs r0, #0; movs r1, #1; ldr r2, =0x20001000 (via adr + ldr)
// loop:
//   adds r0, r0, r1      1840
//   str  r0, [r2, #0]    6010
//   ldr  r3, [r2, #0]    6813
//   eors r3, r1          404B
//   adds r1, #3          3103
//   subs r4, #1          3C01
//   bne  loop            D1F8
void load_program(Bus& bus) {
  const uint16_t code[] = {
      0x2000,          // movs r0, #0
      0x2101,          // movs r1, #1
      0x4A04,          // ldr  r2, [pc, #16]   -> data word below
      0x4C05,          // ldr  r4, [pc, #20]   -> iteration count
      0x1840,          // loop: adds r0, r0, r1
      0x6010,          //       str  r0, [r2, #0]
      0x6813,          //       ldr  r3, [r2, #0]
      0x404B,          //       eors r3, r1
      0x3103,          //       adds r1, #3
      0x3C01,          //       subs r4, #1
      0xD1F8,          //       bne  loop
      0xBE00,          // bkpt #0
  };
  uint8_t* sram = bus.sram();
  std::memcpy(sram + (kCodeBase - Bus::kSramBase), code, sizeof code);
  // Literal pool at kCodeBase + 0x18 (word aligned): data address, count.
  const uint32_t data = Bus::kSramBase + 0x1000;
  const uint32_t count = static_cast<uint32_t>(kIterations);
  std::memcpy(sram + (kCodeBase - Bus::kSramBase) + 0x18, &data, 4);
  std::memcpy(sram + (kCodeBase - Bus::kSramBase) + 0x1C, &count, 4);
}

bool g_ok = true;
double g_best_mips = 0;

void interpreter_loop(benchmark::State& state) {
  Bus bus;
  Scheduler scheduler;
  Cpu cpu(bus, scheduler);
  load_program(bus);
  uint64_t total = 0;
  for (auto _ : state) {
    scheduler.set_now(0);
    cpu.reset(kCodeBase | 1u, Bus::kVectorTable);
    CpuStop stop = cpu.run(Scheduler::kNever);
    if (stop != CpuStop::kBkpt || cpu.reg(4) != 0) g_ok = false;
    total += cpu.instructions();
  }
  state.counters["instructions"] = benchmark::Counter(static_cast<double>(total));
  state.counters["MIPS"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}

class MipsReporter : public benchmark::ConsoleReporter {
 public:
  using ConsoleReporter::ConsoleReporter;
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      auto it = run.counters.find("instructions");
      if (it != run.counters.end() && run.run_type == Run::RT_Iteration &&
          run.real_accumulated_time > 0) {
        double mips = it->second.value / run.real_accumulated_time / 1e6;
        if (mips > g_best_mips) g_best_mips = mips;
      }
    }
  }
};

}  // namespace

int run_bench(int argc, char** argv) {
  benchmark::RegisterBenchmark("interpreter_loop", interpreter_loop)
      ->Unit(benchmark::kMillisecond)
      ->UseRealTime()
      ->MinTime(0.5)
      ->Repetitions(3)
      ->ReportAggregatesOnly(false);
  benchmark::Initialize(&argc, argv);
  // Colour only on a terminal, so that piped output stays plain and
  // "MIPS: N" stands alone on its line for scripts.
  MipsReporter reporter(isatty(STDOUT_FILENO) ? benchmark::ConsoleReporter::OO_Defaults
                                              : benchmark::ConsoleReporter::OO_Tabular);
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  if (!g_ok) {
    std::fprintf(stderr, "bench: the loop did not run to its breakpoint as expected\n");
    return 1;
  }
  // The best of the repetitions: the host is shared, and the figure is
  // what the interpreter reaches on one core when it has it to itself.
  std::printf("MIPS: %.0f\n", g_best_mips);
  return 0;
}

}  // namespace labsim
