// Reading a lab image: header checks, PT_LOAD segments placed in SRAM clear of
// the stack room and the vector table, the section headers, and the symbol
// table from .symtab.
#include "sim/env/elf.h"

#include <algorithm>
#include <cinttypes>
#include <cstdio>
#include <cstring>

#include "sim/bus/memory_map.h"
#include "sim/cpu/hex.h"
#include "sim/env/read_file.h"

namespace labsim {
namespace {

using memory_map::kSramBase;
using memory_map::kSramEnd;
using memory_map::kStackRoomBase;
using memory_map::kStackRoomSize;
using memory_map::kVectorTable;

// Turns the bytes of a 32-bit little-endian ARM executable into an ElfImage, or into a sentence
// saying why it is refused. load() reads the file and passes the bytes to parse(), which checks
// the header, then places the segments, then reads sections and symbols. Reader does not check
// bounds when it reads, so the size checks must stay ahead of the reads they cover. parse() ends
// by sorting symbols and code marks by address, and is_code() and symbolize() rely on that order
// to stop early.
constexpr uint16_t kTypeExec = 2;
constexpr uint16_t kMachineArm = 40;
constexpr uint32_t kPtLoad = 1;
constexpr uint32_t kShtSymtab = 2;
constexpr uint8_t kSttObject = 1, kSttFunc = 2, kSttSection = 3, kSttFile = 4;
// Sizes of the ELF32 records. For program and section headers they are minimums: the loops step by
// the entry size the file gives, which may be larger.
constexpr size_t kEhdrSize = 52, kPhdrSize = 32, kShdrSize = 40, kSymSize = 16;


// Little-endian reads at an offset the caller has bounds-checked.
struct Reader {
  std::span<const uint8_t> f;
  uint16_t u16(size_t o) const { return static_cast<uint16_t>(f[o] | f[o + 1] << 8); }
  uint32_t u32(size_t o) const {
    // Each byte is widened to unsigned before its shift; as a plain int, a top byte of 0x80 or
    // more would be shifted into the sign bit.
    return static_cast<uint32_t>(f[o]) | static_cast<uint32_t>(f[o + 1]) << 8 |
           static_cast<uint32_t>(f[o + 2]) << 16 | static_cast<uint32_t>(f[o + 3]) << 24;
  }
  // Whether [offset, offset + size) lies inside the file (no wrap-around).
  bool holds(uint64_t offset, uint64_t size) const {
    // The offset is tested first so that the subtraction cannot go below zero. In a 200-byte file,
    // offset 100 with size 0xFFFFFFFF fails because only 100 bytes are left.
    return offset <= f.size() && size <= f.size() - offset;
  }
};

bool fail(std::string* error, std::string text) {
  if (error) *error = std::move(text);
  return false;
}

}  // namespace

std::optional<ElfImage> ElfImage::load(const std::string& path, std::string* error) {
  // A lab image fits in 128 KiB of SRAM; even with full debug information
  // its file stays far below this.
  constexpr size_t kMaxImageFile = size_t{64} << 20;
  std::optional<std::string> bytes = read_small_file(path, "", kMaxImageFile, error);
  if (!bytes) return std::nullopt;
  std::string why;
  // parse() copies what it keeps, so the image does not depend on bytes after load() returns.
  auto image = parse({reinterpret_cast<const uint8_t*>(bytes->data()), bytes->size()}, &why);
  if (!image) {
    if (error) *error = path + " is refused: " + why;
    return std::nullopt;
  }
  image->path_ = path;
  return image;
}

std::optional<ElfImage> ElfImage::parse(std::span<const uint8_t> file, std::string* error) {
  Reader r{file};
  ElfImage img;
  auto refuse = [&](std::string text) {
    fail(error, std::move(text));
    return std::nullopt;
  };

  // Identification and header.
  if (file.size() < 4 || file[0] != 0x7F || file[1] != 'E' || file[2] != 'L' || file[3] != 'F') {
    return refuse("not an ELF file (it does not begin with the ELF magic bytes)");
  }
  if (file.size() < 16) return refuse("truncated ELF header");
  if (file[4] != 1) return refuse("not a 32-bit ELF file (a lab image is ELFCLASS32)");
  if (file[5] != 1) return refuse("not a little-endian ELF file (a lab image is little-endian)");
  if (file.size() < kEhdrSize) return refuse("truncated ELF header");
  uint16_t type = r.u16(16);
  uint16_t machine = r.u16(18);
  if (machine != kMachineArm) {
    return refuse("not an ARM image (ELF machine " + std::to_string(machine) + ", ARM is 40)");
  }
  if (type != kTypeExec) {
    return refuse("not an executable (ELF type " + std::to_string(type) +
                  "; a lab image is a linked executable, type 2)");
  }
  uint32_t entry = r.u32(24);
  uint32_t phoff = r.u32(28);
  uint32_t shoff = r.u32(32);
  img.flags_ = r.u32(36);
  uint16_t phentsize = r.u16(42);
  uint16_t phnum = r.u16(44);
  uint16_t shentsize = r.u16(46);
  uint16_t shnum = r.u16(48);
  uint16_t shstrndx = r.u16(50);

  // Program headers and segments.
  if (phnum > 0 && phentsize < kPhdrSize) return refuse("malformed program headers (entry size too small)");
  if (!r.holds(phoff, uint64_t{phnum} * phentsize)) return refuse("truncated program headers");
  for (unsigned i = 0; i < phnum; ++i) {
    size_t ph = phoff + size_t{i} * phentsize;
    if (r.u32(ph) != kPtLoad) continue;
    uint32_t offset = r.u32(ph + 4);
    uint32_t vaddr = r.u32(ph + 8);
    uint32_t filesz = r.u32(ph + 16);
    uint32_t memsz = r.u32(ph + 20);
    if (memsz == 0 && filesz == 0) continue;
    if (filesz > memsz) {
      return refuse("malformed segment at " + hex32(vaddr) + ": its file size exceeds its memory size");
    }
    if (!r.holds(offset, filesz)) return refuse("truncated segment data (segment at " + hex32(vaddr) + ")");
    uint64_t end = uint64_t{vaddr} + memsz;  // one past the last byte
    std::string range = hex32(vaddr) + "-" + hex32(static_cast<uint32_t>(end - 1));
    if (vaddr < kSramBase || end > kSramEnd) {
      return refuse("segment " + range + " lies outside SRAM " + hex32(kSramBase) + "-" +
                    hex32(static_cast<uint32_t>(kSramEnd - 1)));
    }
    if (end > kVectorTable) {
      return refuse("segment " + range + " overlaps the vector table at " + hex32(kVectorTable) + " and above");
    }
    if (end > kStackRoomBase) {
      return refuse("segment " + range + " overlaps the stack room " + hex32(kStackRoomBase) + "-" +
                    hex32(kStackRoomBase + kStackRoomSize - 1));
    }
    for (const Segment& s : img.segments_) {
      if (vaddr < uint64_t{s.address} + s.memsz && s.address < end) {
        return refuse("segment " + range + " overlaps the segment at " + hex32(s.address));
      }
    }
    Segment seg;
    seg.address = vaddr;
    seg.bytes.assign(file.begin() + offset, file.begin() + offset + filesz);
    seg.memsz = memsz;
    img.segments_.push_back(std::move(seg));
  }
  if (img.segments_.empty()) return refuse("the image has no loadable segment");

  uint32_t start = entry & ~1u;
  bool entry_loaded = std::any_of(img.segments_.begin(), img.segments_.end(), [&](const Segment& s) {
    return start >= s.address && start - s.address < s.bytes.size();
  });
  if (!entry_loaded) return refuse("entry point " + hex32(entry) + " is not in a loaded segment");
  if ((entry & 1u) == 0) {
    return refuse("entry point " + hex32(entry) + " lacks the Thumb bit (bit 0 must be set)");
  }
  img.entry_ = entry;

  // Section headers, named from the section name table where it can be read
  // (a name is only shown, never needed), then the symbol table.
  if (shnum > 0) {
    if (shentsize < kShdrSize) return refuse("malformed section headers (entry size too small)");
    if (!r.holds(shoff, uint64_t{shnum} * shentsize)) return refuse("truncated section headers");
    std::span<const uint8_t> names;
    if (shstrndx < shnum) {
      size_t sh = shoff + size_t{shstrndx} * shentsize;
      if (r.holds(r.u32(sh + 16), r.u32(sh + 20))) names = file.subspan(r.u32(sh + 16), r.u32(sh + 20));
    }
    for (unsigned i = 0; i < shnum; ++i) {
      size_t sh = shoff + size_t{i} * shentsize;
      Section section{"", r.u32(sh + 4), r.u32(sh + 8), r.u32(sh + 12), r.u32(sh + 16), r.u32(sh + 20)};
      uint32_t name = r.u32(sh);
      if (name < names.size()) {
        const char* p = reinterpret_cast<const char*>(names.data() + name);
        section.name.assign(p, strnlen(p, names.size() - name));
      }
      img.sections_.push_back(std::move(section));
    }
    for (unsigned i = 0; i < shnum; ++i) {
      size_t sh = shoff + size_t{i} * shentsize;
      if (r.u32(sh + 4) != kShtSymtab) continue;
      uint32_t sym_off = r.u32(sh + 16);
      uint32_t sym_size = r.u32(sh + 20);
      uint32_t link = r.u32(sh + 24);
      if (link >= shnum) return refuse("malformed symbol table (its string table section does not exist)");
      size_t str_sh = shoff + size_t{link} * shentsize;
      uint32_t str_off = r.u32(str_sh + 16);
      uint32_t str_size = r.u32(str_sh + 20);
      if (!r.holds(sym_off, sym_size) || !r.holds(str_off, str_size)) {
        return refuse("truncated symbol table");
      }
      for (uint32_t o = 0; o + kSymSize <= sym_size; o += kSymSize) {
        size_t s = sym_off + o;
        uint32_t name = r.u32(s);
        uint32_t value = r.u32(s + 4);
        uint32_t size = r.u32(s + 8);
        uint8_t kind = file[s + 12] & 0xF;
        uint16_t shndx = r.u16(s + 14);
        if (shndx == 0 || kind == kSttSection || kind == kSttFile) continue;
        if (kind != kSttFunc && kind != kSttObject && kind != 0) continue;
        if (name >= str_size) continue;
        const char* p = reinterpret_cast<const char*>(file.data() + str_off + name);
        size_t len = strnlen(p, str_size - name);
        std::string text(p, len);
        if (text.empty()) continue;
        if (text[0] == '$') {  // mapping symbols: $t (or $t.N) code, $d data
          if (text.size() >= 2 && (text[1] == 't' || text[1] == 'd') && (text.size() == 2 || text[2] == '.')) {
            img.code_marks_.push_back(CodeMark{value, text[1] == 't'});
          }
          continue;
        }
        bool function = kind == kSttFunc;
        img.symbols_.push_back(Symbol{text, function ? value & ~1u : value, size, function, value});
      }
      break;
    }
  }
  std::stable_sort(img.symbols_.begin(), img.symbols_.end(),
                   [](const Symbol& a, const Symbol& b) { return a.address < b.address; });
  std::stable_sort(img.code_marks_.begin(), img.code_marks_.end(),
                   [](const CodeMark& a, const CodeMark& b) { return a.address < b.address || (a.address == b.address && a.code < b.code); });
  return img;
}

// The last mark at or below the address decides. Addresses before the first mark, or in an image
// without marks, count as not code.
bool ElfImage::is_code(uint32_t address) const {
  bool code = false;
  for (const CodeMark& m : code_marks_) {
    if (m.address > address) break;
    code = m.code;
  }
  return code;
}

const Symbol* ElfImage::find(const std::string& name) const {
  // Prefer a sized symbol (a function or object) over a bare label of the same name.
  const Symbol* found = nullptr;
  for (const Symbol& s : symbols_) {
    if (s.name != name) continue;
    // Among equally good matches the first in address order stays. The pointer refers into
    // symbols_, so it is valid only as long as that vector is.
    if (!found || (found->size == 0 && s.size != 0)) found = &s;
  }
  return found;
}

std::string ElfImage::symbolize(uint32_t address) const {
  const Symbol* best = nullptr;
  for (const Symbol& s : symbols_) {
    if (s.address > address) break;
    bool inside = s.size != 0 ? address - s.address < s.size : address == s.address;
    // The innermost (latest-starting) symbol wins; functions over data.
    if (inside && (!best || s.address > best->address || (s.function && !best->function))) best = &s;
  }
  if (!best) return "";
  uint32_t off = address - best->address;
  if (off == 0) return best->name;
  return best->name + "+" + hex(off);
}

std::string ElfImage::describe(uint32_t address) const {
  std::string sym = symbolize(address);
  return sym.empty() ? hex32(address) : hex32(address) + " (" + sym + ")";
}

}  // namespace labsim
