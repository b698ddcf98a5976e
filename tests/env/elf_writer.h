// A tiny ELF writer for tests: builds 32-bit ARM executables from segments,
// symbols and hand-assembled Thumb halfwords, so no cross compiler is needed.
// Every header field can be changed before bytes() to build a bad image.
#pragma once

#include <cstdint>
#include <cstring>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace labsim::test {

// A file name in the test temp folder of this test alone (CTest runs the
// cases of one binary as parallel processes).
inline std::string temp_path(const std::string& name) {
  return testing::TempDir() + "/" + testing::UnitTest::GetInstance()->current_test_info()->name() + "_" +
         std::to_string(getpid()) + "_" + name;
}

struct ElfWriter {
  struct Seg {
    uint32_t address;
    std::vector<uint8_t> bytes;
    uint32_t memsz;  // 0: the size of bytes
  };
  struct Sym {
    std::string name;
    uint32_t value;  // functions with the Thumb bit, as a linker writes them
    uint32_t size;
    uint8_t type;    // 1 object, 2 function, 0 no type
  };

  uint8_t elf_class = 1;  // ELFCLASS32
  uint8_t data = 1;       // ELFDATA2LSB
  uint16_t type = 2;      // ET_EXEC
  uint16_t machine = 40;  // EM_ARM
  uint32_t entry = 0x20000001;
  uint32_t flags = 0x05000200;  // EABI version 5, soft-float
  uint16_t shstrndx = 3;        // the section name table
  std::vector<Seg> segs;
  std::vector<Sym> syms;

  // Adds code at `address` from Thumb halfwords (32-bit encodings as two halfwords).
  void code(uint32_t address, const std::vector<uint16_t>& halfwords) {
    Seg s{address, {}, 0};
    for (uint16_t h : halfwords) {
      s.bytes.push_back(static_cast<uint8_t>(h));
      s.bytes.push_back(static_cast<uint8_t>(h >> 8));
    }
    segs.push_back(std::move(s));
  }

  static void put16(std::vector<uint8_t>& f, size_t o, uint32_t v) {
    f[o] = static_cast<uint8_t>(v);
    f[o + 1] = static_cast<uint8_t>(v >> 8);
  }
  static void put32(std::vector<uint8_t>& f, size_t o, uint32_t v) {
    for (int i = 0; i < 4; ++i) f[o + i] = static_cast<uint8_t>(v >> (8 * i));
  }

  // Layout: ELF header, program headers, segment data, .symtab, .strtab,
  // .shstrtab, section headers (null, .symtab, .strtab, .shstrtab).
  std::vector<uint8_t> bytes() const {
    std::vector<uint8_t> f(52 + 32 * segs.size(), 0);
    std::vector<uint32_t> offsets;
    for (const Seg& s : segs) {
      offsets.push_back(static_cast<uint32_t>(f.size()));
      f.insert(f.end(), s.bytes.begin(), s.bytes.end());
      while (f.size() % 4) f.push_back(0);
    }
    std::vector<uint8_t> strtab{0};
    std::vector<uint8_t> symtab(16, 0);  // the null symbol
    for (const Sym& s : syms) {
      size_t at = symtab.size();
      symtab.resize(at + 16, 0);
      put32(symtab, at, static_cast<uint32_t>(strtab.size()));
      put32(symtab, at + 4, s.value);
      put32(symtab, at + 8, s.size);
      symtab[at + 12] = static_cast<uint8_t>(0x10 | s.type);  // global binding
      put16(symtab, at + 14, 1);                               // some defined section
      strtab.insert(strtab.end(), s.name.begin(), s.name.end());
      strtab.push_back(0);
    }
    const char shstr[] = "\0.symtab\0.strtab\0.shstrtab";
    std::vector<uint8_t> shstrtab(shstr, shstr + sizeof shstr);
    auto append = [&](const std::vector<uint8_t>& part) {
      uint32_t at = static_cast<uint32_t>(f.size());
      f.insert(f.end(), part.begin(), part.end());
      while (f.size() % 4) f.push_back(0);
      return at;
    };
    uint32_t symtab_off = append(symtab), strtab_off = append(strtab), shstr_off = append(shstrtab);
    uint32_t shoff = static_cast<uint32_t>(f.size());
    f.resize(f.size() + 40 * 4, 0);
    auto section = [&](int i, uint32_t name, uint32_t kind, uint32_t off, uint32_t size, uint32_t link,
                       uint32_t entsize) {
      size_t sh = shoff + 40 * i;
      put32(f, sh, name);
      put32(f, sh + 4, kind);
      put32(f, sh + 16, off);
      put32(f, sh + 20, size);
      put32(f, sh + 24, link);
      put32(f, sh + 36, entsize);
    };
    section(1, 1, 2, symtab_off, static_cast<uint32_t>(symtab.size()), 2, 16);
    section(2, 9, 3, strtab_off, static_cast<uint32_t>(strtab.size()), 0, 0);
    section(3, 17, 3, shstr_off, static_cast<uint32_t>(shstrtab.size()), 0, 0);

    const uint8_t ident[16] = {0x7F, 'E', 'L', 'F', elf_class, data, 1};
    std::memcpy(f.data(), ident, 16);
    put16(f, 16, type);
    put16(f, 18, machine);
    put32(f, 20, 1);
    put32(f, 24, entry);
    put32(f, 28, 52);
    put32(f, 32, shoff);
    put32(f, 36, flags);
    put16(f, 40, 52);
    put16(f, 42, 32);
    put16(f, 44, static_cast<uint32_t>(segs.size()));
    put16(f, 46, 40);
    put16(f, 48, 4);
    put16(f, 50, shstrndx);
    for (size_t i = 0; i < segs.size(); ++i) {
      size_t ph = 52 + 32 * i;
      const Seg& s = segs[i];
      put32(f, ph, 1);  // PT_LOAD
      put32(f, ph + 4, offsets[i]);
      put32(f, ph + 8, s.address);
      put32(f, ph + 12, s.address);
      put32(f, ph + 16, static_cast<uint32_t>(s.bytes.size()));
      put32(f, ph + 20, s.memsz ? s.memsz : static_cast<uint32_t>(s.bytes.size()));
      put32(f, ph + 24, 7);
      put32(f, ph + 28, 4);
    }
    return f;
  }

  void write(const std::string& path) const {
    std::vector<uint8_t> f = bytes();
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(f.data()), static_cast<std::streamsize>(f.size()));
  }
};

}  // namespace labsim::test
