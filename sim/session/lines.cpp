// The DWARF line-number program, run as the DWARF standard's state machine
// (section 6.2), for 32-bit little-endian ELF files.
#include "sim/session/lines.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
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

// Skips an attribute value of form `form` in a unit of DWARF `version`
// whose addresses are `addr_size` bytes; false for a form it does not know.
bool skip_form(Reader& r, uint64_t form, unsigned version, unsigned addr_size) {
  switch (form) {
    case 0x01: r.skip(addr_size); return true;                   // addr
    case 0x03: r.skip(r.fixed(2)); return true;                  // block2
    case 0x04: r.skip(r.fixed(4)); return true;                  // block4
    case 0x05: case 0x12: case 0x26: case 0x2a: r.skip(2); return true;
    case 0x06: case 0x13: case 0x17: case 0x0e: case 0x1f: case 0x1c: case 0x1d: case 0x28: case 0x2c:
      r.skip(4);
      return true;
    case 0x07: case 0x14: case 0x20: r.skip(8); return true;
    case 0x08: r.cstr(); return true;                            // string
    case 0x09: case 0x18: r.skip(r.uleb()); return true;         // block, exprloc
    case 0x0a: r.skip(r.u8()); return true;                      // block1
    case 0x0b: case 0x0c: case 0x11: case 0x25: case 0x29: r.skip(1); return true;
    case 0x0d: r.sleb(); return true;                            // sdata
    case 0x0f: case 0x15: case 0x1a: case 0x1b: case 0x22: case 0x23: r.uleb(); return true;
    case 0x10: r.skip(version <= 2 ? addr_size : 4); return true;  // ref_addr
    case 0x19: case 0x21: return true;                           // flag_present, implicit_const
    case 0x1e: r.skip(16); return true;
    case 0x27: case 0x2b: r.skip(3); return true;
    default: return false;
  }
}

}  // namespace

LineTable LineTable::read(const std::string& path) {
  LineTable table;
  std::ifstream in(path, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (file.size() < 52 || std::memcmp(file.data(), "\x7f" "ELF", 4) != 0 || file[4] != 1 || file[5] != 1) return table;
  Reader h{file.data(), file.data() + file.size()};
  h.skip(32);
  uint32_t shoff = static_cast<uint32_t>(h.fixed(4));
  h.skip(10);
  uint32_t shentsize = static_cast<uint32_t>(h.fixed(2)), shnum = static_cast<uint32_t>(h.fixed(2)),
           shstrndx = static_cast<uint32_t>(h.fixed(2));
  if (h.bad || shentsize < 40 || shstrndx >= shnum || shoff > file.size() ||
      static_cast<uint64_t>(shnum) * shentsize > file.size() - shoff) {
    return table;
  }
  auto header = [&](uint32_t i) {
    Reader r{file.data() + shoff + i * shentsize, file.data() + file.size()};
    uint32_t name = static_cast<uint32_t>(r.fixed(4));
    r.skip(12);
    Section s{static_cast<uint32_t>(r.fixed(4)), static_cast<uint32_t>(r.fixed(4))};
    if (s.offset > file.size() || s.size > file.size() - s.offset) s = {};
    return std::make_pair(name, s);
  };
  Section names = header(shstrndx).second;
  Section line, line_str, str, info, abbrev;
  for (uint32_t i = 0; i < shnum; ++i) {
    auto [n, s] = header(i);
    if (n >= names.size) continue;
    const char* nm = reinterpret_cast<const char*>(file.data() + names.offset + n);
    size_t room = names.size - n;
    if (strnlen(nm, room) == room) continue;
    if (std::strcmp(nm, ".debug_line") == 0) line = s;
    else if (std::strcmp(nm, ".debug_line_str") == 0) line_str = s;
    else if (std::strcmp(nm, ".debug_str") == 0) str = s;
    else if (std::strcmp(nm, ".debug_info") == 0) info = s;
    else if (std::strcmp(nm, ".debug_abbrev") == 0) abbrev = s;
  }
  if (line.size == 0) return table;
  auto string_at = [&](const Section& s, uint64_t off) -> std::string {
    if (off >= s.size) return "";
    Reader r{file.data() + s.offset + off, file.data() + s.offset + s.size};
    return r.cstr();
  };

  {
    std::error_code ec;
    const std::filesystem::path image = std::filesystem::absolute(path, ec);
    table.image_dir_ = (ec ? std::filesystem::path(path) : image).parent_path().lexically_normal().string();
  }
  // Each compilation unit's folder (DW_AT_comp_dir) by the offset of its
  // line-number program (DW_AT_stmt_list): read from the unit's first entry.
  std::map<uint64_t, std::string> comp_dirs;
  Reader units{file.data() + info.offset, file.data() + info.offset + info.size};
  while (info.size != 0 && !units.bad && units.p < units.end) {
    const uint64_t length = units.fixed(4);
    if (units.bad || length == 0xFFFFFFFFu || length > static_cast<uint64_t>(units.end - units.p)) break;
    Reader u{units.p, units.p + length};
    units.p += length;
    const unsigned version = static_cast<unsigned>(u.fixed(2));
    uint64_t abbrev_offset = 0;
    unsigned addr_size = 4;
    if (version >= 5) {
      u.u8();  // unit type
      addr_size = u.u8();
      abbrev_offset = u.fixed(4);
    } else {
      abbrev_offset = u.fixed(4);
      addr_size = u.u8();
    }
    const uint64_t code = u.uleb();
    if (u.bad || version < 2 || version > 5 || code == 0 || abbrev_offset >= abbrev.size) continue;
    Reader a{file.data() + abbrev.offset + abbrev_offset, file.data() + abbrev.offset + abbrev.size};
    while (!a.bad && a.p < a.end) {  // the abbreviation with this code
      const uint64_t c = a.uleb();
      if (c == 0 || c == code) break;
      a.uleb();
      a.u8();
      for (uint64_t at = a.uleb(), form = a.uleb(); (at != 0 || form != 0) && !a.bad; at = a.uleb(), form = a.uleb())
        if (form == 0x21) a.sleb();
    }
    if (a.bad) continue;
    a.uleb();  // tag
    a.u8();    // children
    std::string dir;
    std::optional<uint64_t> stmt_list;
    for (uint64_t at = a.uleb(), form = a.uleb(); (at != 0 || form != 0) && !a.bad && !u.bad;
         at = a.uleb(), form = a.uleb()) {
      if (form == 0x21) a.sleb();
      if (at == 0x1b && (form == 0x08 || form == 0x0e || form == 0x1f)) {  // DW_AT_comp_dir
        dir = form == 0x08 ? u.cstr() : string_at(form == 0x0e ? str : line_str, u.fixed(4));
      } else if (at == 0x10 && (form == 0x06 || form == 0x17)) {  // DW_AT_stmt_list
        stmt_list = u.fixed(4);
      } else if (!skip_form(u, form, version, addr_size)) {
        break;
      }
    }
    if (stmt_list) comp_dirs[*stmt_list] = dir;
  }

  Reader all{file.data() + line.offset, file.data() + line.offset + line.size};
  while (!all.bad && all.p < all.end) {
    const uint64_t unit_offset = static_cast<uint64_t>(all.p - (file.data() + line.offset));
    uint64_t unit_length = all.fixed(4);
    if (unit_length == 0xFFFFFFFFu || all.bad || unit_length > static_cast<uint64_t>(all.end - all.p)) break;  // 64-bit DWARF: not on this target
    const std::string comp_dir = comp_dirs.count(unit_offset) ? comp_dirs[unit_offset] : std::string();
    Reader u{all.p, all.p + unit_length};
    all.p += unit_length;
    uint16_t version = static_cast<uint16_t>(u.fixed(2));
    if (version < 2 || version > 5) continue;
    if (version >= 5) u.skip(2);  // address size, segment selector size
    uint64_t header_length = u.fixed(4);
    if (u.bad || header_length > static_cast<uint64_t>(u.end - u.p)) continue;
    const uint8_t* program = u.p + header_length;
    uint8_t min_insn = u.u8();
    if (version >= 4) u.u8();  // maximum operations per instruction: 1 on ARM
    const bool default_is_stmt = u.u8() != 0;
    int8_t line_base = static_cast<int8_t>(u.u8());
    uint8_t line_range = u.u8();
    uint8_t opcode_base = u.u8();
    if (u.bad || line_range == 0 || opcode_base == 0) continue;
    std::vector<uint8_t> lengths(opcode_base, 0);
    for (unsigned i = 1; i < opcode_base; ++i) lengths[i] = u.u8();

    // The unit's file names, as indices into table.files_: one entry for
    // each file wherever it lies (two folders' registers.h are two files).
    std::vector<uint32_t> unit_files;
    std::vector<std::string> dirs;  // the unit's directories, by index
    auto add_file = [&](const std::string& name, uint64_t dir_index) {
      namespace fs = std::filesystem;
      const std::string dir = dir_index < dirs.size() ? dirs[dir_index] : std::string();
      fs::path relative = fs::path(name).is_absolute() ? fs::path(name) : (fs::path(dir) / name);
      fs::path full = relative.is_absolute() || comp_dir.empty() ? relative : fs::path(comp_dir) / relative;
      const std::string where_it_is = full.lexically_normal().string();
      auto it = std::find_if(table.file_info_.begin(), table.file_info_.end(),
                             [&](const File& f) { return f.path == where_it_is; });
      if (it == table.file_info_.end()) {
        table.files_.push_back(basename(name));
        table.file_info_.push_back(File{basename(name), where_it_is});
        table.relative_.push_back(relative.lexically_normal().string());
        it = table.file_info_.end() - 1;
      }
      unit_files.push_back(static_cast<uint32_t>(it - table.file_info_.begin()));
    };
    if (version < 5) {
      dirs.push_back("");  // directory 0: the compilation's own folder
      while (!u.bad && u.need(1) && *u.p != 0) dirs.push_back(u.cstr());  // include directories
      u.u8();
      unit_files.push_back(kEnd);  // file numbers count from 1
      while (!u.bad && u.need(1) && *u.p != 0) {
        const std::string name = u.cstr();
        const uint64_t dir_index = u.uleb();
        u.uleb();
        u.uleb();
        add_file(name, dir_index);
      }
      u.u8();
    } else {
      // Version 5: entry formats, then entries; directories first (the
      // first of them the compilation's folder itself).
      for (int table_kind = 0; table_kind < 2 && !u.bad; ++table_kind) {
        uint8_t format_count = u.u8();
        std::vector<std::pair<uint64_t, uint64_t>> formats;
        for (unsigned i = 0; i < format_count; ++i) formats.emplace_back(u.uleb(), u.uleb());
        uint64_t count = u.uleb();
        for (uint64_t e = 0; e < count && !u.bad; ++e) {
          std::string name;
          uint64_t dir_index = 0;
          for (const auto& [content, form] : formats) {
            std::string s;
            uint64_t n = 0;
            switch (form) {
              case kFormString: s = u.cstr(); break;
              case kFormLineStrp: s = string_at(line_str, u.fixed(4)); break;
              case kFormStrp: s = string_at(str, u.fixed(4)); break;
              case kFormUdata: n = u.uleb(); break;
              case kFormData1: n = u.fixed(1); break;
              case kFormData2: n = u.fixed(2); break;
              case kFormData4: u.skip(4); break;
              case kFormData8: u.skip(8); break;
              case kFormData16: u.skip(16); break;
              case kFormBlock: u.skip(u.uleb()); break;
              default: u.bad = true; break;
            }
            if (content == kLnctPath) name = s;
            if (content == kLnctDirectoryIndex) dir_index = n;
          }
          if (table_kind == 0) {
            // Directory 0 is the compilation's folder: relative to itself, "".
            dirs.push_back(e == 0 && !comp_dir.empty() && name == comp_dir ? std::string() : name);
          } else {
            add_file(name, dir_index);
          }
        }
      }
    }
    if (u.bad) continue;

    // The line-number program.
    Reader r{program, u.end};
    uint32_t address = 0, file = 1, line_no = 1;
    bool is_stmt = default_is_stmt;
    auto emit = [&](bool end) {
      uint32_t f = end || file >= unit_files.size() ? kEnd : unit_files[file];
      table.rows_.push_back(Row{address, f, line_no, is_stmt});
    };
    auto reset = [&] { address = 0, file = 1, line_no = 1, is_stmt = default_is_stmt; };
    while (!r.bad && r.p < r.end) {
      uint8_t op = r.u8();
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
          r.p = next;
          break;
        }
        case 1: emit(false); break;  // copy
        case 2: address += static_cast<uint32_t>(r.uleb() * min_insn); break;
        case 3: line_no = static_cast<uint32_t>(static_cast<int64_t>(line_no) + r.sleb()); break;
        case 4: file = static_cast<uint32_t>(r.uleb()); break;
        case 5: r.uleb(); break;  // column
        case 6: is_stmt = !is_stmt; break;  // negate_stmt
        case 7: case 10: case 11: break;
        case 8: address += static_cast<uint32_t>(((255 - opcode_base) / line_range) * min_insn); break;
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

std::vector<LineTable::Row>::const_iterator LineTable::row_at(uint32_t address) const {
  address &= ~1u;
  auto it = std::upper_bound(rows_.begin(), rows_.end(), address, [](uint32_t a, const Row& r) { return a < r.address; });
  if (it == rows_.begin()) return rows_.end();
  --it;
  // Several rows at one address: the last one is the line of the
  // instruction, unless it is no statement and one before it at the same
  // address is (the compiler's views of one statement): then that one, as
  // gdb reads the table.
  if (!it->stmt) {
    for (auto back = it; back != rows_.begin() && (back - 1)->address == it->address && (back - 1)->file != kEnd &&
                         (back - 1)->line != 0;) {
      --back;
      if (back->stmt) {
        it = back;
        break;
      }
    }
  }
  if (it->file == kEnd || it->file >= files_.size()) return rows_.end();
  return it;
}

uint32_t LineTable::end_of_row(std::vector<Row>::const_iterator it) const {
  // Up to the next row at a later address that begins another statement:
  // rows of the same line that are no statement continue this one.
  for (auto next = it + 1; next != rows_.end(); ++next) {
    if (next->address <= it->address) continue;
    if (next->file == it->file && next->line == it->line && !next->stmt) continue;
    return next->address;
  }
  return it->address + 2;
}

bool LineTable::is_header(uint32_t f) const {
  if (f >= files_.size()) return false;
  const std::string& n = files_[f];
  return n.size() > 2 && (n.compare(n.size() - 2, 2, ".h") == 0 || (n.size() > 4 && n.compare(n.size() - 4, 4, ".hpp") == 0));
}

uint32_t LineTable::after_prologue(uint32_t entry) const {
  entry &= ~1u;
  auto first = std::lower_bound(rows_.begin(), rows_.end(), entry, [](const Row& r, uint32_t a) { return r.address < a; });
  size_t at_entry = 0;
  for (auto it = first; it != rows_.end() && it->address == entry; ++it)
    if (it->file != kEnd && it->line != 0) ++at_entry;
  const Spot s = spot(entry);
  if (at_entry >= 2 || !s.known()) return entry;
  return s.end;
}

bool LineTable::is_assembly(uint32_t f) const {
  if (f >= files_.size()) return false;
  const std::string& n = files_[f];
  return n.size() > 2 && (n.compare(n.size() - 2, 2, ".S") == 0 || n.compare(n.size() - 2, 2, ".s") == 0);
}

LineTable::Spot LineTable::spot(uint32_t address) const {
  auto it = row_at(address);
  if (it == rows_.end()) return {};
  return Spot{it->file, it->line, it->address, end_of_row(it), it->stmt};
}

LineTable::Spot LineTable::statement(uint32_t address) const {
  auto it = row_at(address);
  if (it == rows_.end()) return {};
  Spot s{it->file, it->line, it->address, end_of_row(it), it->stmt};
  // The register accessors are inlined from the board's headers: the line
  // a student looks for is the statement of the source file that the
  // inlined code belongs to, the last row of a source (not header) file
  // before it in the same sequence.
  for (auto back = it; is_header(back->file);) {
    if (back == rows_.begin()) break;
    --back;
    if (back->file == kEnd || back->file >= files_.size()) break;
    if (!is_header(back->file)) {
      s.file = back->file;
      s.line = back->line;
      break;
    }
  }
  return s;
}

std::string LineTable::where(uint32_t address) const {
  const Spot s = statement(address);
  if (!s.known()) return "";
  return files_[s.file] + ":" + std::to_string(s.line);
}

std::optional<uint32_t> LineTable::file_index(const std::string& path) const {
  for (size_t i = 0; i < file_info_.size(); ++i)
    if (file_info_[i].path == path) return static_cast<uint32_t>(i);
  return std::nullopt;
}

std::vector<std::pair<uint32_t, uint32_t>> LineTable::code_lines(uint32_t file) const {
  std::map<uint32_t, uint32_t> first;  // line -> lowest address
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    // Each address once, read as spot() reads it; only a statement's start
    // is a place to stop.
    if (it + 1 != rows_.end() && (it + 1)->address == it->address) continue;
    auto row = row_at(it->address);
    if (row == rows_.end() || row->file != file || row->line == 0 || !row->stmt) continue;
    auto [at, fresh] = first.emplace(row->line, row->address);
    if (!fresh) at->second = std::min(at->second, row->address);
  }
  return {first.begin(), first.end()};
}

std::vector<std::pair<uint32_t, uint32_t>> LineTable::ranges(uint32_t file, uint32_t line) const {
  std::vector<std::pair<uint32_t, uint32_t>> out;
  for (auto it = rows_.begin(); it != rows_.end(); ++it) {
    if (it + 1 != rows_.end() && (it + 1)->address == it->address) continue;
    if (it->file == kEnd) continue;
    auto row = row_at(it->address);
    if (row == rows_.end() || row->file != file || row->line != line) continue;
    // Up to the next address of another row (the next row's start).
    uint32_t end = it->address + 2;
    for (auto next = it + 1; next != rows_.end(); ++next)
      if (next->address > it->address) {
        end = next->address;
        break;
      }
    if (!out.empty() && out.back().second == it->address) out.back().second = end;
    else out.emplace_back(it->address, end);
  }
  return out;
}

std::optional<std::string> LineTable::source_text(uint32_t file, std::string* error) const {
  namespace fs = std::filesystem;
  if (file >= file_info_.size()) {
    *error = "the image's line table names no such file";
    return std::nullopt;
  }
  std::vector<fs::path> candidates{fs::path(file_info_[file].path)};
  // Where the build has moved since (or a build cache kept another
  // folder's name): the table's relative path, without its leading "..",
  // below each folder above the image's.
  fs::path rel = fs::path(relative_[file]);
  if (rel.is_relative()) {
    fs::path tail;
    bool leading = true;
    for (const fs::path& part : rel) {
      if (leading && (part == ".." || part == ".")) continue;
      leading = false;
      tail /= part;
    }
    fs::path dir = image_dir_.empty() ? fs::path(".") : fs::path(image_dir_);
    for (int up = 0; up < 8 && !tail.empty(); ++up) {
      candidates.push_back(dir / tail);
      if (!dir.has_parent_path() || dir.parent_path() == dir) break;
      dir = dir.parent_path();
    }
  }
  for (const fs::path& c : candidates) {
    std::error_code ec;
    if (!fs::is_regular_file(c, ec)) continue;
    const auto size = fs::file_size(c, ec);
    if (ec) continue;
    if (size > kMaxSourceBytes) {
      *error = file_info_[file].path + " is too large to show (over " + std::to_string(kMaxSourceBytes >> 20) + " MiB)";
      return std::nullopt;
    }
    std::ifstream in(c, std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) continue;
    return text;
  }
  *error = "the source file " + file_info_[file].path + " cannot be read (not found there or beside the image)";
  return std::nullopt;
}

}  // namespace labsim
