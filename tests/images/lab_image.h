// Test-side view of a built lab image: the ELF file read by the loader's
// ElfImage, the ARM build attributes, and a static list of the memory
// accesses each function makes, found by constant propagation over its
// Thumb code as the decoder table names it.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/env/elf.h"

namespace labsim::image_check {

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
  // Reads the ELF file; error() is non-empty when the loader refused it.
  explicit LabImage(const std::string& path);

  const std::string& error() const { return error_; }
  // The identification and machine fields as the file holds them.
  unsigned char elf_class() const { return file_.size() > 4 ? file_[4] : 0; }
  unsigned char data_encoding() const { return file_.size() > 5 ? file_[5] : 0; }
  std::uint16_t machine() const;
  std::uint32_t flags() const { return elf_.flags(); }
  std::uint32_t entry() const { return elf_.entry(); }
  const std::vector<Section>& sections() const { return elf_.sections(); }
  const std::vector<Symbol>& symbols() const { return elf_.symbols(); }

  const Section* section(const std::string& name) const;
  const Symbol* symbol(const std::string& name) const { return elf_.find(name); }
  // Function symbols whose code lies in [start, end).
  std::vector<const Symbol*> functions_in(std::uint32_t start, std::uint32_t end) const;

  // Bytes of the loaded image at addr (nullopt outside the file bytes of
  // every loadable segment).
  std::optional<std::uint16_t> halfword(std::uint32_t addr) const;
  std::optional<std::uint32_t> word(std::uint32_t addr) const;

  // Build attributes of the "aeabi" vendor, tag -> integer value (string
  // tags are left out).
  std::map<unsigned, std::uint32_t> aeabi_attributes() const;

  // The memory accesses and calls of one function.
  FunctionFlow analyse(const Symbol& function) const;

 private:
  std::string error_;
  std::string file_;
  ElfImage elf_;
};

// Archive members the linker pulled in, read from a GNU ld map file
// ("libgcc.a(_divsi3.o)").
std::vector<std::string> archive_members(const std::string& map_path);

}  // namespace labsim::image_check
