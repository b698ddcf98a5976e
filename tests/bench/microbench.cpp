// Micro-benchmarks of labsim's hot parts with Google Benchmark: the bus's
// device lookup, SysTick and GPIO register accesses through the bus, one
// io-log line, the compute loop (and the same loop in Unicorn, where it is
// installed), and the scheduler under a script of 100,000 inputs at the
// same time (linear, not quadratic, in the events).
#include <benchmark/benchmark.h>
#ifdef LABSIM_WITH_UNICORN
#include <unicorn/unicorn.h>
#endif

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/chip/gpio.h"
#include "sim/chip/systick.h"
#include "sim/cpu/bench.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/scs.h"
#include "sim/env/board.h"
#include "sim/env/machine.h"
#include "sim/session/access_log.h"
#include "sim/session/session.h"
#include "sim/session/script.h"

namespace labsim {
namespace {

// A bus with the lab board's chip and system control space mapped, as a
// running machine has it.
struct Chip {
  Bus bus;
  Scheduler scheduler;
  Cpu cpu{bus, scheduler};
  std::unique_ptr<SystemControlSpace> scs = map_scs(bus, cpu);
  Board board{bus, scheduler, cpu, *find_wiring("bytecopy")};
  uint64_t cycle = 0;
  uint32_t pc = 0x20000100;
  Chip() { bus.set_context(scheduler.counter(), &pc); }
};

constexpr uint32_t kPortD = GpioPort::kBase + 3 * GpioPort::kStride;
constexpr uint32_t kPortE = GpioPort::kBase + 4 * GpioPort::kStride;

// Reads spread over every block the lab programs touch, each register at
// the width the register map lists.
void BM_BusLookup(benchmark::State& state) {
  Chip chip;
  const struct {
    uint32_t addr;
    Width w;
  } reads[] = {{kPortD + GpioPort::kIdr + 1, Width::k8}, {kPortE + GpioPort::kIdr, Width::k8},
               {SysTick::kBase, Width::k32},           {0xE000E100u, Width::k32},
               {0x40001010u, Width::k16},              {kPortD + GpioPort::kModer, Width::k32},
               {0x40013C14u, Width::k32},              {0x40013808u, Width::k16}};
  unsigned i = 0;
  for (auto _ : state) {
    const auto& rd = reads[i++ & 7];
    BusResult r = chip.bus.read(rd.addr, rd.w);
    benchmark::DoNotOptimize(r);
  }
  if (!chip.bus.warnings().empty()) state.SkipWithError(chip.bus.warnings()[0].c_str());
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_BusLookup);

// The busy-wait delay's accesses: reload, clear, enable, poll the flag.
void BM_SysTickPoll(benchmark::State& state) {
  Chip chip;
  chip.bus.write(SysTick::kBase + SysTick::kRvr, Width::k32, 41);
  chip.bus.write(SysTick::kBase + SysTick::kCvr, Width::k32, 0);
  chip.bus.write(SysTick::kBase + SysTick::kCsr, Width::k32, 5);
  for (auto _ : state) {
    chip.scheduler.advance(6);
    BusResult r = chip.bus.read(SysTick::kBase + SysTick::kCsr, Width::k32);
    benchmark::DoNotOptimize(r);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_SysTickPoll);

void BM_SysTickRestart(benchmark::State& state) {
  Chip chip;
  for (auto _ : state) {
    chip.scheduler.advance(60);
    chip.bus.write(SysTick::kBase + SysTick::kCsr, Width::k32, 0);
    chip.bus.write(SysTick::kBase + SysTick::kRvr, Width::k32, 41);
    chip.bus.write(SysTick::kBase + SysTick::kCvr, Width::k32, 0);
    chip.bus.write(SysTick::kBase + SysTick::kCsr, Width::k32, 5);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 4);
}
BENCHMARK(BM_SysTickRestart);

// bytecopy's loop: read the switches' byte, write the LEDs' byte.
void BM_GpioCopy(benchmark::State& state) {
  Chip chip;
  chip.bus.write(kPortD + GpioPort::kModer, Width::k32, 0x00005555u);
  uint8_t v = 0;
  for (auto _ : state) {
    chip.board.set_switches(v++);
    BusResult r = chip.bus.read(kPortD + GpioPort::kIdr + 1, Width::k8);
    chip.bus.write(kPortD + GpioPort::kOdr, Width::k8, r.value);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * 2);
}
BENCHMARK(BM_GpioCopy);

// One io-log line to /dev/null: range(0) distinct values written in turn
// (a loop repeats a few; 256 is a value that changes on every line).
void BM_IoLogLine(benchmark::State& state) {
  AccessLogFile log;
  if (!log.open("/dev/null").empty()) {
    state.SkipWithError("cannot open /dev/null");
    return;
  }
  const uint32_t values = static_cast<uint32_t>(state.range(0));
  Access a{123456789, 0x20000120, true, Width::k8, 0x40020C14, 0x5A, "port D low output byte"};
  uint32_t n = 0;
  for (auto _ : state) {
    a.cycle += 7;
    a.value = n++ % values;
    log.on_access(a);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()));
}
BENCHMARK(BM_IoLogLine)->Arg(2)->Arg(256);

void BM_ComputeLoop(benchmark::State& state) {
  uint64_t total = 0;
  for (auto _ : state) {
    LoopTiming t = time_compute_loop();
    if (!t.ok) state.SkipWithError("the loop did not run as expected");
    total += t.instructions;
  }
  state.counters["MIPS"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComputeLoop)->Unit(benchmark::kMillisecond)->UseRealTime();

// The benchmark image computebench.elf, range(0) rounds (each about 52,600
// instructions), every instruction interpreted; checked against its CRC.
void BM_ComputeImage(benchmark::State& state) {
  const uint32_t rounds = static_cast<uint32_t>(state.range(0));
  uint64_t total = 0;
  for (auto _ : state) {
    state.PauseTiming();
    std::string error;
    auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/computebench.elf", "none", &error);
    if (!m) {
      state.SkipWithError(error.c_str());
      return;
    }
    m->write_symbol("bench_rounds", rounds);
    m->set_fast_forward(false);
    state.ResumeTiming();
    const Halt h = m->run_to_end();
    if (h != Halt::kReturned || m->read_symbol("bench_crc").value_or(0) != 0x499BB47Du ||
        m->read_symbol("bench_done").value_or(0) != rounds) {
      state.SkipWithError("the compute image did not end with its CRC");
      return;
    }
    total += m->cpu().instructions();
  }
  state.counters["MIPS"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
  state.counters["instructions"] = benchmark::Counter(static_cast<double>(total), benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_ComputeImage)->Arg(1000)->Unit(benchmark::kMillisecond)->UseRealTime();

#ifdef LABSIM_WITH_UNICORN
// The same loop in Unicorn (QEMU's TCG), side by side with BM_ComputeLoop.
void BM_ComputeLoopUnicorn(benchmark::State& state) {
  constexpr uint32_t kIterationsHere = 2'000'000;
  std::vector<uint8_t> sram(Bus::kSramSize, 0);
  load_compute_loop(sram.data(), kIterationsHere);
  uc_engine* uc = nullptr;
  if (uc_open(UC_ARCH_ARM, static_cast<uc_mode>(UC_MODE_THUMB | UC_MODE_MCLASS), &uc) != UC_ERR_OK) {
    state.SkipWithError("uc_open failed");
    return;
  }
  uc_ctl_set_cpu_model(uc, UC_CPU_ARM_CORTEX_M0);
  uc_mem_map(uc, Bus::kSramBase, Bus::kSramSize, UC_PROT_ALL);
  uint64_t total = 0;
  for (auto _ : state) {
    uc_mem_write(uc, Bus::kSramBase, sram.data(), sram.size());
    uint32_t sp = Bus::kVectorTable;
    uc_reg_write(uc, UC_ARM_REG_SP, &sp);
    if (uc_emu_start(uc, kComputeLoopBase | 1u, kComputeLoopEnd, 0, 0) != UC_ERR_OK) {
      state.SkipWithError("the loop did not run in Unicorn");
      break;
    }
    uint32_t r4 = 1;
    uc_reg_read(uc, UC_ARM_REG_R4, &r4);
    if (r4 != 0) state.SkipWithError("the loop ended early in Unicorn");
    total += 4 + 7 * uint64_t{kIterationsHere};
  }
  uc_close(uc);
  state.counters["MIPS"] = benchmark::Counter(static_cast<double>(total) / 1e6, benchmark::Counter::kIsRate);
}
BENCHMARK(BM_ComputeLoopUnicorn)->Unit(benchmark::kMillisecond)->UseRealTime();
#endif

// A script of N lines "at 0 press 6" (parsed, checked, armed) and a run of
// 1,000 cycles of pressonce: the scheduler runs N events at cycle 0.
void BM_ScriptEvents(benchmark::State& state) {
  const int64_t lines = state.range(0);
  std::string text;
  for (int64_t i = 0; i < lines; ++i) text += "at 0 press 6\n";
  for (auto _ : state) {
    std::string error;
    auto events = parse_script(text, "inputs", &error);
    auto m = Machine::load(std::string(LAB_IMAGE_DIR) + "/pressonce.elf", "", &error);
    if (!events || !m || !check_script(*events, m->wiring(), "inputs").empty()) {
      state.SkipWithError(error.c_str());
      return;
    }
    m->set_cycle_limit(1000);
    Session session(std::move(m), Pace::unpaced());
    session.arm_script(*events);
    Halt h = session.machine().run_to_end();
    benchmark::DoNotOptimize(h);
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations()) * lines);
  state.SetComplexityN(lines);
}
BENCHMARK(BM_ScriptEvents)->RangeMultiplier(10)->Range(1000, 100'000)->Unit(benchmark::kMillisecond)->Complexity();

}  // namespace
}  // namespace labsim

BENCHMARK_MAIN();
