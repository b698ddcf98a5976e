// Debug information over libdw: the index of functions and globals made
// once, then for each look the scopes at the pc (dwarf_getscopes), each
// variable's location for the pc (dwarf_getlocation_addr, location lists
// included) evaluated by a small DWARF expression machine against the
// target's registers and memory, and the bytes formatted by their type.
#include "sim/session/debug_info.h"

#include <dwarf.h>
#include <elfutils/libdw.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cinttypes>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "sim/env/elf.h"

namespace labsim {

namespace {

constexpr int kMaxDepth = 8;  // nested types followed (a struct of arrays of structs ...)

Dwarf* as_dwarf(void* p) { return static_cast<Dwarf*>(p); }

std::string hex(uint64_t v) {
  char buf[24];
  std::snprintf(buf, sizeof buf, "0x%" PRIx64, v);
  return buf;
}

std::string hex8(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08" PRIx32, v);
  return buf;
}

const char* die_name(Dwarf_Die* die) {
  // dwarf_diename follows DW_AT_abstract_origin and DW_AT_specification.
  const char* n = dwarf_diename(die);
  return n ? n : "";
}

bool die_type(Dwarf_Die* die, Dwarf_Die* type) {
  Dwarf_Attribute attr;
  return dwarf_attr_integrate(die, DW_AT_type, &attr) && dwarf_formref_die(&attr, type);
}

std::optional<uint64_t> udata(Dwarf_Die* die, unsigned at) {
  Dwarf_Attribute attr;
  Dwarf_Word v;
  if (!dwarf_attr_integrate(die, at, &attr) || dwarf_formudata(&attr, &v) != 0) return std::nullopt;
  return v;
}

bool has_flag(Dwarf_Die* die, unsigned at) {
  Dwarf_Attribute attr;
  bool v = false;
  return dwarf_attr_integrate(die, at, &attr) && dwarf_formflag(&attr, &v) == 0 && v;
}

// The type with its typedefs and qualifiers taken off.
bool strip(Dwarf_Die* type, Dwarf_Die* out) {
  *out = *type;
  for (int i = 0; i < 32; ++i) {
    const int tag = dwarf_tag(out);
    if (tag != DW_TAG_typedef && tag != DW_TAG_const_type && tag != DW_TAG_volatile_type &&
        tag != DW_TAG_restrict_type && tag != DW_TAG_atomic_type)
      return true;
    Dwarf_Die next;
    if (!die_type(out, &next)) return false;  // const void
    *out = next;
  }
  return false;
}

uint64_t type_size(Dwarf_Die* type) {
  Dwarf_Word size = 0;
  Dwarf_Die t = *type;
  if (dwarf_aggregate_size(&t, &size) == 0) return size;
  Dwarf_Die s;
  if (strip(type, &s)) {
    const int tag = dwarf_tag(&s);
    if (tag == DW_TAG_pointer_type || tag == DW_TAG_reference_type || tag == DW_TAG_rvalue_reference_type) return 4;
  }
  return 0;
}

// ---- type names ----------------------------------------------------------

std::string type_name(Dwarf_Die* type, int depth = 0);

std::string params_text(Dwarf_Die* sub, int depth) {
  std::string s = "(";
  Dwarf_Die child;
  bool first = true;
  if (dwarf_child(sub, &child) == 0) {
    do {
      if (dwarf_tag(&child) == DW_TAG_formal_parameter) {
        if (!first) s += ", ";
        Dwarf_Die t;
        s += die_type(&child, &t) ? type_name(&t, depth + 1) : "?";
        first = false;
      } else if (dwarf_tag(&child) == DW_TAG_unspecified_parameters) {
        s += first ? "..." : ", ...";
        first = false;
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  }
  if (first && has_flag(sub, DW_AT_prototyped)) s += "void";
  return s + ")";
}

std::string return_text(Dwarf_Die* sub, int depth) {
  Dwarf_Die t;
  return die_type(sub, &t) ? type_name(&t, depth + 1) : "void";
}

std::string array_dims(Dwarf_Die* array) {
  std::string s;
  Dwarf_Die child;
  if (dwarf_child(array, &child) != 0) return "[]";
  do {
    if (dwarf_tag(&child) != DW_TAG_subrange_type) continue;
    if (auto c = udata(&child, DW_AT_count)) s += "[" + std::to_string(*c) + "]";
    else if (auto u = udata(&child, DW_AT_upper_bound)) s += "[" + std::to_string(*u + 1) + "]";
    else s += "[]";
  } while (dwarf_siblingof(&child, &child) == 0);
  return s;
}

std::string type_name(Dwarf_Die* type, int depth) {
  if (depth > kMaxDepth) return "...";
  const char* name = dwarf_diename(type);
  Dwarf_Die target;
  const bool has_target = die_type(type, &target);
  switch (dwarf_tag(type)) {
    case DW_TAG_base_type:
    case DW_TAG_typedef:
    case DW_TAG_unspecified_type:
      return name ? name : "?";
    case DW_TAG_structure_type:
    case DW_TAG_class_type:
      return name ? name : "struct {...}";
    case DW_TAG_union_type:
      return name ? name : "union {...}";
    case DW_TAG_enumeration_type:
      return name ? name : "enum {...}";
    case DW_TAG_const_type:
    case DW_TAG_volatile_type: {
      const char* q = dwarf_tag(type) == DW_TAG_const_type ? "const" : "volatile";
      if (!has_target) return std::string(q) + " void";
      Dwarf_Die s;
      // A qualified pointer reads "int * const"; a qualified int "const int".
      if (strip(&target, &s) && dwarf_tag(&target) == DW_TAG_pointer_type)
        return type_name(&target, depth + 1) + " " + q;
      return std::string(q) + " " + type_name(&target, depth + 1);
    }
    case DW_TAG_restrict_type:
    case DW_TAG_atomic_type:
      return has_target ? type_name(&target, depth + 1) : "void";
    case DW_TAG_pointer_type:
    case DW_TAG_reference_type:
    case DW_TAG_rvalue_reference_type: {
      const char* mark = dwarf_tag(type) == DW_TAG_pointer_type ? "*" : "&";
      if (!has_target) return std::string("void ") + mark;
      if (dwarf_tag(&target) == DW_TAG_subroutine_type)
        return return_text(&target, depth) + " (" + mark + ")" + params_text(&target, depth);
      return type_name(&target, depth + 1) + " " + mark;
    }
    case DW_TAG_array_type:
      return (has_target ? type_name(&target, depth + 1) : "?") + " " + array_dims(type);
    case DW_TAG_subroutine_type:
      return return_text(type, depth) + " " + params_text(type, depth);
    default:
      return name ? name : "?";
  }
}

// ---- locations -------------------------------------------------------------

// Where a part of a variable is, as a DWARF expression leaves it.
struct Piece {
  // kSynthetic: a pointer the compiler optimized away whose target it still
  // describes (DW_OP_implicit_pointer), which gdb calls a synthetic pointer.
  enum Kind { kMemory, kRegister, kValue, kBytes, kMissing, kSynthetic } kind = kMissing;
  uint64_t value = 0;  // the address, register number or value
  std::vector<uint8_t> bytes;  // kBytes
  uint64_t size = 0;  // bytes of the piece, 0: the whole variable
};

// The bytes of a variable: each with whether it could be had.
struct Bytes {
  std::vector<uint8_t> data;
  std::vector<bool> known;
  std::optional<uint32_t> address;  // one memory piece: where it lies
  bool all_known() const { return std::all_of(known.begin(), known.end(), [](bool k) { return k; }); }
  bool any_known() const { return std::any_of(known.begin(), known.end(), [](bool k) { return k; }); }
};

class Evaluator {
 public:
  // The value a register had when the function was entered, from the
  // caller's call site; nullopt where that cannot be known.
  using EntryValue = std::function<std::optional<uint32_t>(unsigned reg)>;

  Evaluator(const DebugTarget& target, std::function<std::optional<uint32_t>()> cfa,
            std::function<std::optional<uint32_t>()> frame_base, EntryValue entry_value = nullptr)
      : target_(target), cfa_(std::move(cfa)), frame_base_(std::move(frame_base)), entry_value_(std::move(entry_value)) {}

  // The pieces of the expression, or nullopt where it cannot be evaluated
  // here (an entry value, an operation this evaluator does not know).
  std::optional<std::vector<Piece>> run(Dwarf_Attribute* attr, const Dwarf_Op* ops, size_t n) {
    std::vector<uint64_t> stack;
    std::vector<Piece> pieces;
    Piece current;  // what the operations so far describe
    bool described = false;
    auto pop = [&](uint64_t* v) {
      if (stack.empty()) return false;
      *v = stack.back();
      stack.pop_back();
      return true;
    };
    for (size_t i = 0; i < n; ++i) {
      const Dwarf_Op& op = ops[i];
      const uint8_t a = op.atom;
      uint64_t x, y;
      if (a >= DW_OP_lit0 && a <= DW_OP_lit31) {
        stack.push_back(a - DW_OP_lit0);
      } else if (a >= DW_OP_reg0 && a <= DW_OP_reg31) {
        current = {Piece::kRegister, uint64_t(a - DW_OP_reg0), {}, 0};
        described = true;
      } else if (a >= DW_OP_breg0 && a <= DW_OP_breg31) {
        stack.push_back(uint32_t(target_.reg(a - DW_OP_breg0) + int64_t(op.number)));
      } else {
        switch (a) {
          case DW_OP_addr:
          case DW_OP_const1u: case DW_OP_const2u: case DW_OP_const4u: case DW_OP_const8u:
          case DW_OP_constu:
            stack.push_back(op.number);
            break;
          case DW_OP_const1s: case DW_OP_const2s: case DW_OP_const4s: case DW_OP_const8s:
          case DW_OP_consts:
            stack.push_back(uint64_t(int64_t(op.number)));
            break;
          case DW_OP_regx:
            current = {Piece::kRegister, op.number, {}, 0};
            described = true;
            break;
          case DW_OP_bregx:
            stack.push_back(uint32_t(target_.reg(unsigned(op.number)) + int64_t(op.number2)));
            break;
          case DW_OP_fbreg: {
            const auto base = frame_base_ ? frame_base_() : std::nullopt;
            if (!base) return std::nullopt;
            stack.push_back(uint32_t(*base + int64_t(op.number)));
            break;
          }
          case DW_OP_call_frame_cfa: {
            const auto c = cfa_ ? cfa_() : std::nullopt;
            if (!c) return std::nullopt;
            stack.push_back(*c);
            break;
          }
          case DW_OP_dup:
            if (stack.empty()) return std::nullopt;
            stack.push_back(stack.back());
            break;
          case DW_OP_drop:
            if (!pop(&x)) return std::nullopt;
            break;
          case DW_OP_over:
            if (stack.size() < 2) return std::nullopt;
            stack.push_back(stack[stack.size() - 2]);
            break;
          case DW_OP_pick:
            if (op.number >= stack.size()) return std::nullopt;
            stack.push_back(stack[stack.size() - 1 - op.number]);
            break;
          case DW_OP_swap:
            if (stack.size() < 2) return std::nullopt;
            std::swap(stack[stack.size() - 1], stack[stack.size() - 2]);
            break;
          case DW_OP_rot:
            if (stack.size() < 3) return std::nullopt;
            std::rotate(stack.end() - 3, stack.end() - 1, stack.end());
            break;
          case DW_OP_deref:
          case DW_OP_deref_size: {
            const unsigned size = a == DW_OP_deref ? 4 : unsigned(op.number);
            if (!pop(&x) || size == 0 || size > 4) return std::nullopt;
            uint8_t b[4] = {};
            if (!target_.read(uint32_t(x), size, b)) return std::nullopt;
            stack.push_back(uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24));
            break;
          }
          case DW_OP_plus_uconst:
            if (!pop(&x)) return std::nullopt;
            stack.push_back(uint32_t(x + op.number));
            break;
          case DW_OP_neg: case DW_OP_not: case DW_OP_abs:
            if (!pop(&x)) return std::nullopt;
            stack.push_back(uint32_t(a == DW_OP_neg ? -x : a == DW_OP_not ? ~x
                                     : (int32_t(x) < 0 ? -x : x)));
            break;
          case DW_OP_plus: case DW_OP_minus: case DW_OP_mul: case DW_OP_and: case DW_OP_or:
          case DW_OP_xor: case DW_OP_shl: case DW_OP_shr: case DW_OP_shra: case DW_OP_div:
          case DW_OP_mod: case DW_OP_eq: case DW_OP_ne: case DW_OP_lt: case DW_OP_gt:
          case DW_OP_le: case DW_OP_ge: {
            if (!pop(&y) || !pop(&x)) return std::nullopt;
            const uint32_t ux = uint32_t(x), uy = uint32_t(y);
            const int32_t sx = int32_t(ux), sy = int32_t(uy);
            uint32_t r = 0;
            switch (a) {
              case DW_OP_plus: r = ux + uy; break;
              case DW_OP_minus: r = ux - uy; break;
              case DW_OP_mul: r = ux * uy; break;
              case DW_OP_and: r = ux & uy; break;
              case DW_OP_or: r = ux | uy; break;
              case DW_OP_xor: r = ux ^ uy; break;
              case DW_OP_shl: r = uy >= 32 ? 0 : ux << uy; break;
              case DW_OP_shr: r = uy >= 32 ? 0 : ux >> uy; break;
              case DW_OP_shra: r = uint32_t(sx >> std::min<uint32_t>(uy, 31)); break;
              case DW_OP_div:
                if (sy == 0) return std::nullopt;
                r = uint32_t(sx / sy);
                break;
              case DW_OP_mod:
                if (uy == 0) return std::nullopt;
                r = ux % uy;
                break;
              case DW_OP_eq: r = sx == sy; break;
              case DW_OP_ne: r = sx != sy; break;
              case DW_OP_lt: r = sx < sy; break;
              case DW_OP_gt: r = sx > sy; break;
              case DW_OP_le: r = sx <= sy; break;
              case DW_OP_ge: r = sx >= sy; break;
            }
            stack.push_back(r);
            break;
          }
          case DW_OP_skip:
          case DW_OP_bra: {
            if (a == DW_OP_bra) {
              if (!pop(&x)) return std::nullopt;
              if (x == 0) break;
            }
            // The operand is relative to the end of this operation (3 bytes).
            const uint64_t to = op.offset + 3 + int64_t(int16_t(op.number));
            size_t j = 0;
            while (j < n && ops[j].offset != to) ++j;
            if (j == n && to != (n ? ops[n - 1].offset + 1 : 0)) return std::nullopt;
            if (j <= i) return std::nullopt;  // no loops: each look ends
            i = j - 1;
            break;
          }
          case DW_OP_nop:
            break;
          case DW_OP_entry_value:
          case DW_OP_GNU_entry_value: {
            // Only a register's entry value (the block one DW_OP_regN), as
            // the compiler writes it for an argument whose register moved on.
            Dwarf_Attribute block;
            Dwarf_Op* inner = nullptr;
            size_t inner_len = 0;
            if (!entry_value_ || !attr || dwarf_getlocation_attr(attr, &op, &block) != 0 ||
                dwarf_getlocation(&block, &inner, &inner_len) != 0 || inner_len != 1 ||
                inner[0].atom < DW_OP_reg0 || inner[0].atom > DW_OP_reg31)
              return std::nullopt;
            const auto v = entry_value_(inner[0].atom - DW_OP_reg0);
            if (!v) return std::nullopt;
            stack.push_back(*v);
            break;
          }
          case DW_OP_stack_value:
            if (!pop(&x)) return std::nullopt;
            current = {Piece::kValue, x, {}, 0};
            described = true;
            break;
          case DW_OP_implicit_value: {
            Dwarf_Block block;
            if (dwarf_getlocation_implicit_value(attr, &op, &block) != 0) return std::nullopt;
            current = {Piece::kBytes, 0, std::vector<uint8_t>(block.data, block.data + block.length), 0};
            described = true;
            break;
          }
          case DW_OP_piece: {
            if (!described) {
              if (!stack.empty()) current = {Piece::kMemory, stack.back(), {}, 0};
              else current = {Piece::kMissing, 0, {}, 0};
            }
            current.size = op.number;
            pieces.push_back(current);
            stack.clear();
            current = Piece{};
            described = false;
            break;
          }
          case DW_OP_implicit_pointer:
          case DW_OP_GNU_implicit_pointer:
            current = {Piece::kSynthetic, 0, {}, 0};
            described = true;
            break;
          default:
            // Other entry values, typed operations: not
            // known at this pc without the caller's frame.
            return std::nullopt;
        }
      }
    }
    if (!pieces.empty() && !described && stack.empty()) return pieces;
    if (!described) {
      if (stack.empty()) return std::nullopt;
      current = {Piece::kMemory, stack.back(), {}, 0};
    }
    pieces.push_back(current);
    return pieces;
  }

 private:
  const DebugTarget& target_;
  std::function<std::optional<uint32_t>()> cfa_;
  std::function<std::optional<uint32_t>()> frame_base_;
  EntryValue entry_value_;
};

// The bytes the pieces describe, `size` of them.
Bytes gather(const std::vector<Piece>& pieces, uint64_t size, const DebugTarget& target) {
  Bytes b;
  b.data.assign(size, 0);
  b.known.assign(size, false);
  uint64_t at = 0;
  for (const Piece& p : pieces) {
    const uint64_t len = std::min<uint64_t>(p.size ? p.size : size - at, size - at);
    switch (p.kind) {
      case Piece::kMemory:
        if (pieces.size() == 1) b.address = uint32_t(p.value);
        for (uint64_t i = 0; i < len; ++i) {
          uint8_t byte;
          if (target.read(uint32_t(p.value + i), 1, &byte)) {
            b.data[at + i] = byte;
            b.known[at + i] = true;
          }
        }
        break;
      case Piece::kRegister:
        // A value wider than a register goes on into the next ones (r0:r1).
        for (uint64_t i = 0; i < len; ++i) {
          const unsigned reg = unsigned(p.value + i / 4);
          if (reg > 15) break;
          b.data[at + i] = uint8_t(target.reg(reg) >> (8 * (i % 4)));
          b.known[at + i] = true;
        }
        break;
      case Piece::kValue:
        for (uint64_t i = 0; i < len && i < 8; ++i) {
          b.data[at + i] = uint8_t(p.value >> (8 * i));
          b.known[at + i] = true;
        }
        break;
      case Piece::kBytes:
        for (uint64_t i = 0; i < len && i < p.bytes.size(); ++i) {
          b.data[at + i] = p.bytes[i];
          b.known[at + i] = true;
        }
        break;
      case Piece::kMissing:
      case Piece::kSynthetic:
        break;
    }
    at += len;
    if (at >= size) break;
  }
  return b;
}

// ---- values ----------------------------------------------------------------

uint64_t little(const Bytes& b, uint64_t at, uint64_t size) {
  uint64_t v = 0;
  for (uint64_t i = 0; i < size && i < 8 && at + i < b.data.size(); ++i) v |= uint64_t(b.data[at + i]) << (8 * i);
  return v;
}

bool known_range(const Bytes& b, uint64_t at, uint64_t size) {
  if (at + size > b.known.size()) return false;
  for (uint64_t i = 0; i < size; ++i)
    if (!b.known[at + i]) return false;
  return true;
}

std::string char_text(unsigned c) {
  switch (c) {
    case 0: return "'\\000'";
    case '\n': return "'\\n'";
    case '\t': return "'\\t'";
    case '\r': return "'\\r'";
    case '\'': return "'\\''";
    case '\\': return "'\\\\'";
  }
  if (c >= 0x20 && c < 0x7F) return std::string("'") + char(c) + "'";
  char buf[8];
  std::snprintf(buf, sizeof buf, "'\\%03o'", c & 0xFF);
  return buf;
}

std::string quoted(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') out += '\\', out += char(c);
    else if (c == '\n') out += "\\n";
    else if (c >= 0x20 && c < 0x7F) out += char(c);
    else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03o", c);
      out += buf;
    }
  }
  return out + "\"";
}

bool is_char_type(Dwarf_Die* type) {
  Dwarf_Die s;
  if (!strip(type, &s) || dwarf_tag(&s) != DW_TAG_base_type) return false;
  const auto enc = udata(&s, DW_AT_encoding);
  return type_size(&s) == 1 && enc &&
         (*enc == DW_ATE_signed_char || *enc == DW_ATE_unsigned_char || *enc == DW_ATE_UTF);
}

void cut(std::string& text) {
  if (text.size() > DebugInfo::kMaxValueText) {
    text.resize(DebugInfo::kMaxValueText - 3);
    text += "...";
  }
}

}  // namespace

struct DebugInfo::Impl {
  const DebugInfo& info;
  const DebugTarget& target;

  // "ballobject" or "ballobject+4" (as gdb writes it) for an address inside a symbol.
  std::string symbol_of(uint32_t address, bool code) const {
    std::string s = info.image_.symbolize(code ? address & ~1u : address);
    const size_t plus = s.find("+0x");
    if (plus != std::string::npos) s = s.substr(0, plus + 1) + std::to_string(std::strtoul(s.c_str() + plus + 3, nullptr, 16));
    return s;
  }

  void fill(DebugValue& v, Dwarf_Die* type, const Bytes& b, uint64_t at, int depth) const {
    v.type = type_name(type);
    v.size = uint32_t(type_size(type));
    if (b.address) v.address = *b.address + uint32_t(at);
    Dwarf_Die s;
    if (!strip(type, &s)) {
      v.value = "<void>";
      return;
    }
    const uint64_t size = type_size(&s);
    const int tag = dwarf_tag(&s);
    if (tag != DW_TAG_structure_type && tag != DW_TAG_class_type && tag != DW_TAG_union_type &&
        tag != DW_TAG_array_type && !known_range(b, at, size ? size : 1)) {
      v.available = false;
      v.value = "<optimized out>";
      return;
    }
    if (depth > kMaxDepth) {
      v.value = "{...}";
      return;
    }
    switch (tag) {
      case DW_TAG_base_type:
        v.value = base_text(&s, b, at, size);
        break;
      case DW_TAG_enumeration_type:
        v.value = enum_text(&s, b, at, size);
        break;
      case DW_TAG_pointer_type:
      case DW_TAG_reference_type:
      case DW_TAG_rvalue_reference_type:
        v.value = pointer_text(&s, uint32_t(little(b, at, 4)));
        break;
      case DW_TAG_structure_type:
      case DW_TAG_class_type:
      case DW_TAG_union_type:
        fill_struct(v, &s, b, at, depth);
        break;
      case DW_TAG_array_type:
        fill_array(v, &s, b, at, depth);
        break;
      default:
        v.value = hex(little(b, at, size));
        break;
    }
  }

  std::string base_text(Dwarf_Die* s, const Bytes& b, uint64_t at, uint64_t size) const {
    const uint64_t raw = little(b, at, size);
    const auto enc = udata(s, DW_AT_encoding).value_or(DW_ATE_unsigned);
    auto sign = [&](uint64_t x) {
      if (size >= 8) return int64_t(x);
      const uint64_t m = uint64_t(1) << (8 * size - 1);
      return int64_t((x ^ m) - m);
    };
    switch (enc) {
      case DW_ATE_boolean:
        return raw == 0 ? "false" : raw == 1 ? "true" : std::to_string(raw);
      case DW_ATE_float: {
        char buf[40];
        if (size == 4) {
          float f;
          const uint32_t w = uint32_t(raw);
          std::memcpy(&f, &w, 4);
          std::snprintf(buf, sizeof buf, "%g", double(f));
        } else if (size == 8) {
          double d;
          std::memcpy(&d, &raw, 8);
          std::snprintf(buf, sizeof buf, "%g", d);
        } else {
          return hex(raw);
        }
        return buf;
      }
      case DW_ATE_signed_char:
        return std::to_string(sign(raw)) + " " + char_text(unsigned(raw));
      case DW_ATE_unsigned_char:
      case DW_ATE_UTF:
        return std::to_string(raw) + " " + char_text(unsigned(raw));
      case DW_ATE_signed:
        return std::to_string(sign(raw));
      default:
        return std::to_string(raw);
    }
  }

  std::string enum_text(Dwarf_Die* s, const Bytes& b, uint64_t at, uint64_t size) const {
    const uint64_t raw = little(b, at, size);
    const uint64_t m = size >= 8 ? 0 : uint64_t(1) << (8 * size - 1);
    const int64_t as_signed = size >= 8 ? int64_t(raw) : int64_t((raw ^ m) - m);
    Dwarf_Die child;
    if (dwarf_child(s, &child) == 0) {
      do {
        if (dwarf_tag(&child) != DW_TAG_enumerator) continue;
        Dwarf_Attribute attr;
        if (!dwarf_attr(&child, DW_AT_const_value, &attr)) continue;
        Dwarf_Word u = 0;
        Dwarf_Sword sv = 0;
        const bool has_u = dwarf_formudata(&attr, &u) == 0;
        const bool has_s = dwarf_formsdata(&attr, &sv) == 0;
        const uint64_t mask = size >= 8 ? ~uint64_t(0) : (uint64_t(1) << (8 * size)) - 1;
        if ((has_u && (u & mask) == raw) || (has_s && sv == as_signed)) return die_name(&child);
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    return std::to_string(raw);
  }

  std::string pointer_text(Dwarf_Die* s, uint32_t value) const {
    std::string text = hex(value);
    Dwarf_Die target_type, ts;
    const bool typed = die_type(s, &target_type);
    const bool code = typed && strip(&target_type, &ts) && dwarf_tag(&ts) == DW_TAG_subroutine_type;
    const std::string sym = symbol_of(value, code);
    if (!sym.empty()) text += " <" + sym + ">";
    // A string's first characters, where it is one in readable memory.
    if (typed && is_char_type(&target_type)) {
      std::string str;
      for (uint32_t i = 0; i < 64; ++i) {
        uint8_t c;
        if (!target.read(value + i, 1, &c)) {
          str.clear();
          break;
        }
        if (c == 0) break;
        str += char(c);
      }
      if (!str.empty()) text += " " + quoted(str);
    }
    return text;
  }

  void fill_struct(DebugValue& v, Dwarf_Die* s, const Bytes& b, uint64_t at, int depth) const {
    Dwarf_Die child;
    std::string text = "{";
    bool any_known = false;
    if (dwarf_child(s, &child) == 0) {
      do {
        const int tag = dwarf_tag(&child);
        if (tag != DW_TAG_member && tag != DW_TAG_inheritance) continue;
        if (has_flag(&child, DW_AT_declaration) || has_flag(&child, DW_AT_external)) continue;  // static members
        Dwarf_Die mtype;
        if (!die_type(&child, &mtype)) continue;
        DebugValue m;
        m.name = tag == DW_TAG_inheritance ? "<" + type_name(&mtype) + ">" : die_name(&child);
        const uint64_t offset = udata(&child, DW_AT_data_member_location).value_or(0);
        const auto bit_size = udata(&child, DW_AT_bit_size);
        if (bit_size) {
          fill_bitfield(m, &child, &mtype, b, at, *bit_size);
        } else {
          fill(m, &mtype, b, at + offset, depth + 1);
        }
        any_known = any_known || m.available;
        if (text.size() > 1) text += ", ";
        if (text.size() < kMaxValueText) text += m.name + " = " + m.value;
        v.members.push_back(std::move(m));
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    v.value = text + "}";
    if (!v.members.empty() && !any_known) {
      v.available = false;
      v.value = "<optimized out>";
    }
    cut(v.value);
  }

  void fill_bitfield(DebugValue& m, Dwarf_Die* member, Dwarf_Die* type, const Bytes& b, uint64_t at,
                     uint64_t bits) const {
    m.type = type_name(type);
    m.size = uint32_t(type_size(type));
    // DWARF 4+: the first bit from the start of the struct; before it, from
    // the top of a storage unit of byte_size bytes.
    uint64_t first = 0;
    if (auto d = udata(member, DW_AT_data_bit_offset)) {
      first = *d;
    } else {
      const uint64_t unit = udata(member, DW_AT_byte_size).value_or(type_size(type));
      const uint64_t loc = udata(member, DW_AT_data_member_location).value_or(0);
      const uint64_t off = udata(member, DW_AT_bit_offset).value_or(0);
      first = loc * 8 + unit * 8 - off - bits;
    }
    const uint64_t byte = first / 8, shift = first % 8;
    const uint64_t span = (shift + bits + 7) / 8;
    if (!known_range(b, at + byte, span) || bits > 56) {
      m.available = false;
      m.value = "<optimized out>";
      return;
    }
    uint64_t raw = (little(b, at + byte, span) >> shift) & ((uint64_t(1) << bits) - 1);
    Dwarf_Die s;
    bool is_signed = false;
    if (strip(type, &s) && dwarf_tag(&s) == DW_TAG_base_type) {
      const auto enc = udata(&s, DW_AT_encoding).value_or(0);
      is_signed = enc == DW_ATE_signed || enc == DW_ATE_signed_char;
    }
    if (is_signed && (raw >> (bits - 1)) & 1) m.value = std::to_string(int64_t(raw | ~((uint64_t(1) << bits) - 1)));
    else if (strip(type, &s) && dwarf_tag(&s) == DW_TAG_enumeration_type) {
      Bytes one;
      one.data.resize(8);
      one.known.assign(8, true);
      for (int i = 0; i < 8; ++i) one.data[i] = uint8_t(raw >> (8 * i));
      m.value = enum_text(&s, one, 0, std::min<uint64_t>(type_size(&s), 8));
    } else {
      m.value = std::to_string(raw);
    }
  }

  void fill_array(DebugValue& v, Dwarf_Die* s, const Bytes& b, uint64_t at, int depth) const {
    Dwarf_Die elem;
    if (!die_type(s, &elem)) return;
    // The dimensions, the first outermost: int a[2][3] is 2 of int [3].
    std::vector<uint64_t> dims;
    Dwarf_Die child;
    if (dwarf_child(s, &child) == 0) {
      do {
        if (dwarf_tag(&child) != DW_TAG_subrange_type) continue;
        if (auto c = udata(&child, DW_AT_count)) dims.push_back(*c);
        else if (auto u = udata(&child, DW_AT_upper_bound)) dims.push_back(*u + 1);
        else dims.push_back(0);
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    if (dims.empty()) dims.push_back(0);
    fill_dims(v, &elem, dims, 0, b, at, depth);
  }

  void fill_dims(DebugValue& v, Dwarf_Die* elem, const std::vector<uint64_t>& dims, size_t d, const Bytes& b,
                 uint64_t at, int depth) const {
    uint64_t stride = type_size(elem);
    for (size_t k = d + 1; k < dims.size(); ++k) stride *= dims[k];
    const uint64_t count = dims[d];
    // A char array reads as the string it holds, up to its first NUL.
    if (d + 1 == dims.size() && is_char_type(elem) && known_range(b, at, count)) {
      std::string str;
      for (uint64_t i = 0; i < count && b.data[at + i]; ++i) str += char(b.data[at + i]);
      v.value = quoted(str);
    }
    std::string text = "{";
    bool any_known = false;
    // A run of kRepeats or more equal elements is written once with its
    // count, as gdb does: "0 <repeats 20 times>".
    constexpr uint64_t kRepeats = 10;
    std::string run_value;
    uint64_t run = 0;
    auto flush = [&] {
      if (run == 0 || text.size() >= kMaxValueText) return;
      if (run >= kRepeats) {
        if (text.size() > 1) text += ", ";
        text += run_value + " <repeats " + std::to_string(run) + " times>";
      } else {
        for (uint64_t k = 0; k < run; ++k) {
          if (text.size() > 1) text += ", ";
          text += run_value;
        }
      }
      run = 0;
    };
    for (uint64_t i = 0; i < count; ++i) {
      DebugValue e;
      e.name = "[" + std::to_string(i) + "]";
      if (d + 1 < dims.size()) {
        e.type = type_name(elem);
        for (size_t k = d + 1; k < dims.size(); ++k) e.type += (k == d + 1 ? " [" : "[") + std::to_string(dims[k]) + "]";
        e.size = uint32_t(stride);
        if (b.address) e.address = *b.address + uint32_t(at + i * stride);
        fill_dims(e, elem, dims, d + 1, b, at + i * stride, depth + 1);
      } else {
        fill(e, elem, b, at + i * stride, depth + 1);
      }
      any_known = any_known || e.available;
      if (run > 0 && e.value != run_value) flush();
      run_value = e.value;
      ++run;
      if (v.members.size() < kMaxElements) v.members.push_back(std::move(e));
      else if (text.size() >= kMaxValueText) break;
    }
    flush();
    if (v.value.empty()) {
      v.value = text + "}";
      cut(v.value);
    }
    if (count > 0 && !any_known) {
      v.available = false;
      v.value = "<optimized out>";
    }
  }

  // A variable's DIE at the pc: its location evaluated and its value read.
  DebugValue variable(Dwarf_Die* var, uint32_t pc, const std::function<std::optional<uint32_t>()>& cfa,
                      const std::function<std::optional<uint32_t>()>& frame_base) const {
    DebugValue v;
    v.name = die_name(var);
    Dwarf_Die type;
    if (!die_type(var, &type)) {
      v.type = "?";
      v.value = "<no type>";
      v.available = false;
      return v;
    }
    v.type = type_name(&type);
    const uint64_t size = type_size(&type);
    v.size = uint32_t(size);
    Dwarf_Attribute attr;
    // A constant the compiler kept only as its value.
    if (dwarf_attr_integrate(var, DW_AT_const_value, &attr)) {
      Bytes b;
      b.data.assign(size, 0);
      b.known.assign(size, true);
      Dwarf_Block block;
      Dwarf_Word u;
      if (dwarf_formblock(&attr, &block) == 0) {
        for (uint64_t i = 0; i < size && i < block.length; ++i) b.data[i] = block.data[i];
      } else if (dwarf_formudata(&attr, &u) == 0) {
        for (uint64_t i = 0; i < size && i < 8; ++i) b.data[i] = uint8_t(u >> (8 * i));
      }
      fill(v, &type, b, 0, 0);
      return v;
    }
    if (!dwarf_attr(var, DW_AT_location, &attr)) {
      v.available = false;
      v.value = "<optimized out>";
      return v;
    }
    Dwarf_Op* ops = nullptr;
    size_t len = 0;
    const int n = dwarf_getlocation_addr(&attr, pc, &ops, &len, 1);
    if (n <= 0 || len == 0) {
      v.available = false;
      v.value = "<optimized out>";
      return v;
    }
    Evaluator eval(target, cfa, frame_base, [&](unsigned reg) { return entry_value(reg, pc); });
    const auto pieces = eval.run(&attr, ops, len);
    if (!pieces || size == 0) {
      v.available = false;
      v.value = "<optimized out>";
      return v;
    }
    if (pieces->size() == 1 && (*pieces)[0].kind == Piece::kSynthetic) {
      v.available = false;
      v.value = "<synthetic pointer>";
      return v;
    }
    const Bytes b = gather(*pieces, size, target);
    fill(v, &type, b, 0, 0);
    if (!b.any_known()) {
      v.available = false;
      v.value = b.address ? "<unreadable at " + hex8(*b.address) + ">" : "<optimized out>";
    }
    v.type = type_name(&type);
    return v;
  }

  // The caller's registers at the return from the frame at `pc`, as the
  // call frame information restores them (sp the CFA, pc the return
  // address); a register it cannot restore reads as it is now.
  std::optional<std::array<uint32_t, 16>> caller_registers(uint32_t pc) const {
    Dwarf_CFI* cfi = dwarf_getcfi(as_dwarf(info.dwarf_));
    const auto c = cfa(pc);
    if (!cfi || !c) return std::nullopt;
    Dwarf_Frame* frame = nullptr;
    if (dwarf_cfi_addrframe(cfi, pc, &frame) != 0 || !frame) return std::nullopt;
    std::array<uint32_t, 16> regs{};
    for (unsigned r = 0; r < 16; ++r) regs[r] = target.reg(r);
    const uint32_t cfa_value = *c;
    Evaluator eval(target, [cfa_value] { return std::optional<uint32_t>(cfa_value); }, nullptr);
    for (unsigned r = 0; r <= 14; ++r) {
      Dwarf_Op mem[3];
      Dwarf_Op* ops = nullptr;
      size_t n = 0;
      if (r == 13 || dwarf_frame_register(frame, int(r), mem, &ops, &n) != 0 || n == 0) continue;
      const auto pieces = eval.run(nullptr, ops, n);
      if (!pieces || pieces->size() != 1) continue;
      const Piece& p = (*pieces)[0];
      uint8_t b[4];
      if (p.kind == Piece::kMemory && target.read(uint32_t(p.value), 4, b))
        regs[r] = uint32_t(b[0] | b[1] << 8 | b[2] << 16 | uint32_t(b[3]) << 24);
      else if (p.kind == Piece::kValue)
        regs[r] = uint32_t(p.value);
    }
    std::free(frame);
    regs[13] = cfa_value;
    regs[15] = regs[14] & ~1u;
    return regs;
  }

  // The call site in the caller's code whose call returns to `ret`.
  static bool find_call_site(Dwarf_Die* parent, uint32_t ret, Dwarf_Die* out, int depth = 0) {
    Dwarf_Die child;
    if (depth > 16 || dwarf_child(parent, &child) != 0) return false;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_call_site || tag == DW_TAG_GNU_call_site) {
        Dwarf_Attribute attr;
        Dwarf_Addr a = 0;
        if ((dwarf_attr(&child, DW_AT_call_return_pc, &attr) || dwarf_attr(&child, DW_AT_low_pc, &attr)) &&
            dwarf_formaddr(&attr, &a) == 0 && uint32_t(a) == ret) {
          *out = child;
          return true;
        }
      } else if (tag == DW_TAG_lexical_block || tag == DW_TAG_inlined_subroutine) {
        if (find_call_site(&child, ret, out, depth + 1)) return true;
      }
    } while (dwarf_siblingof(&child, &child) == 0);
    return false;
  }

  // Register `reg` as the function at `pc` was entered with it: the value
  // its caller's call site says it passed there (DW_AT_call_value),
  // evaluated in the caller's frame.
  std::optional<uint32_t> entry_value(unsigned reg, uint32_t pc) const {
    const auto caller = caller_registers(pc);
    if (!caller) return std::nullopt;
    const uint32_t ret = (*caller)[15];

    Dwarf* dw = as_dwarf(info.dwarf_);
    Dwarf_Die cu;
    if (!dwarf_addrdie(dw, ret - 1, &cu)) return std::nullopt;
    Dwarf_Die* scopes = nullptr;
    const int n = dwarf_getscopes(&cu, ret - 1, &scopes);
    std::optional<uint32_t> result;
    Dwarf_Die site;
    int outer = -1;
    for (int i = 0; i < n; ++i)
      if (dwarf_tag(&scopes[i]) == DW_TAG_subprogram && dwarf_haspc(&scopes[i], ret - 1) > 0) outer = i;
    // The caller's own function (dwarf_getscopes leaves it out where the
    // call lies in code inlined into it).
    Dwarf_Die caller_fn;
    bool have_caller = outer >= 0;
    if (have_caller) caller_fn = scopes[outer];
    else if (const Function* physical = info.function_at(ret - 1))
      have_caller = dwarf_offdie(dw, physical->die, &caller_fn) != nullptr;
    if (have_caller && find_call_site(&caller_fn, ret, &site)) {
      DebugTarget caller_target;
      const std::array<uint32_t, 16> regs = *caller;
      caller_target.reg = [regs](unsigned r) { return r < 16 ? regs[r] : 0u; };
      caller_target.read = target.read;
      Impl in_caller{info, caller_target};
      Dwarf_Die param;
      if (dwarf_child(&site, &param) == 0) {
        do {
          const int tag = dwarf_tag(&param);
          if (tag != DW_TAG_call_site_parameter && tag != DW_TAG_GNU_call_site_parameter) continue;
          Dwarf_Attribute loc, value;
          Dwarf_Op* ops = nullptr;
          size_t len = 0;
          if (!dwarf_attr(&param, DW_AT_location, &loc) || dwarf_getlocation(&loc, &ops, &len) != 0 || len != 1 ||
              ops[0].atom != DW_OP_reg0 + reg)
            continue;
          if (!dwarf_attr(&param, DW_AT_call_value, &value) && !dwarf_attr(&param, DW_AT_GNU_call_site_value, &value))
            break;
          if (dwarf_getlocation(&value, &ops, &len) != 0 || len == 0) break;
          Evaluator eval(caller_target, [&] { return in_caller.cfa(ret); }, nullptr);
          const auto pieces = eval.run(&value, ops, len);
          if (pieces && pieces->size() == 1) {
            const Piece& p = (*pieces)[0];
            // A call value is a DWARF expression whose result is the value itself.
            if (p.kind == Piece::kMemory || p.kind == Piece::kValue) result = uint32_t(p.value);
            else if (p.kind == Piece::kRegister) result = caller_target.reg(unsigned(p.value));
          }
          break;
        } while (dwarf_siblingof(&param, &param) == 0);
      }
    }
    std::free(scopes);
    return result;
  }

  std::optional<uint32_t> cfa(uint32_t pc) const {
    Dwarf_CFI* cfi = dwarf_getcfi(as_dwarf(info.dwarf_));
    if (!cfi) return std::nullopt;
    Dwarf_Frame* frame = nullptr;
    if (dwarf_cfi_addrframe(cfi, pc, &frame) != 0 || !frame) return std::nullopt;
    Dwarf_Op* ops = nullptr;
    size_t n = 0;
    std::optional<uint32_t> result;
    if (dwarf_frame_cfa(frame, &ops, &n) == 0 && n > 0) {
      Evaluator eval(target, nullptr, nullptr);
      const auto pieces = eval.run(nullptr, ops, n);
      if (pieces && pieces->size() == 1 && (*pieces)[0].kind == Piece::kMemory) result = uint32_t((*pieces)[0].value);
    }
    std::free(frame);
    return result;
  }
};

DebugInfo::DebugInfo(const ElfImage& image) : image_(image) {
  fd_ = ::open(image.path().c_str(), O_RDONLY | O_CLOEXEC);
  if (fd_ < 0) {
    error_ = "cannot read " + image.path();
    return;
  }
  Dwarf* dw = dwarf_begin(fd_, DWARF_C_READ);
  if (!dw) {
    error_ = "the image has no debug information (" + std::string(dwarf_errmsg(-1)) + ")";
    return;
  }
  dwarf_ = dw;
  // The index: every function with its ranges, every global by name.
  std::function<void(Dwarf_Die*, const std::string&, bool)> walk = [&](Dwarf_Die* parent, const std::string& scope,
                                                                        bool top) {
    Dwarf_Die child;
    if (dwarf_child(parent, &child) != 0) return;
    do {
      const int tag = dwarf_tag(&child);
      if (tag == DW_TAG_subprogram) {
        Dwarf_Addr base, start, end;
        ptrdiff_t off = 0;
        const std::string name = die_name(&child);
        while ((off = dwarf_ranges(&child, off, &base, &start, &end)) > 0)
          if (end > start) functions_.push_back({name, uint32_t(start), uint32_t(end), dwarf_dieoffset(&child)});
      } else if (tag == DW_TAG_namespace) {
        const char* n = dwarf_diename(&child);
        walk(&child, scope + (n ? n : "(anonymous namespace)") + "::", top);
      } else if (tag == DW_TAG_variable && top) {
        Dwarf_Attribute attr;
        const bool located =
            dwarf_attr(&child, DW_AT_location, &attr) || dwarf_attr(&child, DW_AT_const_value, &attr);
        const char* n = dwarf_diename(&child);
        if (located && n && !has_flag(&child, DW_AT_declaration)) {
          // A definition through DW_AT_specification is named by its declaration's scope.
          const std::string full = dwarf_attr(&child, DW_AT_specification, &attr) ? n : scope + n;
          globals_.push_back({full, dwarf_dieoffset(&child)});
        }
      }
    } while (dwarf_siblingof(&child, &child) == 0);
  };
  Dwarf_Off off = 0, next = 0;
  size_t header = 0;
  while (dwarf_nextcu(dw, off, &next, &header, nullptr, nullptr, nullptr) == 0) {
    Dwarf_Die cu;
    if (dwarf_offdie(dw, off + header, &cu)) walk(&cu, "", true);
    off = next;
  }
  std::sort(functions_.begin(), functions_.end(),
            [](const Function& a, const Function& b) { return a.low < b.low; });
  std::sort(globals_.begin(), globals_.end(), [](const Global& a, const Global& b) { return a.name < b.name; });
  globals_.erase(std::unique(globals_.begin(), globals_.end(),
                             [](const Global& a, const Global& b) { return a.name == b.name; }),
                 globals_.end());
  if (empty()) error_ = "the image has no debug information";
}

DebugInfo::~DebugInfo() {
  if (dwarf_) dwarf_end(as_dwarf(dwarf_));
  if (fd_ >= 0) ::close(fd_);
}

const DebugInfo::Function* DebugInfo::function_at(uint32_t pc) const {
  // The innermost range that holds the pc (the last one starting at or before it that does).
  const Function* best = nullptr;
  for (const Function& f : functions_) {
    if (f.low > pc) break;
    if (pc < f.high && (!best || f.high - f.low <= best->high - best->low)) best = &f;
  }
  return best;
}

std::vector<std::string> DebugInfo::global_names() const {
  std::vector<std::string> names;
  for (const Global& g : globals_) names.push_back(g.name);
  return names;
}

std::optional<uint32_t> DebugInfo::cfa(uint32_t pc, const DebugTarget& target) const {
  if (!dwarf_) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  return Impl{*this, target}.cfa(pc);
}

DebugFrame DebugInfo::frame(const DebugTarget& target) const {
  DebugFrame f;
  f.pc = target.reg(15) & ~1u;
  if (!dwarf_) return f;
  std::lock_guard<std::mutex> lock(mutex_);
  Impl impl{*this, target};
  Dwarf* dw = as_dwarf(dwarf_);
  Dwarf_Die cu;
  if (!dwarf_addrdie(dw, f.pc, &cu)) return f;
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes(&cu, f.pc, &scopes);
  if (n <= 0) return f;
  // The innermost function (an inlined one too) ends the frame's scopes;
  // the frame base is the outermost subprogram's, where the code lies.
  int fn = -1, outer = -1;
  for (int i = 0; i < n; ++i) {
    const int tag = dwarf_tag(&scopes[i]);
    if ((tag == DW_TAG_subprogram || tag == DW_TAG_inlined_subroutine) && fn < 0) fn = i;
    // The concrete function that holds the code, not an inlined one's
    // abstract definition (a class's member declaration, say), which
    // dwarf_getscopes lists after an inlined instance.
    if (tag == DW_TAG_subprogram && dwarf_haspc(&scopes[i], f.pc) > 0) outer = i;
  }
  if (fn < 0) {
    std::free(scopes);
    return f;
  }
  f.function = die_name(&scopes[fn]);
  // After an inlined instance dwarf_getscopes goes on with its abstract
  // definition's scopes, not with the function it was expanded into: that
  // one is the function of the index whose code holds the pc.
  Dwarf_Die outer_die = scopes[outer >= 0 ? outer : fn];
  if (outer < 0) {
    if (const Function* physical = function_at(f.pc); physical && dwarf_offdie(dw, physical->die, &outer_die))
      outer = n;  // found outside the scopes
  }
  if (outer >= 0 && outer != fn) f.inlined_into = die_name(&outer_die);
  std::optional<std::optional<uint32_t>> cfa_memo;
  const std::function<std::optional<uint32_t>()> cfa = [&]() {
    if (!cfa_memo) cfa_memo = impl.cfa(f.pc);
    return *cfa_memo;
  };
  f.cfa = cfa();
  const std::function<std::optional<uint32_t>()> frame_base = [&]() -> std::optional<uint32_t> {
    Dwarf_Attribute attr;
    if (!dwarf_attr_integrate(&outer_die, DW_AT_frame_base, &attr)) return std::nullopt;
    Dwarf_Op* ops = nullptr;
    size_t len = 0;
    if (dwarf_getlocation_addr(&attr, f.pc, &ops, &len, 1) <= 0 || len == 0) return std::nullopt;
    Evaluator eval(target, cfa, nullptr);
    const auto pieces = eval.run(&attr, ops, len);
    if (!pieces || pieces->size() != 1) return std::nullopt;
    const Piece& p = (*pieces)[0];
    // DW_OP_call_frame_cfa leaves an address; DW_OP_regN names the
    // register that holds the base (r7 at -O0 without CFA-based bases).
    if (p.kind == Piece::kMemory) return uint32_t(p.value);
    if (p.kind == Piece::kRegister) return target.reg(unsigned(p.value));
    return std::nullopt;
  };
  for (int i = fn; i >= 0; --i) {
    Dwarf_Die child;
    std::vector<uint64_t> concrete;  // the abstract entries this instance has
    if (dwarf_child(&scopes[i], &child) == 0) {
      do {
        const int tag = dwarf_tag(&child);
        Dwarf_Attribute origin;
        Dwarf_Die abstract;
        if (dwarf_attr(&child, DW_AT_abstract_origin, &origin) && dwarf_formref_die(&origin, &abstract))
          concrete.push_back(dwarf_dieoffset(&abstract));
        if (tag != DW_TAG_formal_parameter && tag != DW_TAG_variable) continue;
        if (has_flag(&child, DW_AT_declaration) || !dwarf_diename(&child)) continue;
        DebugValue v = impl.variable(&child, f.pc, cfa, frame_base);
        (tag == DW_TAG_formal_parameter && i == fn ? f.arguments : f.locals).push_back(std::move(v));
      } while (dwarf_siblingof(&child, &child) == 0);
    }
    // An inlined or out-of-line instance lists only what the compiler kept:
    // the source's other arguments and locals (those of its blocks the
    // instance has no block for too) are there, optimized out, as gdb shows them.
    Dwarf_Attribute origin;
    Dwarf_Die abstract;
    if (!dwarf_attr(&scopes[i], DW_AT_abstract_origin, &origin) || !dwarf_formref_die(&origin, &abstract)) continue;
    std::function<void(Dwarf_Die*, bool, int)> left_out = [&](Dwarf_Die* parent, bool top, int depth) {
      Dwarf_Die a;
      if (depth > 16 || dwarf_child(parent, &a) != 0) return;
      do {
        const int tag = dwarf_tag(&a);
        if (top && std::find(concrete.begin(), concrete.end(), dwarf_dieoffset(&a)) != concrete.end()) continue;
        if (tag == DW_TAG_lexical_block) {
          left_out(&a, false, depth + 1);
          continue;
        }
        if (tag != DW_TAG_formal_parameter && tag != DW_TAG_variable) continue;
        if (has_flag(&a, DW_AT_declaration) || !dwarf_diename(&a)) continue;
        DebugValue v;
        v.name = die_name(&a);
        Dwarf_Die type;
        if (die_type(&a, &type)) {
          v.type = type_name(&type);
          v.size = uint32_t(type_size(&type));
        }
        v.available = false;
        v.value = "<optimized out>";
        (tag == DW_TAG_formal_parameter && i == fn && top ? f.arguments : f.locals).push_back(std::move(v));
      } while (dwarf_siblingof(&a, &a) == 0);
    };
    left_out(&abstract, true, 0);
  }
  std::free(scopes);
  return f;
}

std::vector<DebugValue> DebugInfo::globals(const DebugTarget& target) const {
  std::vector<DebugValue> out;
  if (!dwarf_) return out;
  std::lock_guard<std::mutex> lock(mutex_);
  Impl impl{*this, target};
  for (const Global& g : globals_) {
    Dwarf_Die die;
    if (!dwarf_offdie(as_dwarf(dwarf_), g.die, &die)) continue;
    DebugValue v = impl.variable(&die, 0, nullptr, nullptr);
    v.name = g.name;
    out.push_back(std::move(v));
  }
  return out;
}

std::optional<DebugValue> DebugInfo::global(const std::string& name, const DebugTarget& target) const {
  if (!dwarf_) return std::nullopt;
  auto it = std::lower_bound(globals_.begin(), globals_.end(), name,
                             [](const Global& g, const std::string& n) { return g.name < n; });
  if (it == globals_.end() || it->name != name) return std::nullopt;
  std::lock_guard<std::mutex> lock(mutex_);
  Dwarf_Die die;
  if (!dwarf_offdie(as_dwarf(dwarf_), it->die, &die)) return std::nullopt;
  DebugValue v = Impl{*this, target}.variable(&die, 0, nullptr, nullptr);
  v.name = name;
  return v;
}

std::optional<DebugValue> DebugInfo::variable(const std::string& name, const DebugTarget& target) const {
  const DebugFrame f = frame(target);
  // The innermost block's variable of that name hides the outer ones.
  for (auto it = f.locals.rbegin(); it != f.locals.rend(); ++it)
    if (it->name == name) return *it;
  for (const DebugValue& v : f.arguments)
    if (v.name == name) return v;
  return global(name, target);
}

std::string debug_value_line(const DebugValue& v) { return v.name + " = " + v.value; }

unsigned DebugInfo::inline_depth(uint32_t pc) const {
  if (!dwarf_) return 0;
  std::lock_guard<std::mutex> lock(mutex_);
  Dwarf_Die cu;
  pc &= ~1u;
  if (!dwarf_addrdie(as_dwarf(dwarf_), pc, &cu)) return 0;
  Dwarf_Die* scopes = nullptr;
  const int n = dwarf_getscopes(&cu, pc, &scopes);
  unsigned depth = 0;
  for (int i = 0; i < n; ++i)
    if (dwarf_tag(&scopes[i]) == DW_TAG_inlined_subroutine) ++depth;
  std::free(scopes);
  return depth;
}

}  // namespace labsim
