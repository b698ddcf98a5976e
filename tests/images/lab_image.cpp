// The image checks' view of a lab image: the loader's ElfImage, the build
// attributes, and Thumb constant propagation over the decoder table.
#include "tests/images/lab_image.h"

#include <algorithm>
#include <array>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>
#include <string_view>

#include "sim/cpu/decoder.h"
#include "sim/cpu/disasm.h"
#include "sim/env/read_file.h"

namespace labsim::image_check {
namespace {

// ELF section type for ARM build attributes. aeabi_attributes finds the section by this number, so
// the section's name does not matter.
constexpr std::uint32_t kShtArmAttributes = 0x70000003;

// Assembles a little-endian word, so the bytes 2C 00 00 00 give 44. The caller must make sure four
// bytes exist from at on. Where char is signed, a byte of 0x80 would widen to 0xFFFFFF80 and spill
// into the upper bytes without the cast through unsigned char.
std::uint32_t le32(std::string_view b, std::size_t at) {
  auto u = [&](std::size_t i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(b[at + i])); };
  return u(0) | u(1) << 8 | u(2) << 16 | u(3) << 24;
}

// Stops at a NUL or at end, whichever comes first, and leaves the NUL out. Callers add 1 to the
// size to step past the string.
std::string cstring(std::string_view b, std::size_t at, std::size_t end) {
  std::string s;
  while (at < end && b[at] != 0) s.push_back(b[at++]);
  return s;
}

}  // namespace

LabImage::LabImage(const std::string& path) {
  std::string error;
  std::optional<std::string> bytes = read_small_file(path, "", std::size_t{64} << 20, &error);
  if (!bytes) {
    error_ = error;
    return;
  }
  // Stored before the parse, so machine() and the identification fields still answer for a file
  // the loader refuses.
  file_ = std::move(*bytes);
  std::optional<ElfImage> elf =
      ElfImage::parse({reinterpret_cast<const std::uint8_t*>(file_.data()), file_.size()}, &error);
  if (!elf) {
    error_ = path + " is refused: " + error;
    return;
  }
  elf_ = std::move(*elf);
}

// e_machine sits at offset 18 of the ELF header: bytes 28 00 give 40, the number for ARM. A file
// too short to hold it gives 0.
std::uint16_t LabImage::machine() const {
  if (file_.size() < 20) return 0;
  return static_cast<std::uint16_t>(static_cast<unsigned char>(file_[18]) |
                                    static_cast<unsigned char>(file_[19]) << 8);
}

const Section* LabImage::section(const std::string& name) const {
  for (const Section& s : elf_.sections()) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

// Only the start address is tested, so a function that begins before start and runs into the range
// is left out. The pointers refer into elf_ and must not outlive this image.
std::vector<const Symbol*> LabImage::functions_in(std::uint32_t start, std::uint32_t end) const {
  std::vector<const Symbol*> found;
  for (const Symbol& s : elf_.symbols()) {
    if (s.function && s.address >= start && s.address < end) found.push_back(&s);
  }
  return found;
}

std::optional<std::uint16_t> LabImage::halfword(std::uint32_t addr) const {
  for (const Segment& s : elf_.segments()) {
    // The sums are made in 64 bits so that an address near the top does not wrap: 0xFFFFFFFF + 2
    // stays above every 32-bit segment end. Both bytes must lie in the same segment.
    if (addr >= s.address && std::uint64_t{addr} + 2 <= std::uint64_t{s.address} + s.bytes.size()) {
      const std::size_t at = addr - s.address;
      return static_cast<std::uint16_t>(s.bytes[at] | s.bytes[at + 1] << 8);
    }
  }
  return std::nullopt;
}

// Built from two halfwords, so addr needs no word alignment and the halves may come from two
// adjoining segments. If either half is absent there is no result.
std::optional<std::uint32_t> LabImage::word(std::uint32_t addr) const {
  const auto lo = halfword(addr);
  const auto hi = halfword(addr + 2);
  if (!lo || !hi) return std::nullopt;
  return static_cast<std::uint32_t>(*lo) | (static_cast<std::uint32_t>(*hi) << 16);
}

// Walks three nested levels: vendor subsections, tagged blocks inside "aeabi", and attribute pairs
// inside the file-wide block. Each inner end is clamped to the outer one, so a length that is too
// large cannot carry the walk past the section. An absent section or a format byte other than 'A'
// gives an empty map.
std::map<unsigned, std::uint32_t> LabImage::aeabi_attributes() const {
  std::map<unsigned, std::uint32_t> attributes;
  const Section* s = nullptr;
  for (const Section& candidate : elf_.sections()) {
    if (candidate.type == kShtArmAttributes) s = &candidate;
  }
  if (s == nullptr || s->size < 1 || std::uint64_t{s->offset} + s->size > file_.size() ||
      file_[s->offset] != 'A') {
    return attributes;
  }
  std::size_t at = s->offset + 1;
  const std::size_t end = s->offset + s->size;
  // Reads a ULEB128 number, low seven bits first, and moves p past it. The bytes 80 01 give 0 | 1
  // << 7 = 128. It also stops at the end of the section.
  auto uleb = [&](std::size_t& p) {
    std::uint32_t v = 0;
    unsigned shift = 0;
    while (p < end) {
      const unsigned char byte = static_cast<unsigned char>(file_[p++]);
      v |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    return v;
  };
  while (at + 4 <= end) {
    const std::uint32_t length = le32(file_, at);
    // The length counts its own four bytes, so the next subsection starts at + length, not at + 4
    // + length.
    const std::size_t sub_end = std::min(end, at + length);
    const std::string vendor = cstring(file_, at + 4, sub_end);
    // Skips the length, the vendor name and its NUL; for "aeabi" that is 4 + 5 + 1 = 10 bytes.
    std::size_t p = at + 4 + vendor.size() + 1;
    if (vendor == "aeabi") {
      while (p + 5 <= sub_end) {
        const unsigned char tag = static_cast<unsigned char>(file_[p]);
        const std::uint32_t size = le32(file_, p + 1);
        // The size counts the tag byte and the size field too, so it is added to p and not to q.
        const std::size_t tag_end = std::min(sub_end, p + size);
        std::size_t q = p + 5;
        if (tag == 1) {  // Tag_File: attributes for the whole file
          while (q < tag_end) {
            const unsigned attr = uleb(q);
            // String values must be recognised even though they are dropped: reading one as a
            // number would put the walk out of step for the attributes after it. Above 32 the
            // parity of the tag decides, odd meaning a string.
            const bool is_string = attr == 4 || attr == 5 || attr == 67 ||
                                   (attr > 32 && (attr & 1) == 1);
            if (attr == 32) {  // Tag_compatibility: flag then name
              uleb(q);
              q += cstring(file_, q, tag_end).size() + 1;
            } else if (is_string) {
              q += cstring(file_, q, tag_end).size() + 1;
            } else {
              // A tag that occurs twice keeps its last value.
              attributes[attr] = uleb(q);
            }
          }
        }
        // With a size of 0, tag_end equals p and the loop would never advance. The check on length
        // below guards the outer loop in the same way.
        if (size == 0) break;
        p = tag_end;
      }
    }
    if (length == 0) break;
    at = sub_end;
  }
  return attributes;
}

namespace {

// Register knowledge at one instruction: a constant or unknown, r0-r12.
// The last CMP Rn, #imm when the flags still come from it, so that the two
// edges of a following BEQ/BNE can learn Rn == imm.
struct RegState {
  std::array<std::optional<std::uint32_t>, 13> r{};
  std::optional<std::pair<unsigned, std::uint32_t>> compared;
  // analyse compares states with this to see whether a join changed anything.
  bool operator==(const RegState&) const = default;
};

// Keeps only what both paths agree on: r1 = 5 on both stays 5, while 5 and 6 become unknown. A
// join can only remove knowledge, so a state changes at most 14 times (13 registers and the
// compare), which is what makes the work list in analyse run dry.
RegState join(const RegState& a, const RegState& b) {
  RegState out;
  for (std::size_t i = 0; i < out.r.size(); i++) {
    if (a.r[i] && b.r[i] && *a.r[i] == *b.r[i]) out.r[i] = a.r[i];
  }
  if (a.compared == b.compared) out.compared = a.compared;
  return out;
}

struct Step {
  RegState after;
  std::vector<std::uint32_t> successors;
  // State on the taken edge of a conditional branch, when it differs.
  std::optional<RegState> taken_state;
  std::optional<Access> access;
  std::optional<Call> call;
  std::optional<std::string> problem;
  unsigned length = 2;
};

// sp, lr and pc are not tracked: they read as unknown here, and set ignores writes to them.
std::optional<std::uint32_t> get(const RegState& s, unsigned reg) {
  return reg < 13 ? s.r[reg] : std::nullopt;
}
void set(RegState& s, unsigned reg, std::optional<std::uint32_t> v) {
  if (reg < 13) s.r[reg] = v;
}

// Unsigned addition wraps modulo 2^32, as address arithmetic on the core does.
std::optional<std::uint32_t> add(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (a && b) return *a + *b;
  return std::nullopt;
}

}  // namespace

// One instruction's effect on the register knowledge, its successors and
// the access it makes. The decoder table names the instruction and gives
// its fields; what each one does to the knowledge is written here.
static Step step(const LabImage& image, std::uint32_t pc, const RegState& in) {
  Step st;
  // Starting from a copy keeps every register the instruction does not touch. The cases below read
  // operands from in and write to s, so an instruction whose destination is also a source still
  // sees the old value.
  st.after = in;
  RegState& s = st.after;
  // Only the outgoing state forgets the compare. The branch case reads in.compared, so a CMP
  // counts only when the branch is the very next instruction executed.
  s.compared.reset();  // most instructions set the flags anew
  // Dereferenced without a test: pc must have bytes in a segment. analyse passes only addresses
  // from its code set, whose halfwords it has already read.
  const std::uint16_t h = *image.halfword(pc);
  const bool wide = is_wide(h);
  const std::uint16_t h2 = wide ? image.halfword(pc + 2).value_or(0) : 0;
  const std::uint32_t word = wide ? (std::uint32_t{h} << 16) | h2 : h;
  st.length = wide ? 4 : 2;
  const Encoding* e = wide ? match32(word) : match16(h);
  auto fallthrough = [&] { st.successors.push_back(pc + st.length); };
  if (e == nullptr) {
    st.problem = "undefined: " + disassemble(pc, h, h2);
    // An unknown instruction may have changed any register, so nothing stays known, but the walk
    // goes on to cover the code behind it.
    s = RegState{};
    fallthrough();
    return st;
  }
  const std::string_view name = e->name;
  auto is = [&](std::initializer_list<std::string_view> names) {
    for (std::string_view n : names) {
      if (name == n) return true;
    }
    return false;
  };
  auto f = [&](char letter) { return encoding_field(*e, word, letter); };
  // The immediate is the raw field; each case below applies its own scaling.
  const unsigned d = f('d'), n = f('n'), m = f('m'), t = f('t'), imm = f('i');
  auto mem = [&](bool store, unsigned width, unsigned rn, std::optional<std::uint32_t> offset,
                 unsigned rt) {
    Access a;
    a.pc = pc;
    a.is_store = store;
    a.width = width;
    if (rn == 13) {
      a.stack = true;
    } else {
      // Base and offset come from the state before the instruction, so LDR r0, [r0] still reports
      // its address although r0 becomes unknown. Memory is not modelled, so a loaded value is
      // unknown.
      a.address = add(get(in, rn), offset);
    }
    if (store) {
      a.value = get(in, rt);
      // Only the low bits reach memory: 0x1234 stored as a byte is recorded as 0x34. Width 32 is
      // kept out because shifting a 32-bit value by 32 is undefined.
      if (a.value && width < 32) *a.value &= (1u << width) - 1;
    } else {
      set(s, rt, std::nullopt);
    }
    st.access = a;
  };
  auto clobber_call = [&] {
    // The ARM calling convention lets a callee change r0-r3 and r12; r4-r11 must survive, so their
    // constants carry across the call.
    for (unsigned r : {0u, 1u, 2u, 3u, 12u}) set(s, r, std::nullopt);
  };
  auto known = [](std::optional<std::uint32_t> a, std::optional<std::uint32_t> b, auto op) {
    return a && b ? std::optional<std::uint32_t>(op(*a, *b)) : std::nullopt;
  };
  // In Thumb code, reading pc yields the instruction's address plus 4.
  auto pc_or = [&](unsigned r) { return r == 15 ? std::optional<std::uint32_t>(pc + 4) : get(in, r); };

  if (name == "BL T1") {
    st.call = Call{pc, pc + 4 + bl_offset(word), get(in, 0)};
    clobber_call();
    fallthrough();
  } else if (wide) {
    // MSR, MRS, DSB, DMB, ISB, UDF.W: no register the checks follow is left known.
    s = RegState{};
    fallthrough();
  } else if (is({"LSL (immediate) T1", "LSR (immediate) T1", "ASR (immediate) T1"})) {
    const auto v = get(in, m);
    std::optional<std::uint32_t> r;
    if (v) {
      if (name[0] == 'L' && name[2] == 'L') r = *v << imm;
      // A right shift field of 0 encodes a shift by 32, so LSR gives 0 and ASR fills the word with
      // the sign bit. For LSL, 0 really is no shift.
      if (name[0] == 'L' && name[2] == 'R') r = imm == 0 ? 0 : *v >> imm;
      if (name[0] == 'A') {
        r = imm == 0 ? ((*v & 0x80000000u) ? 0xFFFFFFFFu : 0)
                     : static_cast<std::uint32_t>(static_cast<std::int32_t>(*v) >> imm);
      }
    }
    set(s, d, r);
    fallthrough();
  } else if (is({"ADD (register) T1", "SUB (register) T1", "ADD (immediate) T1", "SUB (immediate) T1"})) {
    const auto a = get(in, n);
    const auto b = name.find("immediate") != std::string_view::npos ? std::optional<std::uint32_t>(imm) : get(in, m);
    const bool sub = name[0] == 'S';
    set(s, d, known(a, b, [&](std::uint32_t x, std::uint32_t y) { return sub ? x - y : x + y; }));
    fallthrough();
  } else if (name == "MOV (immediate) T1") {
    set(s, d, imm);
    fallthrough();
  } else if (name == "CMP (immediate) T1") {
    s.compared = std::make_pair(n, static_cast<std::uint32_t>(imm));
    fallthrough();
  } else if (is({"ADD (immediate) T2", "SUB (immediate) T2"})) {
    const auto v = get(in, d);
    set(s, d, v ? std::optional<std::uint32_t>(name[0] == 'A' ? *v + imm : *v - imm) : std::nullopt);
    fallthrough();
  } else if (is({"TST (register) T1", "CMP (register) T1", "CMN (register) T1", "CMP (register) T2"})) {
    fallthrough();  // the flags alone
  } else if (is({"AND (register) T1", "EOR (register) T1", "LSL (register) T1", "LSR (register) T1",
                 "ORR (register) T1", "BIC (register) T1", "MVN (register) T1", "ASR (register) T1",
                 "ADC (register) T1", "SBC (register) T1", "ROR (register) T1"})) {
    const auto a = get(in, d), b = get(in, m);
    std::optional<std::uint32_t> r;
    const std::string_view op = name.substr(0, 3);
    if (op == "AND") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return x & y; });
    if (op == "EOR") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return x ^ y; });
    // Only the low byte of the shift register counts, so 256 shifts by 0. Counts of 32 and up give
    // 0 explicitly, since the C++ shift would be undefined.
    if (op == "LSL") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return (y & 0xFF) >= 32 ? 0 : x << (y & 0xFF); });
    if (op == "LSR") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return (y & 0xFF) >= 32 ? 0 : x >> (y & 0xFF); });
    if (op == "ORR") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return x | y; });
    if (op == "BIC") r = known(a, b, [](std::uint32_t x, std::uint32_t y) { return x & ~y; });
    if (op == "MVN" && b) r = ~*b;
    // ASRS, ADCS, SBCS, RORS: flags or shifts not followed
    set(s, d, r);
    fallthrough();
  } else if (name == "RSB (immediate) T1") {
    const auto b = get(in, n);
    set(s, d, b ? std::optional<std::uint32_t>(0u - *b) : std::nullopt);
    fallthrough();
  } else if (name == "MUL T1") {
    set(s, d, known(get(in, d), get(in, n), [](std::uint32_t x, std::uint32_t y) { return x * y; }));
    fallthrough();
  } else if (name == "ADD (register) T2") {
    if (d != 15) {  // ADD pc: a computed jump, whose targets are seeded separately
      set(s, d, add(get(in, d), pc_or(m)));
      fallthrough();
    }
  } else if (name == "MOV (register) T1") {
    if (d != 15) {  // MOV pc: a computed jump (switch table)
      set(s, d, pc_or(m));
      fallthrough();
    }
  } else if (name == "BX T1") {
    // A return or a computed jump: no successor inside the function.
  } else if (name == "BLX (register) T1") {
    const auto target = get(in, m);
    // Bit 0 of the register selects Thumb state and is not part of the address: 0x101 calls the
    // code at 0x100.
    st.call = Call{pc, target ? std::optional<std::uint32_t>(*target & ~1u) : std::nullopt, get(in, 0)};
    clobber_call();
    fallthrough();
  } else if (name == "LDR (literal) T1") {
    set(s, t, image.word(((pc + 4) & ~3u) + imm * 4u));
    fallthrough();
  } else if (is({"STR (register) T1", "STRH (register) T1", "STRB (register) T1", "LDRSB (register) T1",
                 "LDR (register) T1", "LDRH (register) T1", "LDRB (register) T1", "LDRSH (register) T1"})) {
    const bool store = name[0] == 'S';
    const std::string_view op = name.substr(0, name.find(' '));
    // The last letter of the mnemonic gives the width: LDRSB ends in B for 8 bits, STRH in H for
    // 16, and plain LDR or STR in R for 32.
    const unsigned width = op.back() == 'B' ? 8 : op.back() == 'H' ? 16 : 32;
    mem(store, width, n, get(in, m), t);
    fallthrough();
  } else if (is({"STR (immediate) T1", "LDR (immediate) T1"})) {
    // The field counts words, so 3 means byte offset 12. The halfword forms scale by 2 and the
    // byte forms not at all.
    mem(name[0] == 'S', 32, n, imm * 4u, t);
    fallthrough();
  } else if (is({"STRB (immediate) T1", "LDRB (immediate) T1"})) {
    mem(name[0] == 'S', 8, n, imm, t);
    fallthrough();
  } else if (is({"STRH (immediate) T1", "LDRH (immediate) T1"})) {
    mem(name[0] == 'S', 16, n, imm * 2u, t);
    fallthrough();
  } else if (is({"STR (immediate) T2", "LDR (immediate) T2"})) {  // SP-relative
    mem(name[0] == 'S', 32, 13, imm * 4u, t);
    fallthrough();
  } else if (name == "ADR T1") {
    set(s, d, ((pc + 4) & ~3u) + imm * 4u);
    fallthrough();
  } else if (name == "ADD (SP plus immediate) T1") {  // a stack address
    set(s, d, std::nullopt);
    fallthrough();
  } else if (is({"SXTH T1", "SXTB T1", "UXTH T1", "UXTB T1"})) {
    const auto v = get(in, m);
    std::optional<std::uint32_t> r;
    if (v) {
      // The signed casts copy the top bit upwards: SXTB of 0x80 gives 0xFFFFFF80, where UXTB gives
      // 0x80.
      if (name == "SXTH T1") r = static_cast<std::uint32_t>(static_cast<std::int16_t>(*v & 0xFFFF));
      if (name == "SXTB T1") r = static_cast<std::uint32_t>(static_cast<std::int8_t>(*v & 0xFF));
      if (name == "UXTH T1") r = *v & 0xFFFF;
      if (name == "UXTB T1") r = *v & 0xFF;
    }
    set(s, d, r);
    fallthrough();
  } else if (is({"REV T1", "REV16 T1", "REVSH T1"})) {
    set(s, d, std::nullopt);
    fallthrough();
  } else if (name == "POP T1") {
    const unsigned list = f('r');
    for (unsigned r = 0; r < 8; r++) {
      if (list & (1u << r)) set(s, r, std::nullopt);
    }
    if (f('P') == 0) fallthrough();  // POP {.., pc} returns
  } else if (is({"STM T1", "LDM T1"})) {
    if (name[0] == 'L') {
      const unsigned list = f('r');
      for (unsigned r = 0; r < 8; r++) {
        if (list & (1u << r)) set(s, r, std::nullopt);
      }
    }
    set(s, n, std::nullopt);
    fallthrough();
  } else if (name == "UDF T1") {
    st.problem = "UDF";
  } else if (name.substr(0, 5) == "B T1 ") {  // B<cond>
    const unsigned cond = branch_condition(h);
    // The field is a signed count of halfwords from pc + 4: 0xFE is -2, so the offset is -4 and
    // the branch targets itself.
    const std::int32_t off = static_cast<std::int8_t>(imm) * 2;
    // The target must be pushed before the fall-through, because analyse applies taken_state to
    // the first successor only.
    st.successors.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + off));
    fallthrough();
    // Condition 0 is EQ and 1 is NE. After CMP r2, #5, the edge on which the two are equal learns
    // r2 = 5 even if r2 was unknown before.
    if (in.compared && (cond == 0 || cond == 1)) {
      // BEQ: equal on the taken edge; BNE: equal on the fall-through edge.
      RegState equal = s;
      set(equal, in.compared->first, in.compared->second);
      if (cond == 0) {
        st.taken_state = equal;
      } else {
        // The taken edge needs its copy before s, which serves the fall-through, is overwritten.
        st.taken_state = s;
        s = equal;
      }
    }
  } else if (name == "B T2") {
    std::int32_t off = static_cast<std::int32_t>(imm << 1);
    // Sign-extends the 12-bit byte offset: a field of 0x7FE becomes 0xFFC, then -4, a branch to
    // itself.
    if (off & 0x800) off -= 0x1000;
    st.successors.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + off));
  } else if (is({"ADD (SP plus immediate) T2", "SUB (SP minus immediate) T1", "PUSH T1", "SVC T1", "CPS T1",
                 "BKPT T1", "NOP T1", "YIELD T1", "WFE T1", "WFI T1", "SEV T1", "hint (unallocated) 5",
                 "hint (unallocated) 6-7", "hint (unallocated) 8-15"})) {
    // The stack pointer, the display service (it keeps every register), hints.
    fallthrough();
  } else {
    st.problem = "unhandled encoding " + std::string(name) + ": " + disassemble(pc, h, h2);
    s = RegState{};
    fallthrough();
  }
  return st;
}

// Works in three passes: a linear sweep finds where instructions start, a work list runs step
// until no incoming state changes, and the final steps are then gathered into the result.
FunctionFlow LabImage::analyse(const Symbol& function) const {
  FunctionFlow flow;
  const std::uint32_t start = function.address;
  const std::uint32_t end = start + function.size;
  std::map<std::uint32_t, RegState> in_state;
  std::set<std::uint32_t> code;
  for (std::uint32_t pc = start; pc < end;) {
    // Literal pools and other data between the instructions are skipped a halfword at a time, so
    // they are not decoded as code.
    if (!elf_.is_code(pc)) {
      pc += 2;
      continue;
    }
    code.insert(pc);
    const std::uint16_t h = *halfword(pc);
    pc += is_wide(h) ? 4 : 2;
  }
  std::map<std::uint32_t, Step> steps;
  std::deque<std::uint32_t> work;
  auto seed = [&](std::uint32_t pc) {
    in_state[pc] = RegState{};
    work.push_back(pc);
  };
  seed(start);
  for (;;) {
    while (!work.empty()) {
      const std::uint32_t pc = work.front();
      work.pop_front();
      // A successor that is not the start of a swept instruction, such as one inside data, is
      // dropped here.
      if (!code.count(pc)) continue;
      Step st = step(*this, pc, in_state[pc]);
      for (std::size_t k = 0; k < st.successors.size(); k++) {
        const std::uint32_t succ = st.successors[k];
        // A conditional branch lists its target first.
        const RegState& out = (k == 0 && st.taken_state) ? *st.taken_state : st.after;
        if (succ < start || succ >= end) continue;  // tail branch out of the function
        auto it = in_state.find(succ);
        // The first path to arrive passes on its state unchanged. Joining with an empty state
        // instead would lose every constant at once.
        if (it == in_state.end()) {
          in_state[succ] = out;
          work.push_back(succ);
        } else {
          const RegState joined = join(it->second, out);
          // Queued again only when knowledge was lost; without this test a loop in the code would
          // keep the list busy for ever.
          if (!(joined == it->second)) {
            it->second = joined;
            work.push_back(succ);
          }
        }
      }
      // A later visit replaces the earlier step, so what remains reflects the final, weakest
      // state.
      steps[pc] = std::move(st);
    }
    // Code reached only through a computed jump: start it with nothing known.
    std::optional<std::uint32_t> unreached;
    // Seeds only the lowest unreached address and then drains the list again, since that code may
    // reach the rest with constants known.
    for (std::uint32_t pc : code) {
      if (!in_state.count(pc)) {
        unreached = pc;
        break;
      }
    }
    if (!unreached) break;
    seed(*unreached);
  }
  // Gathered only now because an early visit may report an address that a later join makes
  // unknown. The map's order puts the results in address order.
  for (auto& [pc, st] : steps) {
    if (st.access) flow.accesses.push_back(*st.access);
    if (st.call) flow.calls.push_back(*st.call);
    if (st.problem) {
      std::ostringstream m;
      m << std::hex << "0x" << pc << ": " << *st.problem;
      flow.problems.push_back(m.str());
    }
    for (std::uint32_t succ : st.successors) {
      // A branch to itself counts as a loop. A branch to below start leaves the function and does
      // not.
      if (succ <= pc && succ >= start) flow.back_edges.push_back({pc, succ});
    }
  }
  return flow;
}

// Reads only the list at the head of the map. A file that cannot be opened or has no such list
// gives an empty result.
std::vector<std::string> archive_members(const std::string& map_path) {
  std::vector<std::string> members;
  std::ifstream in(map_path);
  std::string line;
  bool in_list = false;
  while (std::getline(in, line)) {
    if (line.rfind("Archive member included", 0) == 0) {
      in_list = true;
      continue;
    }
    if (!in_list) continue;
    // Indented lines in the list are passed over; the first unindented line without ".a(" ends it.
    if (!line.empty() && line[0] != ' ' && line.find(".a(") == std::string::npos) break;
    if (!line.empty() && line[0] != ' ') {
      // Drops the directory. Without a slash, npos + 1 wraps to 0 and the whole line is kept.
      members.push_back(line.substr(line.find_last_of('/') + 1));
    }
  }
  return members;
}

}  // namespace labsim::image_check
