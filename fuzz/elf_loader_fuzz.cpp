// The ELF loader on mutated files: an image it accepts keeps its segments in
// SRAM, its symbols answer lookups and its section names come from the file;
// one it refuses says why in a sentence.
#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sim/env/elf.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace labsim;
  std::string error;
  auto image = ElfImage::parse(std::span<const uint8_t>(data, size), &error);
  if (!image) {
    fuzz::check_refusal(error);
    return 0;
  }
  for (const Segment& s : image->segments()) {
    fuzz::require(s.bytes.size() <= s.memsz, "a segment with more file bytes than memory bytes");
    fuzz::require(s.address >= 0x20000000u && uint64_t{s.address} + s.memsz <= 0x20020000u,
                  "an accepted segment outside SRAM");
  }
  for (const Symbol& sym : image->symbols()) {
    fuzz::require(image->find(sym.name) != nullptr, "a listed symbol that find() does not know", sym.name);
    (void)image->describe(sym.address);
  }
  for (const Section& s : image->sections()) {
    fuzz::require(s.name.size() < size, "a section name longer than the file");
    (void)image->is_code(s.address);
  }
  (void)image->describe(image->entry() & ~1u);
  return 0;
}
