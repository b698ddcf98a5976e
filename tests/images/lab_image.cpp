// ELF32 reading and Thumb constant propagation for the image checks.
#include "tests/images/lab_image.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <deque>
#include <fstream>
#include <iterator>
#include <set>
#include <sstream>

namespace labsim::image_check {
namespace {

constexpr std::uint32_t kShtProgbits = 1;
constexpr std::uint32_t kShtSymtab = 2;
constexpr std::uint32_t kShtArmAttributes = 0x70000003;
constexpr unsigned kSttFunc = 2;

std::uint16_t le16(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8));
}
std::uint32_t le32(const std::vector<unsigned char>& b, std::size_t at) {
  return static_cast<std::uint32_t>(b[at]) | (static_cast<std::uint32_t>(b[at + 1]) << 8) |
         (static_cast<std::uint32_t>(b[at + 2]) << 16) |
         (static_cast<std::uint32_t>(b[at + 3]) << 24);
}

std::string cstring(const std::vector<unsigned char>& b, std::size_t at) {
  std::string s;
  while (at < b.size() && b[at] != 0) s.push_back(static_cast<char>(b[at++]));
  return s;
}

}  // namespace

LabImage::LabImage(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    error_ = "cannot open " + path;
    return;
  }
  file_.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  if (file_.size() < 52 || std::memcmp(file_.data(), "\x7f" "ELF", 4) != 0) {
    error_ = path + " is not an ELF file";
    return;
  }
  class_ = file_[4];
  data_ = file_[5];
  if (class_ != 1 || data_ != 1) {
    error_ = path + " is not 32-bit little-endian";
    return;
  }
  machine_ = le16(file_, 18);
  entry_ = le32(file_, 24);
  const std::uint32_t shoff = le32(file_, 32);
  flags_ = le32(file_, 36);
  const std::uint16_t shentsize = le16(file_, 46);
  const std::uint16_t shnum = le16(file_, 48);
  const std::uint16_t shstrndx = le16(file_, 50);
  if (shentsize != 40 || shoff + std::size_t{shnum} * 40 > file_.size() || shstrndx >= shnum) {
    error_ = path + " has a bad section header table";
    return;
  }
  std::vector<std::uint32_t> name_offsets;
  std::vector<std::uint32_t> links;
  for (unsigned i = 0; i < shnum; i++) {
    const std::size_t at = shoff + std::size_t{i} * 40;
    Section s;
    name_offsets.push_back(le32(file_, at));
    s.type = le32(file_, at + 4);
    s.flags = le32(file_, at + 8);
    s.addr = le32(file_, at + 12);
    s.offset = le32(file_, at + 16);
    s.size = le32(file_, at + 20);
    links.push_back(le32(file_, at + 24));
    sections_.push_back(s);
  }
  const Section& names = sections_[shstrndx];
  for (unsigned i = 0; i < shnum; i++) {
    sections_[i].name = cstring(file_, names.offset + name_offsets[i]);
  }
  for (unsigned i = 0; i < shnum; i++) {
    if (sections_[i].type != kShtSymtab) continue;
    const Section& strings = sections_[links[i]];
    for (std::uint32_t at = sections_[i].offset; at + 16 <= sections_[i].offset + sections_[i].size;
         at += 16) {
      Symbol sym;
      sym.name = cstring(file_, strings.offset + le32(file_, at));
      sym.value = le32(file_, at + 4);
      sym.size = le32(file_, at + 8);
      sym.type = file_[at + 12] & 0xF;
      sym.bind = file_[at + 12] >> 4;
      sym.shndx = le16(file_, at + 14);
      if (sym.name == "$t" || sym.name.rfind("$t.", 0) == 0) {
        mapping_.push_back({sym.value, true});
      } else if (sym.name == "$d" || sym.name.rfind("$d.", 0) == 0) {
        mapping_.push_back({sym.value, false});
      } else if (!sym.name.empty()) {
        symbols_.push_back(sym);
      }
    }
  }
  std::sort(mapping_.begin(), mapping_.end());
}

const Section* LabImage::section(const std::string& name) const {
  for (const Section& s : sections_) {
    if (s.name == name) return &s;
  }
  return nullptr;
}

const Symbol* LabImage::symbol(const std::string& name) const {
  for (const Symbol& s : symbols_) {
    if (s.name == name && s.type != 3 && s.type != 4) return &s;  // not section or file
  }
  return nullptr;
}

std::vector<const Symbol*> LabImage::functions_in(std::uint32_t start, std::uint32_t end) const {
  std::vector<const Symbol*> found;
  for (const Symbol& s : symbols_) {
    const std::uint32_t addr = s.value & ~1u;
    if (s.type == kSttFunc && addr >= start && addr < end) found.push_back(&s);
  }
  return found;
}

std::optional<std::uint16_t> LabImage::halfword(std::uint32_t addr) const {
  for (const Section& s : sections_) {
    if (s.type == kShtProgbits && (s.flags & 2) && addr >= s.addr && addr + 2 <= s.addr + s.size) {
      return le16(file_, s.offset + (addr - s.addr));
    }
  }
  return std::nullopt;
}

std::optional<std::uint32_t> LabImage::word(std::uint32_t addr) const {
  const auto lo = halfword(addr);
  const auto hi = halfword(addr + 2);
  if (!lo || !hi) return std::nullopt;
  return static_cast<std::uint32_t>(*lo) | (static_cast<std::uint32_t>(*hi) << 16);
}

bool LabImage::is_code(std::uint32_t addr) const {
  bool code = false;
  for (const auto& [at, is_code] : mapping_) {
    if (at > addr) break;
    code = is_code;
  }
  return code;
}

std::map<unsigned, std::uint32_t> LabImage::aeabi_attributes() const {
  std::map<unsigned, std::uint32_t> attributes;
  const Section* s = nullptr;
  for (const Section& candidate : sections_) {
    if (candidate.type == kShtArmAttributes) s = &candidate;
  }
  if (s == nullptr || s->size < 1 || file_[s->offset] != 'A') return attributes;
  std::size_t at = s->offset + 1;
  const std::size_t end = s->offset + s->size;
  auto uleb = [&](std::size_t& p) {
    std::uint32_t v = 0;
    unsigned shift = 0;
    while (p < end) {
      const unsigned char byte = file_[p++];
      v |= static_cast<std::uint32_t>(byte & 0x7F) << shift;
      shift += 7;
      if ((byte & 0x80) == 0) break;
    }
    return v;
  };
  while (at + 4 <= end) {
    const std::uint32_t length = le32(file_, at);
    const std::size_t sub_end = at + length;
    const std::string vendor = cstring(file_, at + 4);
    std::size_t p = at + 4 + vendor.size() + 1;
    if (vendor == "aeabi") {
      while (p + 5 <= sub_end) {
        const unsigned char tag = file_[p];
        const std::uint32_t size = le32(file_, p + 1);
        const std::size_t tag_end = p + size;
        std::size_t q = p + 5;
        if (tag == 1) {  // Tag_File: attributes for the whole file
          while (q < tag_end) {
            const unsigned attr = uleb(q);
            const bool is_string = attr == 4 || attr == 5 || attr == 67 ||
                                   (attr > 32 && (attr & 1) == 1);
            if (attr == 32) {  // Tag_compatibility: flag then name
              uleb(q);
              q += cstring(file_, q).size() + 1;
            } else if (is_string) {
              q += cstring(file_, q).size() + 1;
            } else {
              attributes[attr] = uleb(q);
            }
          }
        }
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
  bool operator==(const RegState&) const = default;
};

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

std::optional<std::uint32_t> get(const RegState& s, unsigned reg) {
  return reg < 13 ? s.r[reg] : std::nullopt;
}
void set(RegState& s, unsigned reg, std::optional<std::uint32_t> v) {
  if (reg < 13) s.r[reg] = v;
}

std::optional<std::uint32_t> add(std::optional<std::uint32_t> a, std::optional<std::uint32_t> b) {
  if (a && b) return *a + *b;
  return std::nullopt;
}

}  // namespace

// One instruction's effect on the register knowledge, its successors and
// the access it makes.
static Step step(const LabImage& image, std::uint32_t pc, const RegState& in) {
  Step st;
  st.after = in;
  RegState& s = st.after;
  s.compared.reset();  // most instructions set the flags anew
  const std::uint16_t h = *image.halfword(pc);
  auto fallthrough = [&] { st.successors.push_back(pc + st.length); };
  auto mem = [&](bool store, unsigned width, unsigned rn, std::optional<std::uint32_t> offset,
                 unsigned rt) {
    Access a;
    a.pc = pc;
    a.is_store = store;
    a.width = width;
    if (rn == 13) {
      a.stack = true;
    } else {
      a.address = add(get(in, rn), offset);
    }
    if (store) {
      a.value = get(in, rt);
      if (a.value && width < 32) *a.value &= (1u << width) - 1;
    } else {
      set(s, rt, std::nullopt);
    }
    st.access = a;
  };

  if ((h & 0xF800) >= 0xE800) {  // 32-bit encodings
    st.length = 4;
    const auto h2 = image.halfword(pc + 2);
    if ((h & 0xF800) == 0xF000 && h2 && (*h2 & 0xD000) == 0xD000) {  // BL
      const std::uint32_t sbit = (h >> 10) & 1;
      const std::uint32_t j1 = (*h2 >> 13) & 1, j2 = (*h2 >> 11) & 1;
      const std::uint32_t i1 = !(j1 ^ sbit), i2 = !(j2 ^ sbit);
      std::uint32_t offset = (sbit << 24) | (i1 << 23) | (i2 << 22) |
                             (static_cast<std::uint32_t>(h & 0x3FF) << 12) |
                             (static_cast<std::uint32_t>(*h2 & 0x7FF) << 1);
      if (sbit) offset |= 0xFE000000;
      st.call = Call{pc, pc + 4 + offset, get(in, 0)};
      for (unsigned r : {0u, 1u, 2u, 3u, 12u}) set(s, r, std::nullopt);
      fallthrough();
    } else {
      // MRS, MSR, DMB, DSB, ISB: no register the checks follow is left known.
      s = RegState{};
      fallthrough();
    }
    return st;
  }

  const unsigned rd3 = h & 7, rn3 = (h >> 3) & 7, rm3 = (h >> 6) & 7;
  if ((h & 0xE000) == 0x0000 && (h & 0x1800) != 0x1800) {  // LSL/LSR/ASR imm
    const unsigned op = (h >> 11) & 3, imm = (h >> 6) & 31;
    const auto v = get(in, rn3);
    std::optional<std::uint32_t> r;
    if (v) {
      if (op == 0) r = *v << imm;
      if (op == 1) r = imm == 0 ? 0 : *v >> imm;
      if (op == 2) {
        const unsigned sh = imm == 0 ? 31 : imm;
        r = static_cast<std::uint32_t>(static_cast<std::int32_t>(*v) >> sh);
        if (imm == 0) r = (*v & 0x80000000u) ? 0xFFFFFFFFu : 0;
      }
    }
    set(s, rd3, r);
    fallthrough();
  } else if ((h & 0xF800) == 0x1800) {  // ADD/SUB reg or imm3
    const bool imm = h & 0x400, sub = h & 0x200;
    const auto a = get(in, rn3);
    const auto b = imm ? std::optional<std::uint32_t>(rm3) : get(in, rm3);
    set(s, rd3, (a && b) ? std::optional<std::uint32_t>(sub ? *a - *b : *a + *b) : std::nullopt);
    fallthrough();
  } else if ((h & 0xE000) == 0x2000) {  // MOV/CMP/ADD/SUB imm8
    const unsigned op = (h >> 11) & 3, rd = (h >> 8) & 7, imm = h & 0xFF;
    const auto v = get(in, rd);
    if (op == 0) set(s, rd, imm);
    if (op == 1) s.compared = std::make_pair(rd, static_cast<std::uint32_t>(imm));
    if (op == 2) set(s, rd, v ? std::optional<std::uint32_t>(*v + imm) : std::nullopt);
    if (op == 3) set(s, rd, v ? std::optional<std::uint32_t>(*v - imm) : std::nullopt);
    fallthrough();
  } else if ((h & 0xFC00) == 0x4000) {  // data processing, registers
    const unsigned op = (h >> 6) & 0xF;
    const auto a = get(in, rd3), b = get(in, rn3);
    std::optional<std::uint32_t> r;
    const bool known = a && b;
    switch (op) {
      case 0x0: if (known) r = *a & *b; break;                              // ANDS
      case 0x1: if (known) r = *a ^ *b; break;                              // EORS
      case 0x2: if (known) r = (*b & 0xFF) >= 32 ? 0 : *a << (*b & 0xFF); break;  // LSLS
      case 0x3: if (known) r = (*b & 0xFF) >= 32 ? 0 : *a >> (*b & 0xFF); break;  // LSRS
      case 0x9: if (b) r = 0u - *b; break;                                  // RSBS #0
      case 0xC: if (known) r = *a | *b; break;                              // ORRS
      case 0xD: if (known) r = *a * *b; break;                              // MULS
      case 0xE: if (known) r = *a & ~*b; break;                             // BICS
      case 0xF: if (b) r = ~*b; break;                                      // MVNS
      default: break;  // ASRS, ADCS, SBCS, RORS: flags or shifts not followed
    }
    if (op != 0x8 && op != 0xA && op != 0xB) set(s, rd3, r);  // TST, CMP, CMN write nothing
    fallthrough();
  } else if ((h & 0xFC00) == 0x4400) {  // hi-register ADD/CMP/MOV, BX/BLX
    const unsigned op = (h >> 8) & 3;
    const unsigned rm = (h >> 3) & 0xF;
    const unsigned rd = (h & 7) | ((h >> 4) & 8);
    if (op == 3) {
      if (h & 0x80) {  // BLX register
        const auto target = get(in, rm);
        st.call = Call{pc, target ? std::optional<std::uint32_t>(*target & ~1u) : std::nullopt,
                       get(in, 0)};
        for (unsigned r : {0u, 1u, 2u, 3u, 12u}) set(s, r, std::nullopt);
        fallthrough();
      }
      // BX: return or a computed jump; no successor inside the function.
    } else if (op == 2) {  // MOV
      if (rd == 15) {
        // Computed jump (switch table): targets are seeded separately.
      } else {
        set(s, rd, rm == 15 ? std::optional<std::uint32_t>(pc + 4) : get(in, rm));
        fallthrough();
      }
    } else if (op == 0) {  // ADD
      if (rd == 15) {
      } else {
        set(s, rd, add(get(in, rd), rm == 15 ? std::optional<std::uint32_t>(pc + 4) : get(in, rm)));
        fallthrough();
      }
    } else {
      fallthrough();  // CMP
    }
  } else if ((h & 0xF800) == 0x4800) {  // LDR literal
    const std::uint32_t addr = ((pc + 4) & ~3u) + (h & 0xFF) * 4u;
    set(s, (h >> 8) & 7, image.word(addr));
    fallthrough();
  } else if ((h & 0xF000) == 0x5000) {  // load/store register offset
    const unsigned op = (h >> 9) & 7;
    static constexpr unsigned kWidth[8] = {32, 16, 8, 8, 32, 16, 8, 16};
    const bool store = op <= 2;
    mem(store, kWidth[op], rn3, get(in, rm3), rd3);
    fallthrough();
  } else if ((h & 0xE000) == 0x6000) {  // STR/LDR/STRB/LDRB imm5
    const bool byte = h & 0x1000, load = h & 0x800;
    const unsigned imm = (h >> 6) & 31;
    mem(!load, byte ? 8 : 32, rn3, byte ? imm : imm * 4, rd3);
    fallthrough();
  } else if ((h & 0xF000) == 0x8000) {  // STRH/LDRH imm5
    mem(!(h & 0x800), 16, rn3, ((h >> 6) & 31) * 2u, rd3);
    fallthrough();
  } else if ((h & 0xF000) == 0x9000) {  // STR/LDR SP-relative
    mem(!(h & 0x800), 32, 13, (h & 0xFF) * 4u, (h >> 8) & 7);
    fallthrough();
  } else if ((h & 0xF800) == 0xA000) {  // ADR
    set(s, (h >> 8) & 7, ((pc + 4) & ~3u) + (h & 0xFF) * 4u);
    fallthrough();
  } else if ((h & 0xF800) == 0xA800) {  // ADD Rd, SP, imm: a stack address
    set(s, (h >> 8) & 7, std::nullopt);
    fallthrough();
  } else if ((h & 0xF000) == 0xB000) {  // miscellaneous
    if ((h & 0xFF00) == 0xB000) {  // ADD/SUB SP, imm
      fallthrough();
    } else if ((h & 0xFF00) == 0xB200) {  // SXTH, SXTB, UXTH, UXTB
      const unsigned op = (h >> 6) & 3;
      const auto v = get(in, rn3);
      std::optional<std::uint32_t> r;
      if (v) {
        if (op == 0) r = static_cast<std::uint32_t>(static_cast<std::int16_t>(*v & 0xFFFF));
        if (op == 1) r = static_cast<std::uint32_t>(static_cast<std::int8_t>(*v & 0xFF));
        if (op == 2) r = *v & 0xFFFF;
        if (op == 3) r = *v & 0xFF;
      }
      set(s, rd3, r);
      fallthrough();
    } else if ((h & 0xFE00) == 0xB400) {  // PUSH
      fallthrough();
    } else if ((h & 0xFE00) == 0xBC00) {  // POP
      for (unsigned r = 0; r < 8; r++) {
        if (h & (1u << r)) set(s, r, std::nullopt);
      }
      if (!(h & 0x100)) fallthrough();  // POP {.., pc} returns
    } else if ((h & 0xFF00) == 0xBA00) {  // REV*
      set(s, rd3, std::nullopt);
      fallthrough();
    } else {  // CPS, BKPT, hints
      fallthrough();
    }
  } else if ((h & 0xF000) == 0xC000) {  // STM/LDM
    if (h & 0x800) {
      for (unsigned r = 0; r < 8; r++) {
        if (h & (1u << r)) set(s, r, std::nullopt);
      }
    }
    set(s, (h >> 8) & 7, std::nullopt);
    fallthrough();
  } else if ((h & 0xF000) == 0xD000) {  // B<cond>, UDF, SVC
    const unsigned cond = (h >> 8) & 0xF;
    if (cond == 0xF) {  // SVC: the display service keeps every register
      fallthrough();
    } else if (cond == 0xE) {
      st.problem = "UDF";
    } else {
      const std::int32_t off = static_cast<std::int8_t>(h & 0xFF) * 2;
      st.successors.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + off));
      fallthrough();
      if (in.compared && (cond == 0 || cond == 1)) {
        // BEQ: equal on the taken edge; BNE: equal on the fall-through edge.
        RegState equal = s;
        set(equal, in.compared->first, in.compared->second);
        if (cond == 0) {
          st.taken_state = equal;
        } else {
          st.taken_state = s;
          s = equal;
        }
      }
    }
  } else if ((h & 0xF800) == 0xE000) {  // B
    std::int32_t off = (h & 0x7FF) << 1;
    if (off & 0x800) off -= 0x1000;
    st.successors.push_back(static_cast<std::uint32_t>(static_cast<std::int32_t>(pc + 4) + off));
  } else {
    st.problem = "unhandled encoding";
    s = RegState{};
    fallthrough();
  }
  return st;
}

FunctionFlow LabImage::analyse(const Symbol& function) const {
  FunctionFlow flow;
  const std::uint32_t start = function.value & ~1u;
  const std::uint32_t end = start + function.size;
  std::map<std::uint32_t, RegState> in_state;
  std::set<std::uint32_t> code;
  for (std::uint32_t pc = start; pc < end;) {
    if (!is_code(pc)) {
      pc += 2;
      continue;
    }
    code.insert(pc);
    const std::uint16_t h = *halfword(pc);
    pc += ((h & 0xF800) >= 0xE800) ? 4 : 2;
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
      if (!code.count(pc)) continue;
      Step st = step(*this, pc, in_state[pc]);
      for (std::size_t k = 0; k < st.successors.size(); k++) {
        const std::uint32_t succ = st.successors[k];
        // A conditional branch lists its target first.
        const RegState& out = (k == 0 && st.taken_state) ? *st.taken_state : st.after;
        if (succ < start || succ >= end) continue;  // tail branch out of the function
        auto it = in_state.find(succ);
        if (it == in_state.end()) {
          in_state[succ] = out;
          work.push_back(succ);
        } else {
          const RegState joined = join(it->second, out);
          if (!(joined == it->second)) {
            it->second = joined;
            work.push_back(succ);
          }
        }
      }
      steps[pc] = std::move(st);
    }
    // Code reached only through a computed jump: start it with nothing known.
    std::optional<std::uint32_t> unreached;
    for (std::uint32_t pc : code) {
      if (!in_state.count(pc)) {
        unreached = pc;
        break;
      }
    }
    if (!unreached) break;
    seed(*unreached);
  }
  for (auto& [pc, st] : steps) {
    if (st.access) flow.accesses.push_back(*st.access);
    if (st.call) flow.calls.push_back(*st.call);
    if (st.problem) {
      std::ostringstream m;
      m << std::hex << "0x" << pc << ": " << *st.problem;
      flow.problems.push_back(m.str());
    }
    for (std::uint32_t succ : st.successors) {
      if (succ <= pc && succ >= start) flow.back_edges.push_back({pc, succ});
    }
  }
  return flow;
}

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
    if (!line.empty() && line[0] != ' ' && line.find(".a(") == std::string::npos) break;
    if (!line.empty() && line[0] != ' ') {
      members.push_back(line.substr(line.find_last_of('/') + 1));
    }
  }
  return members;
}

}  // namespace labsim::image_check
