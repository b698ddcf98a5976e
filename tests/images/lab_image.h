// Test-side view of a built lab image: ELF32 sections and symbols, the ARM
// build attributes, and a static list of the memory accesses each function
// makes, found by constant propagation over its Thumb code.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace labsim::image_check {

struct Section {
  std::string name;
  std::uint32_t type = 0;
  std::uint32_t flags = 0;
  std::uint32_t addr = 0;
  std::uint32_t offset = 0;
  std::uint32_t size = 0;
};

struct Symbol {
  std::string name;
  std::uint32_t value = 0;
  std::uint32_t size = 0;
  unsigned type = 0;  // STT_*
  unsigned bind = 0;  // STB_*
  std::uint16_t shndx = 0;
};

// One load or store found in a function's code.
struct Access {
  std::uint32_t pc = 0;
  bool is_store = false;
  unsigned width = 0;                    // bits: 8, 16 or 32
  std::optional<std::uint32_t> address;  // when the base is a known constant
  std::optional<std::uint32_t> value;    // stored value, when known
  bool stack = false;                    // SP-relative: a local or a saved register
};

struct Call {
  std::uint32_t pc = 0;
  std::optional<std::uint32_t> target;  // absent for calls through a register
  std::optional<std::uint32_t> r0;      // first argument, when known
};

struct FunctionFlow {
  std::vector<Access> accesses;  // in address order of the instructions
  std::vector<Call> calls;
  std::vector<std::string> problems;  // undecodable or unhandled encodings
  // Backward branches: (branch pc, target pc), the loops of the function.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> back_edges;
};

class LabImage {
 public:
  // Reads the ELF file; error() is non-empty when that failed.
  explicit LabImage(const std::string& path);

  const std::string& error() const { return error_; }
  const std::vector<unsigned char>& bytes() const { return file_; }
  std::uint16_t machine() const { return machine_; }
  unsigned char elf_class() const { return class_; }
  unsigned char data_encoding() const { return data_; }
  std::uint32_t flags() const { return flags_; }
  std::uint32_t entry() const { return entry_; }
  const std::vector<Section>& sections() const { return sections_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Section* section(const std::string& name) const;
  // First symbol of that name (section and file symbols left out).
  const Symbol* symbol(const std::string& name) const;
  // Function symbols whose code lies in [start, end).
  std::vector<const Symbol*> functions_in(std::uint32_t start, std::uint32_t end) const;

  // Bytes of the loaded image at addr (nullopt outside any PROGBITS section).
  std::optional<std::uint16_t> halfword(std::uint32_t addr) const;
  std::optional<std::uint32_t> word(std::uint32_t addr) const;

  // Build attributes of the "aeabi" vendor, tag -> integer value (string
  // tags are left out).
  std::map<unsigned, std::uint32_t> aeabi_attributes() const;

  // True where the mapping symbols ($t / $d) mark code.
  bool is_code(std::uint32_t addr) const;

  // The memory accesses and calls of one function.
  FunctionFlow analyse(const Symbol& function) const;

 private:
  std::string error_;
  std::vector<unsigned char> file_;
  unsigned char class_ = 0, data_ = 0;
  std::uint16_t machine_ = 0;
  std::uint32_t flags_ = 0, entry_ = 0;
  std::vector<Section> sections_;
  std::vector<Symbol> symbols_;
  std::vector<std::pair<std::uint32_t, bool>> mapping_;  // (address, is_code), sorted
};

// Archive members the linker pulled in, read from a GNU ld map file
// ("libgcc.a(_divsi3.o)").
std::vector<std::string> archive_members(const std::string& map_path);

}  // namespace labsim::image_check
