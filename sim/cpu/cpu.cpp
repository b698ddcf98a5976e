// The public face of the core: Cpu over the core's state (core.h), its
// wiring to the bus and the scheduler, reset, and the state a debugger or
// the session reads and writes. The run loop is in run_loop.cpp, the block
// cache in block_cache.cpp, the fast-forward of wait loops in
// fast_forward.cpp.
#include <algorithm>
#include <iterator>

#include "sim/cpu/block_cache.h"
#include "sim/cpu/core.h"
#include "sim/cpu/fast_forward.h"

namespace labsim {

Core::Core(Cpu& owner_cpu, Bus& b, Scheduler& s)
    : owner(owner_cpu), bus(b), sched(s), now(s.counter()), sram(b.sram()),
      code_writes(Bus::kCodeGranules, 0) {
  bus.set_context(now, &insn_pc);
  bus.set_stack_context(&r[13]);
  bus.set_code_cache(this);
  // An event scheduled by a device access lowers the mark itself, so a
  // device access does not force the slow path.
  sched.set_attention_mark(&attention);
}

Core::~Core() {
  sched.set_attention_mark(nullptr);
  release_block_cache();
  bus.set_code_cache(nullptr);
}

// ---- Cpu: the public interface

struct Cpu::Impl : Core {
  Impl(Cpu& owner_cpu, Bus& b, Scheduler& s) : Core(owner_cpu, b, s) {}
};

Cpu::Cpu(Bus& bus, Scheduler& scheduler)
    : impl_(std::make_unique<Impl>(*this, bus, scheduler)), regs_(impl_->r) {}
Cpu::~Cpu() = default;

Cpu::Saved Cpu::save() const {
  Saved s;
  s.state_ = std::make_shared<const CoreState>(static_cast<const CoreState&>(*impl_));
  return s;
}

void Cpu::restore(const Saved& saved) {
  if (!saved.state_) return;
  Core& c = *impl_;
  static_cast<CoreState&>(c) = *saved.state_;
  c.stop_requested = false;
  c.yield_requested = false;
  c.update_attention();
}

bool Cpu::Saved::operator==(const Saved& other) const {
  if (!state_ || !other.state_) return state_ == other.state_;
  return *state_ == *other.state_;
}

void Cpu::reset(uint32_t entry, uint32_t sp) {
  Core& c = *impl_;
  std::fill(std::begin(c.r), std::end(c.r), 0u);
  c.r[13] = sp & ~3u;
  c.r[14] = 0xFFFFFFFFu;
  c.r[15] = entry & ~1u;
  c.other_sp = 0;
  c.set_apsr(0);
  c.ipsr = 0;
  c.thumb = true;
  c.primask = 0;
  c.control = 0;
  c.event_register = false;
  std::fill(std::begin(c.exc.pending), std::end(c.exc.pending), 0u);
  std::fill(std::begin(c.exc.active), std::end(c.exc.active), 0u);
  std::fill(std::begin(c.exc.enabled), std::end(c.exc.enabled), 0u);
  std::fill(std::begin(c.exc.priority), std::end(c.exc.priority), uint8_t{0});
  std::fill(std::begin(c.exc.line_high), std::end(c.exc.line_high), false);
  std::fill(std::begin(c.exc.armed), std::end(c.exc.armed), false);
  c.instructions = 0;
  c.idle = Idle::kNone;
  c.locked_up = false;
  c.stop_requested = false;
  c.yield_requested = false;
  c.pending_stop = CpuStop::kNone;
  c.trap_exception = 0;
  c.trap_return = 0;
  c.last_fault.clear();
  c.last_fault_pc = 0;
  c.at_break = false;
  c.ff.passes = 0;
  c.ff.probes = 0;
  std::fill(c.ff.wait.begin(), c.ff.wait.end(), uint16_t{0});
  std::fill(c.ff.fails.begin(), c.ff.fails.end(), uint8_t{0});
  if (c.ff.memory) c.ff.memory->clear();
  c.update_attention();
}

void Cpu::set_fast_forward(bool on) { impl_->ff.enabled = on; }
void Cpu::set_jit(bool on) { impl_->jit_on = on && jit::available(); }
bool Cpu::jit() const { return impl_->jit_on; }
uint64_t Cpu::fast_forwarded_passes() const { return impl_->ff.passes; }
uint64_t Cpu::fast_forward_probes() const { return impl_->ff.probes; }

CpuStop Cpu::run(uint64_t cycle_limit) { return impl_->run(cycle_limit); }
CpuStop Cpu::step() { return impl_->step(); }

void Cpu::set_reg(unsigned n, uint32_t v) {
  if (n == 15) {
    impl_->r[15] = v & ~1u;
  } else if (n == 13) {
    impl_->r[13] = v & ~3u;
  } else if (n < 16) {
    impl_->r[n] = v;
  }
}
uint32_t Cpu::xpsr() const { return impl_->xpsr(); }
void Cpu::set_xpsr(uint32_t v) {
  impl_->set_apsr(v);
  impl_->thumb = ((v >> 24) & 1u) != 0;
  impl_->update_attention();
}
uint32_t Cpu::msp() const { return impl_->msp(); }
uint32_t Cpu::psp() const { return impl_->psp(); }
uint32_t Cpu::primask() const { return impl_->primask; }
uint32_t Cpu::control() const { return impl_->control; }
void Cpu::set_msp(uint32_t v) { impl_->set_msp(v); }
void Cpu::set_psp(uint32_t v) { impl_->set_psp(v); }
void Cpu::set_primask(uint32_t v) {
  impl_->primask = v & 1u;
  impl_->update_attention();
}
void Cpu::set_control(uint32_t v) {
  if (!impl_->handler_mode()) impl_->select_stack((v & 2u) != 0);
  impl_->control = v & 2u;
}
Mode Cpu::mode() const { return impl_->handler_mode() ? Mode::kHandler : Mode::kThread; }
uint64_t Cpu::instructions() const { return impl_->instructions; }

void Cpu::set_svc_handler(SvcHandler* handler) { impl_->svc = handler; }
void Cpu::set_exception_observer(ExceptionObserver* observer) { impl_->observer = observer; }

void Cpu::request_stop() {
  impl_->stop_requested.store(true, std::memory_order_relaxed);
  impl_->attention.store(0, std::memory_order_relaxed);
}

void Cpu::request_yield() {
  impl_->yield_requested.store(true, std::memory_order_relaxed);
  impl_->attention.store(0, std::memory_order_relaxed);
}

void Cpu::clear_yield() {
  impl_->yield_requested.store(false, std::memory_order_relaxed);
  impl_->update_attention();
}

unsigned Cpu::trap_exception() const { return impl_->trap_exception; }
uint32_t Cpu::trap_return_address() const { return impl_->trap_return; }
const std::string& Cpu::last_fault() const { return impl_->last_fault; }
uint32_t Cpu::last_fault_pc() const { return impl_->last_fault_pc; }

bool Cpu::exception_pending(unsigned exception) const {
  return exception < kNumExceptions && impl_->is_pending(exception);
}
bool Cpu::exception_active(unsigned exception) const {
  return exception < kNumExceptions && impl_->is_active(exception);
}
void Cpu::set_exception_pending(unsigned exception, bool pending) {
  impl_->set_pending(exception, pending);
}
bool Cpu::irq_enabled(unsigned irq) const {
  return irq < kNumIrqs && impl_->is_enabled(irq + 16);
}
void Cpu::set_irq_enabled(unsigned irq, bool enabled) {
  if (irq >= kNumIrqs) return;
  if (enabled && impl_->observer != nullptr && !impl_->is_enabled(irq + 16)) {
    impl_->observer->irq_enabled(irq, impl_->insn_pc);
  }
  impl_->set_bit(impl_->exc.enabled, irq + 16, enabled);
  impl_->update_attention();
}
uint8_t Cpu::exception_priority(unsigned exception) const {
  return exception < kNumExceptions ? impl_->exc.priority[exception] : 0;
}
void Cpu::set_exception_priority(unsigned exception, uint8_t priority) {
  // Reset, NMI and HardFault have fixed priorities; 4 bits are implemented.
  if (exception < 4 || exception >= kNumExceptions) return;
  impl_->exc.priority[exception] = priority & 0xF0u;
  impl_->update_attention();
}

void Cpu::set_irq_line(unsigned irq, bool high) {
  if (irq >= kNumIrqs) return;
  Core& c = *impl_;
  bool rising = high && !c.exc.line_high[irq];
  c.exc.line_high[irq] = high;
  if (rising) {
    c.set_bit(c.exc.pending, irq + 16, true);
    c.update_attention();
  }
}
unsigned Cpu::pending_exception() const { return impl_->best_pending(nullptr); }
unsigned Cpu::active_exception() const { return impl_->ipsr; }

void Cpu::pend_exception(unsigned exception) { impl_->set_pending(exception, true); }
void Cpu::set_exception_armed(unsigned exception, bool armed) {
  if (exception < 16) impl_->exc.armed[exception] = armed;
}

}  // namespace labsim
