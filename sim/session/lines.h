// Source lines of a lab image: the DWARF line table (.debug_line, versions
// 2 to 5) read from the ELF file, so that a message can say which line of
// the student's source made an access, a debugger view can show the source
// file of the pc and stepping can go by source line.
#pragma once

#include <cstdint>
#include <optional>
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
    bool stmt = true;  // a statement begins here (DWARF's is_stmt)
  };
  static constexpr uint32_t kEnd = 0xFFFFFFFFu;

  // --- source files and line ranges (the source view, stepping by line) --
  // A file the table names: its name as a message gives it ("pressonce.cpp"),
  // and where it lies as the compiler saw it (DW_AT_comp_dir, the table's
  // directory and name joined).
  struct File {
    std::string name;
    std::string path;
  };
  const std::vector<File>& files() const { return file_info_; }
  // The file index of `path` as files() gives it, nullopt when the table
  // names no such file.
  std::optional<uint32_t> file_index(const std::string& path) const;
  // The row that holds `address` (the last one at its address, as where()
  // reads it): its line, and the addresses [start, end) up to the next row.
  struct Spot {
    uint32_t file = kEnd;  // kEnd: no line holds the address
    uint32_t line = 0;
    uint32_t start = 0, end = 0;
    bool stmt = false;
    bool known() const { return file != kEnd; }
  };
  Spot spot(uint32_t address) const;
  // The same with an inlined header's rows taken as the statement of the
  // source file they were inlined into (where()'s reading): the line that a
  // student steps over.
  Spot statement(uint32_t address) const;
  // Where a step into the function that begins at `entry` stops, as gdb's
  // does: at the entry when the table has two rows there (the compiler's
  // mark of a function without a prologue), else after its first line.
  uint32_t after_prologue(uint32_t entry) const;
  // Whether `file` is a header (".h", ".hpp"): inlined register accessors.
  bool is_header(uint32_t file) const;
  // Whether `file` is assembly (".S", ".s"): the compiler's library
  // routines (division, a switch's case tables), which a step goes over.
  bool is_assembly(uint32_t file) const;
  // Each line of `file` that has code, with its first address (the lowest
  // address of a statement row of that line): where a breakpoint on the
  // line goes.
  std::vector<std::pair<uint32_t, uint32_t>> code_lines(uint32_t file) const;
  // The address ranges [start, end) whose instructions belong to `line` of
  // `file` (as spot() reads them), in address order.
  std::vector<std::pair<uint32_t, uint32_t>> ranges(uint32_t file, uint32_t line) const;
  // The text of file `file`, read from where the compiler saw it or, where
  // the build has moved, beside the image (the table's relative path below
  // each folder above the image's): nullopt with one sentence in `error`
  // when it cannot be read. Only files the table names are ever read.
  static constexpr size_t kMaxSourceBytes = 1 << 20;
  std::optional<std::string> source_text(uint32_t file, std::string* error) const;

 private:
  std::vector<Row> rows_;  // sorted by address
  std::vector<std::string> files_;  // the names where() gives, by index
  std::vector<File> file_info_;     // the same indices
  std::vector<std::string> relative_;  // each file's path as the table gives it, before the compile folder
  std::string image_dir_;              // the folder of the image the table was read from
  std::vector<Row>::const_iterator row_at(uint32_t address) const;
  uint32_t end_of_row(std::vector<Row>::const_iterator it) const;
};

}  // namespace labsim
