// Lint of a case's run from its trace (see lint.h).
#include "sim/session/checks/lint.h"

#include <cstdio>
#include <map>
#include <tuple>

namespace labsim::checks {
namespace {

constexpr uint32_t kIser0 = 0xE000E100u, kIser1 = 0xE000E104u;

std::string hex8(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "0x%08x", v);
  return b;
}

std::string times(uint64_t n) { return n == 1 ? "1 time" : std::to_string(n) + " times"; }

// Where a segment's bytes are, to compare code after the run with the image.
std::optional<uint8_t> image_byte(const ElfImage& image, uint32_t addr) {
  for (const Segment& s : image.segments()) {
    if (addr >= s.address && addr - s.address < s.bytes.size()) return s.bytes[addr - s.address];
  }
  return std::nullopt;
}

}  // namespace

std::vector<LintWarning> lint(const Trace& t) {
  Machine& m = *t.machine;
  std::vector<LintWarning> out;

  // Accesses the register map does not list, as the bus saw them; counted
  // here by place (pc, address, width, direction) from the log.
  std::map<std::tuple<uint32_t, uint32_t, unsigned, bool>, uint64_t> counts;
  for (const TraceAccess& a : t.log) counts[{a.pc, a.address, bits_of(a.width), a.write}]++;
  for (const std::string& w : m.warnings()) {
    unsigned bits = 0, addr = 0, pc = 0;
    char dir[8] = {0};
    char block[64] = {0};
    if (std::sscanf(w.c_str(), "%u-bit %7s of unlisted register 0x%X in %63[^@] at pc 0x%X", &bits, dir, &addr, block, &pc) == 5 ||
        (w.find("unlisted register") != std::string::npos &&
         std::sscanf(w.c_str(), "%u-bit %7s of unlisted register 0x%X", &bits, dir, &addr) == 3 &&
         std::sscanf(w.c_str() + w.rfind(" at pc ") + 7, "0x%X", &pc) == 1)) {
      bool write = std::string(dir) == "write";
      Width width = bits == 8 ? Width::k8 : bits == 16 ? Width::k16 : Width::k32;
      std::string name = m.bus().describe(addr, width);
      uint64_t n = counts[{pc, addr, bits, write}];
      std::string where = " at pc " + pc_text(t, pc) + (n ? ", " + times(n) : "");
      if (write && name.find("input") != std::string::npos) {
        out.push_back({WarningKind::kReadOnly, std::to_string(bits) + "-bit write to the read-only " + name + " (" + hex8(addr) + ")" + where});
      } else {
        out.push_back({WarningKind::kUnlisted, std::to_string(bits) + "-bit " + (write ? "write of " : "read of ") + hex8(addr) +
                                                   (name != "-" ? " (" + name + ")" : "") +
                                                   ", an access the register map does not list," + where});
      }
    } else if (w.rfind("display:", 0) == 0) {
      out.push_back({WarningKind::kDisplay, w});
    } else {
      out.push_back({WarningKind::kEnvironment, w});
    }
  }

  // Interrupts enabled before their vector slot was written.
  std::map<uint32_t, bool> slot_written;
  std::map<std::pair<uint32_t, unsigned>, uint64_t> trap_enables;  // (pc, irq) -> count
  for (const TraceAccess& a : t.log) {
    if (a.write && a.address >= Bus::kVectorTable && a.address < Bus::kVectorTable + 4 * 256) {
      slot_written[(a.address - Bus::kVectorTable) / 4] = true;
    }
    if (a.write && a.width == Width::k32 && (a.address == kIser0 || a.address == kIser1)) {
      for (unsigned bit = 0; bit < 32; ++bit) {
        if (!(a.value & (1u << bit))) continue;
        unsigned irq = bit + (a.address == kIser1 ? 32 : 0);
        if (!slot_written[16 + irq]) trap_enables[{a.pc, irq}]++;
      }
    }
  }
  for (const auto& [key, n] : trap_enables) {
    out.push_back({WarningKind::kTrap, "interrupt " + std::to_string(key.second) + " enabled at pc " + pc_text(t, key.first) +
                                           " while its vector slot " + hex8(Bus::kVectorTable + 4 * (16 + key.second)) +
                                           " still holds the environment's trap, " + times(n)});
  }

  if (t.ending.kind == "interrupt storm" && !t.entries.empty()) {
    uint32_t handler = t.entries.back().address;
    out.push_back({WarningKind::kStorm, "the handler " + pc_text(t, handler) +
                                            " returns without clearing its pending source, so it is taken again at once and "
                                            "the main program no longer runs"});
  }

  // The stack pointer below the stack room (the linker script's
  // __stack_room_start; without it, the end of the image's data).
  uint32_t floor = 0;
  if (const Symbol* room = m.image().find("__stack_room_start")) {
    floor = room->address;
  } else {
    for (const Segment& s : m.image().segments()) {
      if (s.address + s.memsz <= Bus::kVectorTable) floor = std::max(floor, s.address + s.memsz);
    }
  }
  if (t.lowest_sp < floor) {
    out.push_back({WarningKind::kStack, "the stack pointer went down to " + hex8(t.lowest_sp) + " at pc " +
                                            pc_text(t, t.lowest_sp_pc) + ", below the stack room, which begins at " +
                                            hex8(floor)});
  }

  // Stores into code: function bytes that are no longer the image's.
  const uint8_t* sram = m.bus().sram();
  for (const Symbol& s : m.image().symbols()) {
    if (!s.function || s.size == 0) continue;
    uint64_t changed = 0;
    uint32_t first = 0;
    for (uint32_t a = s.address; a < s.address + s.size; ++a) {
      if (a - Bus::kSramBase >= Bus::kSramSize) break;
      auto want = image_byte(m.image(), a);
      if (want && *want != sram[a - Bus::kSramBase]) {
        if (changed++ == 0) first = a;
      }
    }
    if (changed) {
      out.push_back({WarningKind::kCode, "a store into the image's code changed " + std::to_string(changed) + (changed == 1 ? " byte of " : " bytes of ") + s.name +
                                             ", the first at " + pc_text(t, first)});
    }
  }
  return out;
}

}  // namespace labsim::checks
