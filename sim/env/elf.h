// Reading a lab image: a 32-bit little-endian ARM ELF executable, its
// loadable segments and its symbol table.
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
};

class ElfImage {
 public:
  // Reads and checks an image. On refusal returns nullopt and sets `error`
  // to one clear sentence ("not an ELF file", "segment at 0x... lies outside SRAM", ...).
  static std::optional<ElfImage> load(const std::string& path, std::string* error);
  static std::optional<ElfImage> parse(std::span<const uint8_t> file, std::string* error);

  const std::string& path() const { return path_; }
  uint32_t entry() const { return entry_; }  // with the Thumb bit
  const std::vector<Segment>& segments() const { return segments_; }
  const std::vector<Symbol>& symbols() const { return symbols_; }

  const Symbol* find(const std::string& name) const;
  // "main+0x12" for an address inside a known symbol, "" when none holds it.
  std::string symbolize(uint32_t address) const;
  // "0x20000010 (main+0x4)", or just the address where no symbol holds it.
  std::string describe(uint32_t address) const;

 private:
  std::string path_;
  uint32_t entry_ = 0;
  std::vector<Segment> segments_;
  std::vector<Symbol> symbols_;  // sorted by address
};

}  // namespace labsim
