// NVIC and SCB registers. Reads have no side effects, so peek is read.
#include "sim/cpu/scs.h"

#include <string>

#include "sim/bus/register_map.h"

namespace labsim {

namespace {

// Turns accesses to the system control space into queries and updates of the core's exception
// state. An access comes in through one of the two mapped parts, which adds its base; read or
// write then aligns the address to a word and hands it to read_word or write_word, which pick the
// register by address. Enable, pending, active and priority state lives in the Cpu, and this
// object keeps just prigroup_ and scr_. IRQ n is exception 16 + n, but the enable calls take the
// bare IRQ number.
constexpr unsigned kIrqs = kNumExceptions - 16;  // 82
// Rounded up so that a partly filled last word still counts: 82 IRQs give 3 bit words and 21
// priority words, the last holding just IRQs 80 and 81.
constexpr unsigned kBitWords = (kIrqs + 31) / 32;  // ISER0..2 and friends
constexpr unsigned kPriorityWords = (kIrqs + 3) / 4;  // IPR0..20

constexpr uint32_t kIctr = 0xE000E004u, kActlr = 0xE000E008u;
constexpr uint32_t kIser = 0xE000E100u, kIcer = 0xE000E180u, kIspr = 0xE000E200u,
                   kIcpr = 0xE000E280u, kIabr = 0xE000E300u, kIpr = 0xE000E400u,
                   kStir = 0xE000EF00u;
constexpr uint32_t kCpuid = 0xE000ED00u, kIcsr = 0xE000ED04u, kVtor = 0xE000ED08u,
                   kAircr = 0xE000ED0Cu, kScr = 0xE000ED10u, kCcr = 0xE000ED14u,
                   kShpr1 = 0xE000ED18u, kShpr2 = 0xE000ED1Cu, kShpr3 = 0xE000ED20u,
                   kShcsr = 0xE000ED24u;

// The end is exclusive: 3 words from 0xE000E100 reach up to 0xE000E10B.
bool in_words(uint32_t addr, uint32_t base, unsigned words) {
  return addr >= base && addr < base + 4 * words;
}

}  // namespace

// Both parts keep a reference to this object, so a copy's parts would still forward to the
// original; the header therefore deletes copying.
SystemControlSpace::SystemControlSpace(Cpu& cpu, Bus& bus)
    : cpu_(cpu), bus_(bus), low_(*this, kLowBase), high_(*this, kHighBase) {}

void SystemControlSpace::map(Bus& bus) {
  bus.map(kLowBase, kLowSize, low_, "system control space");
  bus.map(kHighBase, kHighSize, high_, "system control space");
}

// Enable, pending and priority state belongs to the Cpu and is not touched here.
void SystemControlSpace::reset() {
  prigroup_ = 0;
  scr_ = 0;
}

// The priority registers take byte and halfword accesses; the others are
// word registers.
bool SystemControlSpace::byte_accessible(uint32_t addr) {
  return in_words(addr, kIpr, kPriorityWords) || in_words(addr, kShpr1, 3);
}

const char* SystemControlSpace::register_name(uint32_t addr, Width w) const {
  return register_phrase(addr, w);
}

// Leaves *value alone when it returns false, so the caller presets it, as read does with zero.
bool SystemControlSpace::read_word(uint32_t addr, uint32_t* value) const {
  uint32_t v = 0;
  if (addr == kIctr) {
    v = kBitWords - 1;  // INTLINESNUM: lines in groups of 32, minus one
  } else if (addr == kActlr || addr == kShpr1 || addr == kStir) {
    v = 0;
  } else if (in_words(addr, kIser, kBitWords) || in_words(addr, kIcer, kBitWords)) {
    // The set and clear banks lie 0x80 bytes, or 32 words, apart, so the modulo gives both the
    // same index: 0xE000E184 is word 33, hence k = 1 and IRQs 32 to 63. Both banks read back the
    // same state.
    unsigned k = ((addr - kIser) / 4) % 32;
    // The second bound matters in the last word: with k = 2 the loop stops at b = 18, since 64 +
    // 18 = 82, and the upper bits read as zero.
    for (unsigned b = 0; b < 32 && 32 * k + b < kIrqs; ++b) {
      if (cpu_.irq_enabled(32 * k + b)) v |= 1u << b;
    }
  } else if (in_words(addr, kIspr, kBitWords) || in_words(addr, kIcpr, kBitWords)) {
    unsigned k = ((addr - kIspr) / 4) % 32;
    for (unsigned b = 0; b < 32 && 32 * k + b < kIrqs; ++b) {
      if (cpu_.exception_pending(16 + 32 * k + b)) v |= 1u << b;
    }
  } else if (in_words(addr, kIabr, kBitWords)) {
    unsigned k = (addr - kIabr) / 4;
    for (unsigned b = 0; b < 32 && 32 * k + b < kIrqs; ++b) {
      if (cpu_.exception_active(16 + 32 * k + b)) v |= 1u << b;
    }
  } else if (in_words(addr, kIpr, kPriorityWords)) {
    // Each IRQ has one byte, so the byte offset is the IRQ number. 0xE000E450 gives 80; the loop
    // ends after IRQ 81 and the upper two bytes stay zero.
    unsigned first = (addr - kIpr);
    for (unsigned b = 0; b < 4 && first + b < kIrqs; ++b) {
      v |= uint32_t{cpu_.exception_priority(16 + first + b)} << (8 * b);
    }
  } else if (addr == kCpuid) {
    v = kCpuId;
  } else if (addr == kIcsr) {
    unsigned active = cpu_.active_exception();
    unsigned pending = cpu_.pending_exception();
    v = active | (pending << 12);
    unsigned active_count = 0;
    for (unsigned n = 1; n < kNumExceptions; ++n) active_count += cpu_.exception_active(n) ? 1 : 0;
    // Set only when exactly one exception is active, so nesting clears it.
    if (active != 0 && active_count == 1) v |= 1u << 11;  // RETTOBASE
    bool irq_pending = false;
    for (unsigned n = 16; n < kNumExceptions; ++n) irq_pending = irq_pending || cpu_.exception_pending(n);
    if (irq_pending) v |= 1u << 22;                     // ISRPENDING
    if (cpu_.exception_pending(15)) v |= 1u << 26;      // PENDSTSET
    if (cpu_.exception_pending(14)) v |= 1u << 28;      // PENDSVSET
    if (cpu_.exception_pending(2)) v |= 1u << 31;       // NMIPENDSET
  } else if (addr == kVtor) {
    v = cpu_.vector_table();
  } else if (addr == kAircr) {
    v = 0xFA050000u | (prigroup_ << 8);  // VECTKEYSTAT, little-endian
  } else if (addr == kScr) {
    v = scr_;
  } else if (addr == kCcr) {
    v = 0x208u;  // STKALIGN and UNALIGN_TRP: fixed as on ARMv6-M
  } else if (addr == kShpr2) {
    v = uint32_t{cpu_.exception_priority(11)} << 24;
  } else if (addr == kShpr3) {
    v = (uint32_t{cpu_.exception_priority(15)} << 24) | (uint32_t{cpu_.exception_priority(14)} << 16);
  } else if (addr == kShcsr) {
    if (cpu_.exception_pending(11)) v |= 1u << 15;  // SVCALLPENDED
    if (cpu_.exception_active(11)) v |= 1u << 7;
    if (cpu_.exception_active(14)) v |= 1u << 10;
    if (cpu_.exception_active(15)) v |= 1u << 11;
  } else {
    return false;
  }
  *value = v;
  return true;
}

// A write of `value` to the bytes of `byte_mask` (all four for a word
// write). Returns false when the address lists no register.
bool SystemControlSpace::write_word(uint32_t addr, uint32_t value, uint32_t byte_mask) {
  if (addr == kIctr || addr == kActlr || addr == kShpr1 || addr == kCpuid || addr == kCcr ||
      in_words(addr, kIabr, kBitWords)) {
    return true;  // read-only or not implemented: writes are ignored
  }
  if (in_words(addr, kIser, kBitWords) || in_words(addr, kIcer, kBitWords)) {
    // Only one bits act: they enable through ISER and disable through ICER, while zero bits leave
    // their IRQ unchanged.
    bool set = addr < kIcer;
    unsigned k = ((addr - kIser) / 4) % 32;
    for (unsigned b = 0; b < 32 && 32 * k + b < kIrqs; ++b) {
      if ((value >> b) & 1u) cpu_.set_irq_enabled(32 * k + b, set);
    }
  } else if (in_words(addr, kIspr, kBitWords) || in_words(addr, kIcpr, kBitWords)) {
    bool set = addr < kIcpr;
    unsigned k = ((addr - kIspr) / 4) % 32;
    for (unsigned b = 0; b < 32 && 32 * k + b < kIrqs; ++b) {
      if ((value >> b) & 1u) cpu_.set_exception_pending(16 + 32 * k + b, set);
    }
  } else if (in_words(addr, kIpr, kPriorityWords)) {
    unsigned first = addr - kIpr;
    for (unsigned b = 0; b < 4 && first + b < kIrqs; ++b) {
      // Without this test a byte write would also set the neighbouring IRQs' priorities to zero.
      if ((byte_mask >> (8 * b)) & 0xFFu) {
        cpu_.set_exception_priority(16 + first + b, static_cast<uint8_t>(value >> (8 * b)));
      }
    }
  } else if (addr == kStir) {
    // The low nine bits are an IRQ number, not a mask. Numbers from 82 up are dropped, yet the
    // write still counts as listed.
    if ((value & 0x1FFu) < kIrqs) cpu_.set_exception_pending(16 + (value & 0x1FFu), true);
  } else if (addr == kIcsr) {
    // Zero bits do nothing here. The clear bits are handled after the set bits, so a write with
    // both 28 and 27 set leaves PendSV not pending.
    if ((value >> 31) & 1u) cpu_.set_exception_pending(2, true);
    if ((value >> 28) & 1u) cpu_.set_exception_pending(14, true);
    if ((value >> 27) & 1u) cpu_.set_exception_pending(14, false);
    if ((value >> 26) & 1u) cpu_.set_exception_pending(15, true);
    if ((value >> 25) & 1u) cpu_.set_exception_pending(15, false);
  } else if (addr == kVtor) {
    // Writing back the current address is accepted silently; any other value only adds a warning.
    if (value != cpu_.vector_table()) {
      bus_.add_warning("the vector table cannot move: write of " + std::to_string(value) +
                       " to the vector table offset register ignored");
    }
  } else if (addr == kAircr) {
    // The key to write differs from the 0xFA05 that reads return, so writing back a value just
    // read has no effect unless its upper half is replaced.
    if ((value >> 16) != 0x05FAu) return true;  // writes without VECTKEY are ignored
    prigroup_ = (value >> 8) & 7u;
    if ((value >> 2) & 1u) bus_.add_warning("system reset requested through AIRCR; not performed");
  } else if (addr == kScr) {
    scr_ = value & 0x16u;  // SLEEPONEXIT, SLEEPDEEP, SEVONPEND: stored only
  } else if (addr == kShpr2) {
    if (byte_mask & 0xFF000000u) cpu_.set_exception_priority(11, static_cast<uint8_t>(value >> 24));
  } else if (addr == kShpr3) {
    if (byte_mask & 0x00FF0000u) cpu_.set_exception_priority(14, static_cast<uint8_t>(value >> 16));
    if (byte_mask & 0xFF000000u) cpu_.set_exception_priority(15, static_cast<uint8_t>(value >> 24));
  } else if (addr == kShcsr) {
    // Unlike ICSR, a zero here clears: bit 15 is copied into the pending state of SVCall, and the
    // active bits are ignored.
    cpu_.set_exception_pending(11, ((value >> 15) & 1u) != 0);
  } else {
    return false;
  }
  return true;
}

// Reads the whole aligned word and shifts the wanted bytes down. A byte read at 0xE000E402 fetches
// the word at 0xE000E400 and shifts by 16, giving the priority of IRQ 2.
BusResult SystemControlSpace::read(uint32_t addr, Width w) {
  uint32_t word_addr = addr & ~3u;
  uint32_t word = 0;
  bool listed = read_word(word_addr, &word);
  unsigned shift = 8 * (addr & 3u);
  uint32_t mask = w == Width::k32 ? 0xFFFFFFFFu : w == Width::k16 ? 0xFFFFu : 0xFFu;
  BusResult r{(word >> shift) & mask};
  // A narrow read of a word-only register still returns its bytes but is marked unlisted, whereas
  // write drops such an access altogether.
  r.unlisted = !listed || (w != Width::k32 && !byte_accessible(word_addr));
  return r;
}

BusResult SystemControlSpace::write(uint32_t addr, Width w, uint32_t value) {
  uint32_t word_addr = addr & ~3u;
  BusResult r{};
  if (w != Width::k32 && !byte_accessible(word_addr)) {
    r.unlisted = true;  // word-only register: a narrower write is ignored
    return r;
  }
  unsigned shift = 8 * (addr & 3u);
  uint32_t lanes = w == Width::k32 ? 0xFFFFFFFFu : w == Width::k16 ? 0xFFFFu : 0xFFu;
  // Value and lane mask move together to the addressed bytes. A halfword 0x4080 written at
  // 0xE000E402 becomes 0x40800000 with mask 0xFFFF0000, so IRQ 2 is given 0x80 and IRQ 3 0x40.
  r.unlisted = !write_word(word_addr, value << shift, lanes << shift);
  return r;
}

// The parts handed to the bus are members of the returned object, so they live only as long as the
// caller keeps it.
std::unique_ptr<SystemControlSpace> map_scs(Bus& bus, Cpu& cpu) {
  auto scs = std::make_unique<SystemControlSpace>(cpu, bus);
  scs->map(bus);
  return scs;
}

}  // namespace labsim
