// Reading a lab image: a 32-bit little-endian ARM ELF executable, its
// loadable segments, its section headers and its symbol table.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace labsim {

struct Segment {
  uint32_t address;            // load address in SRAM
  std::vector<uint8_t> bytes;  // filesz bytes of data
  uint32_t memsz;              // bytes beyond bytes.size() are zero-filled
};

struct Symbol {
  std::string name;
  uint32_t address;  // for functions without the Thumb bit
  uint32_t size;
  bool function;
  uint32_t value;  // as the symbol table holds it (a Thumb function's with bit 0 set)
};

struct Section {
  std::string name;  // "" where the section name table cannot be read
  uint32_t type;     // SHT_*: 1 PROGBITS, 2 SYMTAB, 8 NOBITS, 0x70000003 ARM_ATTRIBUTES
  uint32_t flags;    // SHF_*: 2 allocated, 4 executable
  uint32_t address;
  uint32_t offset;  // of its bytes in the file
  uint32_t size;
};

// Where the mapping symbols ($t, $d) say that code or data begins.
struct CodeMark {
  uint32_t address;
  bool code;
};

class ElfImage {
 public:
  // Reads and checks an image. On refusal returns nullopt and sets `error`
  // to one clear sentence ("not an ELF file", "segment at 0x... lies outside SRAM", ...).
  static std::optional<ElfImage> load(const std::string& path, std::string* error);
  static std::optional<ElfImage> parse(std::span<const uint8_t> file, std::string* error);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }  // with the Thumb bit
  uint32_t flags() const { return flags_; }  // e_flags: EABI version, float ABI
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }
  const std::vector<CodeMark>& code_marks() const { return code_marks_; }  // sorted by address

  // Whether the mapping symbols mark `address` as code (false before the first mark).
  bool is_code(uint32_t address) const;

  const Symbol* find(const std::string& name) const;
  // "main+0x12" for an address inside a known symbol, "" when none holds it.
  std::string symbolize(uint32_t address) const;
  // "0x20000010 (main+0x4)", or just the address where no symbol holds it.
  std::string describe(uint32_t address) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  uint32_t flags_ = 0;
  std::vector<Segment> segments_;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;  // sorted by address
  std::vector<CodeMark> code_marks_;
};

}  // namespace labsim
