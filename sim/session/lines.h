// Source lines of a lab image: the DWARF line table (.debug_line, versions
// 2 to 5) read from the ELF file, so that a message can say which line of
// the student's source made an access.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace labsim {

class LineTable {
 public:
  // Reads the table of the image at `path`; an image without line
  // information (or one that cannot be read) gives an empty table.
  static LineTable read(const std::string& path);

  bool empty() const { return rows_.empty(); }
  // "pressonce.cpp:42" for the source line of the instruction at `address`
  // (the file's name without its folder), "" when the table has none.
  std::string where(uint32_t address) const;

  struct Row {
    uint32_t address;
    uint32_t file;  // index into files_, or kEnd for the end of a sequence
    uint32_t line;
  };
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

 private:
  std::vector<Row> rows_;  // sorted by address
  std::vector<std::string> files_;
};

}  // namespace labsim
