// Fills the decoder table's syntax templates with the fields of an
// instruction. Template escapes: %R reg, %I imm, %S shift (0 means 32),
// %W imm*4, %H imm*2, %L register list, %B branch target, %C condition,
// %P CPS effect, %Y special register, %! LDM writeback; each followed by
// the field letter of the pattern (except %!).
#include "sim/cpu/disasm.h"
#include "sim/cpu/hex.h"

#include <cstdio>

#include "sim/cpu/alu.h"
#include "sim/cpu/decoder.h"

namespace labsim {

namespace {

// Renders one instruction as text: the halfwords are joined into a word and matched against the
// encoding tables, then the matched entry's syntax string is copied out with its escapes replaced
// by decoded fields. Nothing is read from the machine's memory, so the caller supplies the
// halfwords, and the address serves just to compute branch targets.
std::string reg_name(uint32_t r) {
  static const char* const kNames[16] = {"r0", "r1", "r2",  "r3",  "r4", "r5", "r6", "r7",
                                         "r8", "r9", "r10", "r11", "r12", "sp", "lr", "pc"};
  return kNames[r & 15u];
}


}  // namespace

std::string disassemble(uint32_t addr, uint16_t first, uint16_t second) {
  return disassemble_parts(addr, first, second).text;
}

Disassembly disassemble_parts(uint32_t addr, uint16_t first, uint16_t second) {
  Disassembly d;
  bool wide = is_wide(first);
  d.size = wide ? 4 : 2;
  uint32_t word = wide ? (uint32_t{first} << 16) | second : first;
  const Encoding* e = wide ? match32(word) : match16(first);
  if (e == nullptr) {
    char buf[32];
    std::snprintf(buf, sizeof buf, wide ? "undefined 0x%08X" : "undefined 0x%04X", word);
    d.text = buf;
    return d;
  }
  const std::string name = e->name;
  d.call = name.starts_with("BL T1") || name.starts_with("BLX (register)");
  d.ret = name.starts_with("BX T1") || (name.starts_with("POP T1") && (first & 0x0100) != 0);
  std::string& out = d.text;
  for (const char* p = e->syntax; *p != 0; ++p) {
    if (*p != '%') {
      out += *p;
      continue;
    }
    char kind = *++p;
    if (kind == '!') {
      uint32_t n = encoding_field(*e, word, 'n');
      if (((encoding_field(*e, word, 'r') >> n) & 1u) == 0) out += '!';
      continue;
    }
    char letter = *++p;
    uint32_t v = encoding_field(*e, word, letter);
    switch (kind) {
      case 'R': out += reg_name(v); break;
      case 'I': out += std::to_string(v); break;
      case 'S': out += std::to_string(v == 0 ? 32 : v); break;
      case 'W':
        out += std::to_string(v * 4);
        // A load from the literal pool: the word-aligned pc plus the offset.
        if (name.starts_with("LDR (literal)")) d.literal = ((addr + 4) & ~3u) + v * 4;
        break;
      case 'H': out += std::to_string(v * 2); break;
      case 'C': {
        static const char* const kConds[16] = {"eq", "ne", "cs", "cc", "mi", "pl", "vs", "vc",
                                               "hi", "ls", "ge", "lt", "gt", "le", "", ""};
        out += kConds[branch_condition(static_cast<uint16_t>(word))];
        break;
      }
      case 'P': out += v != 0 ? "id" : "ie"; break;
      case 'Y': {
        switch (v) {
          case 0: out += "apsr"; break;
          case 1: out += "iapsr"; break;
          case 2: out += "eapsr"; break;
          case 3: out += "xpsr"; break;
          case 5: out += "ipsr"; break;
          case 6: out += "epsr"; break;
          case 7: out += "iepsr"; break;
          case 8: out += "msp"; break;
          case 9: out += "psp"; break;
          case 16: out += "primask"; break;
          case 20: out += "control"; break;
          default: out += "sysm" + std::to_string(v); break;
        }
        break;
      }
      case 'L': {
        uint32_t list = v;
        if (encoding_field(*e, word, 'M') != 0) list |= 1u << 14;
        if (encoding_field(*e, word, 'P') != 0) list |= 1u << 15;
        out += '{';
        bool any = false;
        for (unsigned i = 0; i < 16; ++i) {
          if ((list >> i) & 1u) {
            if (any) out += ", ";
            out += reg_name(i);
            any = true;
          }
        }
        out += '}';
        break;
      }
      case 'B': {
        uint32_t target;
        if (wide) {
          target = addr + 4 + bl_offset(word);
        } else {
          unsigned bits = 1;
          for (const char* q = e->pattern; *q != 0; ++q) bits += *q == letter ? 1u : 0u;
          target = addr + 4 + sign_extend(v << 1, bits);
        }
        out += hex(target);
        d.target = target;
        break;
      }
      default: out += '?'; break;
    }
  }
  return d;
}

}  // namespace labsim
