// The block cache: each halfword of SRAM decoded once, a segment at a time,
// into the run loop's label for its handler and its operands, and dropped
// when a store changes it; caches of cores that are gone kept for the next.
#include <memory>
#include <mutex>
#include <vector>

#include "sim/cpu/block_cache.h"
#include "sim/cpu/decoder.h"
#include "sim/cpu/execute_inl.h"

namespace labsim {

bool exec::block_flag_use(uint16_t hw, uint32_t pc, FlagUse* use) {
  using Decode = Operands (*)(uint32_t op, uint32_t pc);
  static constexpr Decode kOperands16[] = {
#define LABSIM_DECODER(name, ...) &inl::operands_##name,
      LABSIM_HANDLERS_16(LABSIM_DECODER)};
#undef LABSIM_DECODER
  const uint8_t id = thumb16_handler_ids()[hw];
  const VariantId variant = inl::variant_of(static_cast<HandlerId>(id), kOperands16[id](hw, pc));
  const SlotInfo& info = kSlotInfo[variant != VariantId::kCount ? kSlots16 + static_cast<unsigned>(variant) : id];
  *use = info.flags;
  return info.pure;
}

namespace {

// Block caches of cores that are gone, for the next ones: a fresh cache
// touches a megabyte before its first instruction, longer than the whole
// run of a short program. Each comes back with every entry undecoded. Never
// destroyed (a core may outlive static destruction).
class SpareCaches {
 public:
  std::unique_ptr<DecodedOp[]> take() {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.empty()) return nullptr;
    std::unique_ptr<DecodedOp[]> c = std::move(spare_.back());
    spare_.pop_back();
    return c;
  }
  void give(std::unique_ptr<DecodedOp[]> c) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (spare_.size() < kMaxSpare) spare_.push_back(std::move(c));
  }

 private:
  static constexpr size_t kMaxSpare = 4;
  std::mutex mutex_;
  std::vector<std::unique_ptr<DecodedOp[]>> spare_;
};

SpareCaches& spare_caches() {
  static SpareCaches* const caches = new SpareCaches;
  return *caches;
}

}  // namespace

void Core::attach_block_cache(const void* decode, const void* end_of_sram) {
  blocks.decode_label = decode;
  blocks.entries = spare_caches().take();
  if (!blocks.entries) {
    blocks.entries = std::make_unique_for_overwrite<DecodedOp[]>(kDecodedEntries);
    for (size_t i = 0; i + 1 < kDecodedEntries; ++i) {
      blocks.entries[i].label = decode;
      blocks.entries[i].ahead = 0;
    }
    blocks.entries[kDecodedEntries - 1].label = end_of_sram;
    blocks.entries[kDecodedEntries - 1].ahead = 0;
  }
  // The fast-forward's hint of a branch at entry e (ff.wait has two bytes
  // per halfword, entries are 16 bytes and 8-aligned): at wait_bias + e / 8.
  static_assert(alignof(DecodedOp) >= 8);
  blocks.wait_bias = reinterpret_cast<uintptr_t>(ff.wait.data()) - (reinterpret_cast<uintptr_t>(blocks.entries.get()) >> 3);
  bus.forget_code();  // nothing was decoded before
}

void Core::release_block_cache() {
  if (blocks.entries) {
    bus.forget_code();  // every entry decoded back to undecoded
    spare_caches().give(std::move(blocks.entries));
  }
}

void Core::code_written(uint32_t begin, uint32_t end) {
  // The JIT drops just the blocks the written bytes reach (and marks the
  // granule again for those it keeps); the block cache forgets the whole
  // granules, which the bus no longer counts as code.
  if (jit) jit->code_written(begin, end);
  constexpr uint32_t kGranuleMask = (1u << Bus::kCodeGranuleBits) - 1;
  begin &= ~kGranuleMask;
  end = (end + kGranuleMask) & ~kGranuleMask;
  for (uint32_t g = begin >> Bus::kCodeGranuleBits; g < end >> Bus::kCodeGranuleBits; ++g) {
    ++code_writes[g];
  }
  if (!blocks.entries) return;
  // From the halfword before: a 32-bit instruction there ends in this range.
  for (uint32_t h = (begin >= 2 ? begin - 2 : 0) / 2; h < end / 2; ++h) {
    blocks.entries[h].label = blocks.decode_label;
    blocks.entries[h].ahead = 0;
  }
}

void Core::decode_at(uint32_t pc, const BlockLabels& labels) {
  using Decode = exec::Operands (*)(uint32_t op, uint32_t pc);
  static constexpr Decode kOperands16[] = {
#define LABSIM_DECODER(name, ...) &exec::inl::operands_##name,
      LABSIM_HANDLERS_16(LABSIM_DECODER)};
  static constexpr Decode kOperands32[] = {LABSIM_HANDLERS_32(LABSIM_DECODER)};
#undef LABSIM_DECODER
  constexpr unsigned kGranule = 1u << Bus::kCodeGranuleBits;
  const uint8_t* const ids = thumb16_handler_ids();
  // Forward: the segment from pc, each entry with its slot.
  unsigned slots[kGranule / 2];
  DecodedOp* first = blocks.entries.get() + (pc - Bus::kSramBase) / 2;
  unsigned count = 0;
  for (uint32_t off = pc - Bus::kSramBase;; off += 2) {
    DecodedOp* e = first + count;
    uint16_t hw;
    std::memcpy(&hw, sram + off, 2);
    bus.mark_code(off);
    const uint8_t id = ids[hw];
    unsigned slot = id;
    exec::Operands o;
    if (id == static_cast<uint8_t>(exec::HandlerId::wide) && off + 2 < Bus::kSramSize) {
      // A 32-bit instruction, decoded as a pair (one at the very end of
      // SRAM keeps the first halfword's handler, which faults).
      uint16_t hw2;
      std::memcpy(&hw2, sram + off + 2, 2);
      bus.mark_code(off + 2);
      const uint32_t word = (uint32_t{hw} << 16) | hw2;
      unsigned id32 = static_cast<unsigned>(exec::HandlerId32::undefined32);
      if ((word & 0xF800D000u) == 0xF000D000u) {
        id32 = static_cast<unsigned>(exec::HandlerId32::bl);
      } else if (const Encoding* m = match32(word)) {
        id32 = static_cast<unsigned>(m - thumb32_encodings().data());  // one encoding per handler
      }
      o = kOperands32[id32](word, Bus::kSramBase + off);
      slot = kSlots16 + kSlotsVariant + id32;
    } else {
      o = kOperands16[id](hw, Bus::kSramBase + off);
      const exec::VariantId variant = exec::inl::variant_of(static_cast<exec::HandlerId>(id), o);
      if (variant != exec::VariantId::kCount) slot = kSlots16 + static_cast<unsigned>(variant);
    }
    e->imm = o.imm;
    e->d = o.d;
    e->n = o.n;
    slots[count++] = slot;
    if (!kSlotInfo[slot].pure || (off + 2) % kGranule == 0) break;
  }
  // Backward: the instruction that ends the segment checked, with every
  // flag read after it (anything may follow); each pure one before it
  // unchecked, flagless where the flags it sets are set again unread.
  DecodedOp* last = first + count - 1;
  last->label = labels.checked[slots[count - 1]];
  last->ahead = 0;
  const SlotInfo& end = kSlotInfo[slots[count - 1]];
  uint8_t live = end.pure ? static_cast<uint8_t>((exec::kFlagsNZCV & ~end.flags.writes) | end.flags.reads)
                          : exec::kFlagsNZCV;
  unsigned ahead = 0;
  for (unsigned i = count - 1; i-- > 0;) {
    const SlotInfo& info = kSlotInfo[slots[i]];
    const bool dead = info.flags.writes != 0 && (info.flags.writes & live) == 0;
    first[i].label = (dead ? labels.flagless : labels.unchecked)[slots[i]];
    ahead += kPureCycles;
    first[i].ahead = static_cast<uint8_t>(ahead);
    live = static_cast<uint8_t>((live & ~info.flags.writes) | info.flags.reads);
  }
}

}  // namespace labsim
