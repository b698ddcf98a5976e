// The host instructions of one guest access to a device register, counted
// with callgrind (a count, not a time, so it means the same on a loaded
// machine). A Thumb loop in SRAM makes eight accesses per pass to the
// register given, through the core's run loop as a lab program does; the
// same loop on an SRAM word gives the cost of the loop itself:
//
//   LABSIM_NO_JIT=1 valgrind --tool=callgrind --callgrind-out-file=/dev/null
//     --collect-atstart=no --toggle-collect=labsim_run_accesses
//     build/bin/labsim_device_access_cost systick-csr-read
//
// (one command line; LABSIM_NO_JIT for the interpreter's figures, without
// it the JIT's). The Ir of the run, less that of `sram-read` (or `sram-write`), divided by
// the accesses the program prints, is what one device access costs beyond
// a load or store to SRAM. Without valgrind it prints the same lines and
// checks the run (a count of accesses, the board's counter).
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/bus/bus.h"
#include "sim/bus/scheduler.h"
#include "sim/chip/systick.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/scs.h"
#include "sim/env/board.h"

namespace {

using namespace labsim;

constexpr uint32_t kCode = 0x20000100u;
constexpr uint32_t kPasses = 100'000;
constexpr unsigned kAccessesPerPass = 8;
constexpr uint32_t kSramWord = 0x20001000u;

struct Case {
  const char* name;
  uint32_t addr;
  bool write;
  uint32_t value;  // what a write stores
  bool device;
};
constexpr Case kCases[] = {
    {"systick-csr-read", SysTick::kBase + SysTick::kCsr, false, 0, true},
    {"systick-cvr-read", SysTick::kBase + SysTick::kCvr, false, 0, true},
    {"systick-rvr-write", SysTick::kBase + SysTick::kRvr, true, 41, true},
    {"systick-cvr-write", SysTick::kBase + SysTick::kCvr, true, 0, true},
    {"sram-read", kSramWord, false, 0, false},
    {"sram-write", kSramWord, true, 41, false},
};

// Kept out of line under this name for callgrind's --toggle-collect.
extern "C" [[gnu::noinline]] CpuStop labsim_run_accesses(Cpu& cpu) { return cpu.run(Scheduler::kNever); }

}  // namespace

int main(int argc, char** argv) {
  const Case* c = nullptr;
  for (const Case& k : kCases) {
    if (argc == 2 && std::strcmp(argv[1], k.name) == 0) c = &k;
  }
  if (c == nullptr) {
    std::fprintf(stderr, "usage: labsim_device_access_cost CASE (one of:");
    for (const Case& k : kCases) std::fprintf(stderr, " %s", k.name);
    std::fprintf(stderr, ")\n");
    return 2;
  }
  Bus bus;
  Scheduler scheduler;
  Cpu cpu(bus, scheduler);
  std::unique_ptr<SystemControlSpace> scs = map_scs(bus, cpu);
  Board board(bus, scheduler, cpu, *find_wiring("none"));
  // The counter runs (ENABLE, processor clock, no interrupt) with a reload
  // that makes it wrap every few passes, as a delay loop sees it.
  bus.write(SysTick::kBase + SysTick::kRvr, Width::k32, 41);
  bus.write(SysTick::kBase + SysTick::kCvr, Width::k32, 0);
  bus.write(SysTick::kBase + SysTick::kCsr, Width::k32, 5);

  //   ldr r1, =address;  ldr r4, =passes;  ldr r0, =value
  // loop: 8 x ldr r2, [r1] / str r0, [r1];  subs r4, #1;  bne loop;  bkpt
  const uint16_t access = c->write ? 0x6008 : 0x680A;
  uint16_t code[16];
  unsigned n = 0;
  code[n++] = 0x4907;  // ldr r1, [pc, #28] -> kCode + 0x20
  code[n++] = 0x4C08;  // ldr r4, [pc, #32] -> kCode + 0x24
  code[n++] = 0x4808;  // ldr r0, [pc, #32] -> kCode + 0x28
  for (unsigned i = 0; i < kAccessesPerPass; ++i) code[n++] = access;
  code[n++] = 0x3C01;  // subs r4, #1
  code[n++] = 0xD1F5;  // bne loop (kCode + 6)
  code[n++] = 0xBE00;  // bkpt #0
  uint8_t* sram = bus.sram();
  std::memcpy(sram + (kCode - Bus::kSramBase), code, n * 2);
  const uint32_t literals[] = {c->addr, kPasses, c->value};
  std::memcpy(sram + (kCode - Bus::kSramBase) + 0x20, literals, sizeof literals);
  cpu.set_fast_forward(false);  // every pass runs
  cpu.reset(kCode | 1u, Bus::kVectorTable);

  const uint64_t before = bus.device_accesses();
  const CpuStop stop = labsim_run_accesses(cpu);
  const uint64_t accesses = uint64_t{kPasses} * kAccessesPerPass;
  const uint64_t device = bus.device_accesses() - before;
  if (stop != CpuStop::kBkpt || cpu.reg(4) != 0 || device != (c->device ? accesses : 0)) {
    std::fprintf(stderr, "%s: the loop did not run as expected (%llu device accesses)\n", c->name,
                 static_cast<unsigned long long>(device));
    return 1;
  }
  std::printf("%s: %llu accesses, %llu instructions, %llu cycles\n", c->name,
              static_cast<unsigned long long>(accesses), static_cast<unsigned long long>(cpu.instructions()),
              static_cast<unsigned long long>(scheduler.now()));
  return 0;
}
