// The DWARF line-number program, run as the DWARF standard's state machine
// (section 6.2), for 32-bit little-endian ELF files.
#include "sim/session/lines.h"

#include <algorithm>
#include <cstring>
#include <fstream>
#include <iterator>
#include <optional>

namespace labsim {
namespace {

// A bounded little-endian reader; running past the end sets `bad`.
struct Reader {
  const uint8_t* p;
  const uint8_t* end;
  bool bad = false;

  // Compares with the bytes left instead of forming p + n, which could point past the buffer. Once
  // bad is set, every later call fails too, so callers can read several fields and check once.
  bool need(size_t n) {
    if (bad || static_cast<size_t>(end - p) < n) {
      bad = true;
      return false;
    }
    return true;
  }
  // Past the end this returns 0 and leaves p where it was. The bytes 34 12 read with n = 2 give
  // 0x1234.
  uint64_t fixed(size_t n) {
    if (!need(n)) return 0;
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) v |= static_cast<uint64_t>(p[i]) << (8 * i);
    p += n;
    return v;
  }
  uint8_t u8() { return static_cast<uint8_t>(fixed(1)); }
  // Seven bits a byte, lowest group first, until a byte without the top bit: 80 01 gives 128.
  // Groups from bit 64 on are dropped, but their bytes are still consumed so that the next field
  // starts in the right place.
  uint64_t uleb() {
    uint64_t v = 0;
    for (unsigned shift = 0; need(1); shift += 7) {
      uint8_t b = *p++;
      if (shift < 64) v |= static_cast<uint64_t>(b & 0x7F) << shift;
      if (!(b & 0x80)) break;
    }
    return v;
  }
  int64_t sleb() {
    int64_t v = 0;
    unsigned shift = 0;
    uint8_t b = 0;
    do {
      if (!need(1)) return 0;
      b = *p++;
      if (shift < 64) v |= static_cast<int64_t>(b & 0x7F) << shift;
      shift += 7;
    } while (b & 0x80);
    // Bit 6 of the last byte is the sign and is extended upwards: the single byte 7D is 125, and
    // with the bits from 7 up set it becomes -3.
    if (shift < 64 && (b & 0x40)) v |= -(static_cast<int64_t>(1) << shift);
    return v;
  }
  // The search for the terminator stops at end; a string without one sets bad and leaves p in
  // place.
  std::string cstr() {
    const uint8_t* z = static_cast<const uint8_t*>(std::memchr(p, 0, static_cast<size_t>(end - p)));
    if (bad || z == nullptr) {
      bad = true;
      return "";
    }
    std::string s(reinterpret_cast<const char*>(p), static_cast<size_t>(z - p));
    p = z + 1;
    return s;
  }
  void skip(uint64_t n) {
    if (need(n)) p += n;
  }
};

// A byte range of the ELF file; size 0 stands for a section that is absent or does not fit in the
// file.
struct Section {
  uint32_t offset = 0, size = 0;
};

std::string basename(const std::string& s) {
  size_t slash = s.find_last_of('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

// DWARF forms that the version 5 directory and file entries use.
constexpr uint64_t kFormBlock = 0x09, kFormData1 = 0x0b, kFormData2 = 0x05, kFormData4 = 0x06, kFormData8 = 0x07,
                   kFormData16 = 0x1e, kFormString = 0x08, kFormStrp = 0x0e, kFormLineStrp = 0x1f, kFormUdata = 0x0f;
constexpr uint64_t kLnctPath = 1, kLnctDirectoryIndex = 2;

}  // namespace

// Finds the line sections through the section headers, runs each unit's program into rows_, and
// sorts the rows for where(). A file that cannot be read or is not of the expected kind gives an
// empty table, not an error.
LineTable LineTable::read(const std::string& path) {
  LineTable table;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // 52 bytes is the size of a 32-bit ELF header; bytes 4 and 5 are its class (1 is 32-bit) and
  // byte order (1 is little-endian).
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[4] != 1 || file[5] != 1) return table;
  Reader h{file.data(), file.data() + file.size()};
  // The section table's offset is at byte 32; the 10 bytes skipped after it lead to byte 46, where
  // the entry size, count and name-section index follow each other.
  h.skip(32);
  uint32_t shoff = static_cast<uint32_t>(h.fixed(4));
  h.skip(10);
  uint32_t shentsize = static_cast<uint32_t>(h.fixed(2)), shnum = static_cast<uint32_t>(h.fixed(2)),
           shstrndx = static_cast<uint32_t>(h.fixed(2));
  // The offset is tested before it is subtracted, since the subtraction is unsigned, and the
  // product is taken in 64 bits so that it cannot wrap. After this, each header with an index
  // below shnum lies within the file.
  if (h.bad || shentsize < 40 || shstrndx >= shnum || shoff > file.size() ||
      static_cast<uint64_t>(shnum) * shentsize > file.size() - shoff) {
    return table;
  }
  auto header = [&](uint32_t i) {
    Reader r{file.data() + shoff + i * shentsize, file.data() + file.size()};
    uint32_t name = static_cast<uint32_t>(r.fixed(4));
    r.skip(12);
    Section s{static_cast<uint32_t>(r.fixed(4)), static_cast<uint32_t>(r.fixed(4))};
    // A range that leaves the file becomes empty, so later code can form pointers from any Section
    // without checking it again.
    if (s.offset > file.size() || s.size > file.size() - s.offset) s = {};
    return std::make_pair(name, s);
  };
  Section names = header(shstrndx).second;
  Section line, line_str, str;
  for (uint32_t i = 0; i < shnum; ++i) {
    auto [n, s] = header(i);
    if (n >= names.size) continue;
    const char* nm = reinterpret_cast<const char*>(file.data() + names.offset + n);
    size_t room = names.size - n;
    // The name must end inside the string table before strcmp may read it.
    if (strnlen(nm, room) == room) continue;
    if (std::strcmp(nm, ".debug_line") == 0) line = s;
    else if (std::strcmp(nm, ".debug_line_str") == 0) line_str = s;
    else if (std::strcmp(nm, ".debug_str") == 0) str = s;
  }
  if (line.size == 0) return table;
  auto string_at = [&](const Section& s, uint64_t off) -> std::string {
    if (off >= s.size) return "";
    Reader r{file.data() + s.offset + off, file.data() + s.offset + s.size};
    return r.cstr();
  };

  Reader all{file.data() + line.offset, file.data() + line.offset + line.size};
  while (!all.bad && all.p < all.end) {
    uint64_t unit_length = all.fixed(4);
    if (unit_length == 0xFFFFFFFFu || all.bad || unit_length > static_cast<uint64_t>(all.end - all.p)) break;  // 64-bit DWARF: not on this target
    Reader u{all.p, all.p + unit_length};
    // Moved on before the unit is parsed, so that each continue below goes on to the next unit and
    // a malformed one costs only itself.
    all.p += unit_length;
    uint16_t version = static_cast<uint16_t>(u.fixed(2));
    if (version < 2 || version > 5) continue;
    if (version >= 5) u.skip(2);  // address size, segment selector size
    uint64_t header_length = u.fixed(4);
    if (u.bad || header_length > static_cast<uint64_t>(u.end - u.p)) continue;
    // The program's start comes from the header's stated length, not from where parsing of the
    // file tables ends.
    const uint8_t* program = u.p + header_length;
    uint8_t min_insn = u.u8();
    if (version >= 4) u.u8();  // maximum operations per instruction: 1 on ARM
    // Read only to keep the reader in step: rows are recorded whether or not they are marked as
    // statements.
    bool default_is_stmt = u.u8() != 0;
    (void)default_is_stmt;
    int8_t line_base = static_cast<int8_t>(u.u8());
    uint8_t line_range = u.u8();
    uint8_t opcode_base = u.u8();
    // line_range is a divisor in the program below.
    if (u.bad || line_range == 0 || opcode_base == 0) continue;
    // Operand counts of the standard opcodes, by opcode number; they let the program step over
    // opcodes it does not know.
    std::vector<uint8_t> lengths(opcode_base, 0);
    for (unsigned i = 1; i < opcode_base; ++i) lengths[i] = u.u8();

    // The unit's file names, as indices into table.files_.
    std::vector<uint32_t> unit_files;
    // Names are shared across units by base name alone, so a/main.c and b/main.c get the same
    // index in files_.
    auto add_file = [&](const std::string& name) {
      std::string b = basename(name);
      auto it = std::find(table.files_.begin(), table.files_.end(), b);
      if (it == table.files_.end()) {
        table.files_.push_back(b);
        it = table.files_.end() - 1;
      }
      unit_files.push_back(static_cast<uint32_t>(it - table.files_.begin()));
    };
    if (version < 5) {
      while (!u.bad && u.need(1) && *u.p != 0) u.cstr();  // include directories
      u.u8();
      unit_files.push_back(kEnd);  // file numbers count from 1
      while (!u.bad && u.need(1) && *u.p != 0) {
        add_file(u.cstr());
        // Directory index, modification time and length: unused, but they have to be read past.
        u.uleb();
        u.uleb();
        u.uleb();
      }
      u.u8();
    } else {
      // Version 5: entry formats, then entries; directories first.
      for (int table_kind = 0; table_kind < 2 && !u.bad; ++table_kind) {
        uint8_t format_count = u.u8();
        std::vector<std::pair<uint64_t, uint64_t>> formats;
        for (unsigned i = 0; i < format_count; ++i) formats.emplace_back(u.uleb(), u.uleb());
        uint64_t count = u.uleb();
        for (uint64_t e = 0; e < count && !u.bad; ++e) {
          std::string name;
          for (const auto& [content, form] : formats) {
            std::string s;
            // Each field is consumed even when it is not the name, or the following entries would
            // be misread. A form not listed has an unknown size, so it ends the unit.
            switch (form) {
              case kFormString: s = u.cstr(); break;
              case kFormLineStrp: s = string_at(line_str, u.fixed(4)); break;
              case kFormStrp: s = string_at(str, u.fixed(4)); break;
              case kFormUdata: u.uleb(); break;
              case kFormData1: u.skip(1); break;
              case kFormData2: u.skip(2); break;
              case kFormData4: u.skip(4); break;
              case kFormData8: u.skip(8); break;
              case kFormData16: u.skip(16); break;
              case kFormBlock: u.skip(u.uleb()); break;
              default: u.bad = true; break;
            }
            if (content == kLnctPath) name = s;
            (void)kLnctDirectoryIndex;
          }
          // The first pass, over the directories, only moves the reader on to the files.
          if (table_kind == 1) add_file(name);
        }
      }
    }
    if (u.bad) continue;

    // The line-number program.
    Reader r{program, u.end};
    uint32_t address = 0, file = 1, line_no = 1;
    // A file number outside the unit's list is recorded as kEnd, so where() gives no answer there
    // instead of a wrong name.
    auto emit = [&](bool end) {
      uint32_t f = end || file >= unit_files.size() ? kEnd : unit_files[file];
      table.rows_.push_back(Row{address, f, line_no});
    };
    auto reset = [&] { address = 0, file = 1, line_no = 1; };
    while (!r.bad && r.p < r.end) {
      uint8_t op = r.u8();
      // A special opcode moves address and line together and adds a row. With opcode_base 13,
      // line_base -5, line_range 14 and min_insn 2, opcode 75 gives adj 62: the address grows by
      // 62 / 14 * 2 = 8 and the line by -5 + 62 % 14 = 1.
      if (op >= opcode_base) {
        uint8_t adj = static_cast<uint8_t>(op - opcode_base);
        address += static_cast<uint32_t>((adj / line_range) * min_insn);
        line_no = static_cast<uint32_t>(static_cast<int64_t>(line_no) + line_base + adj % line_range);
        emit(false);
        continue;
      }
      switch (op) {
        case 0: {  // extended
          uint64_t len = r.uleb();
          // len counts the sub-opcode byte as well, so 0 is malformed.
          if (len == 0 || !r.need(len)) {
            r.bad = true;
            break;
          }
          const uint8_t* next = r.p + len;
          uint8_t sub = r.u8();
          if (sub == 1) {  // end of sequence
            emit(true);
            reset();
          } else if (sub == 2) {  // set address
            address = static_cast<uint32_t>(r.fixed(static_cast<size_t>(std::min<uint64_t>(len - 1, 8))));
          }
          // Going by the stated length skips unknown sub-opcodes and any operand bytes left
          // unread.
          r.p = next;
          break;
        }
        case 1: emit(false); break;  // copy
        case 2: address += static_cast<uint32_t>(r.uleb() * min_insn); break;
        case 3: line_no = static_cast<uint32_t>(static_cast<int64_t>(line_no) + r.sleb()); break;
        case 4: file = static_cast<uint32_t>(r.uleb()); break;
        case 5: r.uleb(); break;  // column
        case 6: case 7: case 10: case 11: break;
        // The address step of special opcode 255, without a row: with the numbers above, 242 / 14
        // * 2 = 34.
        case 8: address += static_cast<uint32_t>(((255 - opcode_base) / line_range) * min_insn); break;
        // Unlike the other advances, this operand is not scaled by min_insn.
        case 9: address += static_cast<uint32_t>(r.fixed(2)); break;
        case 12: r.uleb(); break;
        default:
          for (unsigned i = 0; i < lengths[op]; ++i) r.uleb();
      }
    }
  }
  // By address; at one address the end of a sequence comes before the rows
  // of the sequence that starts there.
  std::stable_sort(table.rows_.begin(), table.rows_.end(), [](const Row& a, const Row& b) {
    return a.address != b.address ? a.address < b.address : (a.file == kEnd && b.file != kEnd);
  });
  return table;
}

std::string LineTable::where(uint32_t address) const {
  // Bit 0 of a code address marks Thumb state on ARM and is not part of the instruction's place.
  address &= ~1u;
  // Finds the first row past the address; the one before it covers the address. With rows at 0x100
  // and 0x104, 0x102 belongs to the row at 0x100.
  auto it = std::upper_bound(rows_.begin(), rows_.end(), address, [](uint32_t a, const Row& r) { return a < r.address; });
  if (it == rows_.begin()) return "";
  --it;
  // Several rows at one address: the last one is the line of the instruction.
  if (it->file == kEnd || it->file >= files_.size()) return "";
  // The register accessors are inlined from the board's headers: the line
  // a student looks for is the statement of the source file that the
  // inlined code belongs to, the last row of a source (not header) file
  // before it in the same sequence.
  auto header = [&](uint32_t f) {
    const std::string& n = files_[f];
    return n.size() > 2 && (n.compare(n.size() - 2, 2, ".h") == 0 || (n.size() > 4 && n.compare(n.size() - 4, 4, ".hpp") == 0));
  };
  // With rows main.c:10 and then gpio.h:55, an address in the second is told as main.c:10. An end
  // row stops the walk, so that it cannot cross into another sequence.
  for (auto back = it; header(back->file);) {
    if (back == rows_.begin()) break;
    --back;
    if (back->file == kEnd || back->file >= files_.size()) break;
    if (!header(back->file)) return files_[back->file] + ":" + std::to_string(back->line);
  }
  // Reached for a row in a source file, or for a header row with no source row before it in its
  // sequence, which then keeps its own line.
  return files_[it->file] + ":" + std::to_string(it->line);
}

}  // namespace labsim
