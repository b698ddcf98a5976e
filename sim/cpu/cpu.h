// The ARMv6-M core: registers, the Thumb interpreter, the exception model
// and the cycle count. It knows the bus and the interrupt lines, nothing of
// the devices or of the environment that loaded the program.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/bus/interrupts.h"
#include "sim/bus/scheduler.h"

namespace labsim {

// Why run() or step() came back.
enum class CpuStop : uint8_t {
  kNone,           // the cycle limit was reached (or one step was done)
  kBkpt,           // a BKPT instruction; pc is at the BKPT
  kAddressBreak,   // pc reached an address breakpoint, before executing it
  kWatchpoint,     // a data access hit a bus watch; pc is after the instruction
  kLockup,         // a fault while in HardFault: the core is locked up
  kTrap,           // pc reached an environment trap address (an unset vector slot)
  kParked,         // branch-to-self with no interrupt that could ever wake it
  kStopRequested,  // request_stop() was called (by a service, a front end, a debugger)
};

// Environment trap addresses: the environment fills vector slot n with
// kTrapBase + 2 * n (Thumb bit set). Execution reaching one stops the core
// with kTrap, and trap_exception() gives n.
inline constexpr uint32_t kTrapBase = 0x1FFF0000u;
inline constexpr unsigned kNumExceptions = 16 + 82;  // system exceptions + the chip's 82 interrupts

// Services for SVC immediates (the display service registers 0xF0-0xF3).
class SvcHandler {
 public:
  virtual ~SvcHandler() = default;
  // Returns true when the environment serviced the call in place (execution
  // resumes after the SVC with r0-r1 as arguments); false makes the core
  // take the SVCall exception through the vector table.
  virtual bool service(uint8_t number, class Cpu& cpu) = 0;
};

// What the environment's lint hears of the exception model, each where the
// core does that work anyway (an enable, an entry, a return), never per
// instruction.
class ExceptionObserver {
 public:
  virtual ~ExceptionObserver() = default;
  // Interrupt `irq` went from disabled to enabled by the instruction at `pc`.
  virtual void irq_enabled(unsigned irq, uint32_t pc) = 0;
  // Exception `exception` was taken with its frame stacked at `frame`,
  // interrupting the instruction at `return_address`.
  virtual void exception_entered(unsigned exception, uint32_t frame, uint32_t return_address) = 0;
  // Exception `exception` returned by the instruction at `pc`; `pending`:
  // it is pending again at once (its source was not cleared).
  virtual void exception_returned(unsigned exception, uint32_t pc, bool pending) = 0;
};

enum class Mode : uint8_t { kThread, kHandler };

// Name of an exception number: "Reset", "NMI", "HardFault", "SVCall",
// "PendSV", "SysTick", "IRQ 9", "reserved 7".
std::string exception_name(unsigned exception);

class Cpu : public InterruptSink {
 public:
  Cpu(Bus& bus, Scheduler& scheduler);
  ~Cpu() override;

  // Resets the core and its exception state: thread mode, privileged, MSP =
  // sp, PRIMASK 0, pc = entry & ~1.
  void reset(uint32_t entry, uint32_t sp);

  // A copy of the core's whole state (registers, exception state, counts,
  // the stop it holds), for the session's history; restore() puts one back
  // between runs. Two copies compare equal when the cores were in the same
  // state. The run's caches are not in it: they are rebuilt as needed.
  class Saved {
   public:
    bool operator==(const Saved& other) const;

   private:
    friend class Cpu;
    std::shared_ptr<const struct CoreState> state_;
  };
  Saved save() const;
  void restore(const Saved& saved);

  // Runs until the scheduler's counter reaches cycle_limit or something stops
  // the core. Due scheduler events run between instructions. It stops before
  // an instruction at an address breakpoint of the bus's debug_points()
  // (shared with its watches); a run that starts where the last one stopped
  // at a breakpoint goes on over it.
  CpuStop run(uint64_t cycle_limit);
  // Executes one instruction (or takes one pending exception entry and stops
  // at the handler's first instruction), with its cycles.
  CpuStop step();

  // Registers, as a debugger and a report see them.
  // r0..r15 (r13 = current SP, r15 = pc); inline, for the services that
  // read their arguments on every SVC.
  uint32_t reg(unsigned n) const { return n < 16 ? regs_[n] : 0; }
  void set_reg(unsigned n, uint32_t v);  // r15: branch (bit 0 ignored)
  uint32_t xpsr() const;
  void set_xpsr(uint32_t v);
  uint32_t msp() const;
  uint32_t psp() const;
  uint32_t primask() const;
  uint32_t control() const;
  void set_msp(uint32_t v);
  void set_psp(uint32_t v);
  void set_primask(uint32_t v);
  void set_control(uint32_t v);
  Mode mode() const;
  uint64_t instructions() const;  // instructions retired since reset

  // SVC services of the environment (not owned); nullptr: every SVC takes SVCall.
  void set_svc_handler(SvcHandler* handler);
  // The lint's observer of the exception model (not owned); nullptr: none.
  void set_exception_observer(ExceptionObserver* observer);

  // Exact fast-forward of wait loops in run() (on by default): a loop pass
  // that leaves the machine as it found it is advanced pass by pass in one
  // step to the next event or limit, cycles and instructions counted as if
  // each pass ran, and the access log given every access of every pass. It
  // never applies with a breakpoint or watch set, nor in step(). Off: every
  // pass is interpreted.
  void set_fast_forward(bool on);
  // The JIT (on by default where the build has one, unless the environment
  // sets LABSIM_NO_JIT): run() executes compiled blocks of host code, with
  // the same cycles, accesses, stops and state as the interpreter. Off: the
  // interpreter and its block cache. jit() tells whether runs use it.
  void set_jit(bool on);
  bool jit() const;
  // Loop passes skipped by the fast-forward since reset (counted in
  // instructions() and the cycle counter as if they ran).
  uint64_t fast_forwarded_passes() const;
  // Loop passes the fast-forward ran and watched to prove them (a pass
  // remembered from an earlier arrival in the same state is taken without).
  uint64_t fast_forward_probes() const;

  // Asks run() to return with kStopRequested after the current instruction.
  // Safe to call from an SVC service or a scheduler event.
  void request_stop();
  // Asks a run() on another thread to return early with kNone, as though
  // its cycle limit were reached, after the current instruction (a skipped
  // wait loop included): the thread that waits for the machine gets it at
  // once. step() ignores it. clear_yield() takes back one that was not
  // spent, on the running thread or with the core at rest.
  void request_yield();
  void clear_yield();

  // After kTrap: the exception number whose unset slot was taken, and the pc
  // that was interrupted or faulted (the return address in the frame).
  unsigned trap_exception() const;
  uint32_t trap_return_address() const;
  // The cause of the most recent fault that escalated to HardFault, as one
  // sentence ("unaligned 32-bit read at 0x20000003", "bus fault: write to
  // unmapped 0x50000000", "undefined instruction 0xDE00"), and its pc.
  const std::string& last_fault() const;
  uint32_t last_fault_pc() const;

  // Exception state, used by the system control space (NVIC, SCB).
  bool exception_pending(unsigned exception) const;
  bool exception_active(unsigned exception) const;
  void set_exception_pending(unsigned exception, bool pending);
  bool irq_enabled(unsigned irq) const;
  void set_irq_enabled(unsigned irq, bool enabled);
  uint8_t exception_priority(unsigned exception) const;  // as stored (upper 4 bits implemented)
  void set_exception_priority(unsigned exception, uint8_t priority);
  uint32_t vector_table() const { return Bus::kVectorTable; }
  // The enabled pending exception of highest priority (what would be taken
  // next if the running priority allowed it), or 0 (ICSR.VECTPENDING).
  unsigned pending_exception() const;
  // The exception number in IPSR: 0 in thread mode (ICSR.VECTACTIVE).
  unsigned active_exception() const;

  // InterruptSink: the chip's peripherals drive these.
  void set_irq_line(unsigned irq, bool high) override;
  void pend_exception(unsigned exception) override;
  void set_exception_armed(unsigned exception, bool armed) override;

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  const uint32_t* regs_;  // the core's r0..r15, where they stay for the core's life
};

}  // namespace labsim
