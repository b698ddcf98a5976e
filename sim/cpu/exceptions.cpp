// The ARMv6-M exception model: priorities, pending and active state, entry
// (PushStack, ExceptionTaken), return (ExceptionReturn, PopStack), fault
// escalation to HardFault and lockup. Step names follow the manual's
// pseudocode.
#include <algorithm>
#include <cstdio>

#include "sim/cpu/core.h"
#include "sim/cpu/cycles.h"
#include "sim/cpu/hex.h"

namespace labsim {

std::string exception_name(unsigned n) {
  switch (n) {
    case 1: return "Reset";
    case 2: return "NMI";
    case 3: return "HardFault";
    case 11: return "SVCall";
    case 14: return "PendSV";
    case 15: return "SysTick";
    default: break;
  }
  if (n >= 16) return "IRQ " + std::to_string(n - 16);
  return "reserved " + std::to_string(n);
}

void Core::data_fault(uint32_t addr, Width w, bool write, Fault f) {
  char buf[96];
  const char* dir = write ? "write" : "read";
  switch (f) {
    case Fault::kUnaligned:
      std::snprintf(buf, sizeof buf, "unaligned %u-bit %s at 0x%08X", bits_of(w), dir, addr);
      break;
    case Fault::kUnmapped:
      std::snprintf(buf, sizeof buf, "bus fault: %s %s unmapped 0x%08X", dir, write ? "to" : "from",
                    addr);
      break;
    default:
      std::snprintf(buf, sizeof buf, "bus fault: %u-bit %s at 0x%08X refused by the device",
                    bits_of(w), dir, addr);
      break;
  }
  raise_fault(buf);
}

void Core::raise_fault(std::string text) { raise_fault_at(std::move(text), r[15] - 2); }

// Every fault escalates to HardFault; the return address is the faulting
// instruction. A fault at HardFault's priority or above locks the core up.
void Core::raise_fault_at(std::string text, uint32_t pc) {
  last_fault = std::move(text);
  last_fault_pc = pc;
  r[15] = pc;
  if (execution_priority() <= exception_priority(kHardFault)) {
    locked_up = true;
  } else {
    set_bit(exc.pending, kHardFault, true);
  }
  update_attention();
}

int Core::exception_priority(unsigned n) const {
  if (n == 1) return -3;
  if (n == 2) return -2;
  if (n == kHardFault) return -1;
  return exc.priority[n];
}

// The priority of the running code: the highest (lowest value) of the
// active exceptions, raised to 0 by PRIMASK.
int Core::execution_priority(bool with_primask) const {
  int best = kThreadPriority;
  for (unsigned w = 0; w < 2; ++w) {
    uint64_t bits = exc.active[w];
    while (bits != 0) {
      unsigned n = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
      bits &= bits - 1;
      int p = exception_priority(n);
      if (p < best) best = p;
    }
  }
  if (with_primask && (primask & 1u) != 0 && best > 0) best = 0;
  return best;
}

// The pending, enabled exception of highest priority (lowest number first
// among equals), or 0 when none.
unsigned Core::best_pending(int* prio) const {
  unsigned best = 0;
  int best_prio = kThreadPriority + 1;
  for (unsigned w = 0; w < 2; ++w) {
    uint64_t bits = exc.pending[w] & (w == 0 ? (exc.enabled[0] | 0xFFFFu) : exc.enabled[1]);
    while (bits != 0) {
      unsigned n = w * 64 + static_cast<unsigned>(__builtin_ctzll(bits));
      bits &= bits - 1;
      int p = exception_priority(n);
      if (p < best_prio) {
        best_prio = p;
        best = n;
      }
    }
  }
  if (prio != nullptr) *prio = best_prio;
  return best;
}

void Core::update_attention() {
  int prio = 0;
  unsigned n = best_pending(&prio);
  take_ready = n != 0 && prio < execution_priority();
  bool attend = take_ready || svc_waiting || idle != Idle::kNone || locked_up || !thumb ||
                pending_stop != CpuStop::kNone || stop_requested.load(std::memory_order_relaxed) ||
                yield_requested.load(std::memory_order_relaxed);
  attention.store(attend ? 0 : std::min(limit, sched.next_event()), std::memory_order_relaxed);
}

void Core::set_pending(unsigned n, bool v) {
  if (n >= kNumExceptions) return;
  set_bit(exc.pending, n, v);
  if (!v) hold_level_pending(n);
  update_attention();
}

// The SVC's service runs after the instruction: the environment's service
// in place, else the SVCall exception with the next instruction as return
// address. A fault raised here belongs to the SVC itself.
void Core::service_svc() {
  if (svc != nullptr && svc->service(svc_number, owner)) return;
  if (exception_priority(kSvCall) < execution_priority()) {
    set_bit(exc.pending, kSvCall, true);
    update_attention();
    return;
  }
  char buf[96];
  std::snprintf(buf, sizeof buf, "supervisor call #%u at a priority that SVCall cannot preempt",
                svc_number);
  raise_fault_at(buf, insn_pc);
}

// WFI and WFE wake for any pending exception that could preempt if PRIMASK
// were clear.
bool Core::could_wake() const {
  int prio = 0;
  unsigned n = best_pending(&prio);
  return n != 0 && prio < execution_priority(false);
}

// A branch-to-self is parked when nothing is pending and no source could
// ever make anything pending: no enabled interrupt, no armed system
// exception, or interrupts masked for good by PRIMASK.
bool Core::parked() const {
  if (exc.pending[0] != 0 || exc.pending[1] != 0) return false;
  if ((primask & 1u) != 0) return true;
  if ((exc.enabled[0] >> 16) != 0 || exc.enabled[1] != 0) return false;
  for (bool a : exc.armed) {
    if (a) return false;
  }
  return true;
}

// ExceptionEntry: PushStack then ExceptionTaken. A fault while stacking
// escalates to HardFault, or locks up when HardFault itself cannot stack.
bool Core::enter_exception(unsigned n) {
  for (;;) {
    // PushStack: 8 words on the current stack, aligned to 8 bytes; bit 9 of
    // the stacked xPSR records the padding word.
    uint32_t sp = r[13];
    uint32_t align = (sp & 4u) != 0 ? 1u : 0u;
    uint32_t frame = (sp - 0x20u) & ~4u;
    uint32_t return_address = r[15];
    uint32_t words[8] = {r[0], r[1], r[2], r[3], r[12], r[14], return_address,
                         (xpsr() & ~(1u << 9)) | (align << 9)};
    insn_pc = return_address;
    bool ok = true;
    for (unsigned i = 0; i < 8 && ok; ++i) {
      BusResult res = bus.write(frame + 4 * i, Width::k32, words[i]);
      if (res.fault != Fault::kNone) {
        last_fault = "bus fault on exception entry: stacking " + exception_name(n) + " to " +
                     hex32(frame + 4 * i);
        last_fault_pc = return_address;
        ok = false;
      }
    }
    if (!ok) {
      if (n == kHardFault || execution_priority() <= exception_priority(kHardFault)) {
        locked_up = true;
        update_attention();
        return false;
      }
      n = kHardFault;
      continue;
    }
    r[13] = frame;
    uint32_t exc_return = handler_mode() ? 0xFFFFFFF1u : (using_psp() ? 0xFFFFFFFDu : 0xFFFFFFF9u);

    // ExceptionTaken: vector fetch, handler mode on the main stack, active.
    BusResult vector = bus.read(Bus::kVectorTable + 4 * n, Width::k32);
    select_stack(false);
    control &= ~2u;
    ipsr = n;
    r[14] = exc_return;
    set_bit(exc.pending, n, false);
    set_bit(exc.active, n, true);
    event_register = true;
    idle = Idle::kNone;
    thumb = (vector.value & 1u) != 0;
    r[15] = vector.value & ~1u;
    *now += cycles::kExceptionEntry;
    update_attention();
    if (observer != nullptr) observer->exception_entered(n, frame, return_address);
    return true;
  }
}

// ExceptionReturn for an EXC_RETURN value loaded into the pc in handler mode.
uint32_t Core::exception_return(uint32_t exc_return) {
  unsigned returning = ipsr;
  unsigned active_count = static_cast<unsigned>(__builtin_popcountll(exc.active[0]) +
                                                __builtin_popcountll(exc.active[1]));
  bool nested = active_count > 1;
  unsigned kind = exc_return & 0xFu;
  const char* problem = nullptr;
  if ((exc_return & 0x0FFFFFF0u) != 0x0FFFFFF0u || (kind != 1 && kind != 9 && kind != 0xD)) {
    problem = "invalid exception return ";
  } else if (!is_active(returning)) {
    problem = "exception return from an inactive exception: ";
  } else if (kind == 1 && !nested) {
    problem = "exception return to handler mode with no other exception active: ";
  } else if (kind != 1 && nested) {
    problem = "exception return to thread mode with another exception active: ";
  }
  if (problem != nullptr) {
    raise_fault_at(problem + hex32(exc_return), insn_pc);
    return cycles::kFaultingInstruction | kPcWritten;
  }

  // Deactivate; a level-sensitive interrupt whose line is still high pends again.
  set_bit(exc.active, returning, false);
  hold_level_pending(returning);
  if (observer != nullptr) observer->exception_returned(returning, insn_pc, is_pending(returning));

  bool to_thread = kind != 1;
  bool psp_after = kind == 0xD;
  uint32_t frame = psp_after ? psp() : msp();
  uint32_t words[8];
  for (unsigned i = 0; i < 8; ++i) {
    BusResult res = bus.read(frame + 4 * i, Width::k32);
    if (res.fault != Fault::kNone) {
      last_fault = "bus fault on exception return: unstacking from " + hex32(frame + 4 * i);
      last_fault_pc = insn_pc;
      locked_up = true;
      update_attention();
      return kPcWritten;
    }
    words[i] = res.value;
  }
  // PopStack: registers, then the stack pointer with the alignment padding.
  uint32_t psr = words[7];
  uint32_t new_sp = (frame + 0x20u) | (((psr >> 9) & 1u) << 2);
  r[0] = words[0];
  r[1] = words[1];
  r[2] = words[2];
  r[3] = words[3];
  r[12] = words[4];
  r[14] = words[5];
  r[15] = words[6] & ~1u;
  set_apsr(psr);
  thumb = ((psr >> 24) & 1u) != 0;
  // Mode and stack: r13 is MSP in handler mode; a return to thread mode on
  // the process stack swaps it for PSP.
  uint32_t stacked_ipsr = psr & kIpsrMask;
  bool consistent = to_thread ? stacked_ipsr == 0
                              : stacked_ipsr != 0 && stacked_ipsr < kNumExceptions;
  if (to_thread) {
    control = (control & ~2u) | (psp_after ? 2u : 0u);
    if (psp_after) std::swap(r[13], other_sp);
  }
  r[13] = new_sp;
  ipsr = to_thread || !consistent ? 0 : stacked_ipsr;
  event_register = true;
  update_attention();
  if (!consistent) {
    raise_fault_at("exception return with an inconsistent stacked IPSR " + hex32(psr), r[15]);
  }
  return cycles::kExceptionReturn | kPcWritten;
}

// BXWritePC: EXC_RETURN in handler mode returns; bit 0 selects Thumb state
// (clear: the next instruction faults, as ARMv6-M has no ARM state).
uint32_t Core::bx_write_pc(uint32_t target, uint32_t branch_cycles) {
  if (handler_mode() && (target >> 28) == 0xFu) {
    insn_pc = r[15] - 2;
    return exception_return(target);
  }
  thumb = (target & 1u) != 0;
  r[15] = target & ~1u;
  if (!thumb) update_attention();
  return branch_cycles | kPcWritten;
}

}  // namespace labsim
