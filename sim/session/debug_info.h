// Source-level debug information of a lab image, read with elfutils' libdw
// from an image that the ELF loader (sim/env/elf.h) already accepted: the
// functions with their address ranges, the frame at a pc (its CFA from the
// call frame information), the arguments and locals in scope there, the
// globals, each with its type and its value read from the machine, structs
// by field, arrays by element, pointers with their target's symbol.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace labsim {

class ElfImage;

// How values are read: the registers (DWARF numbers r0-r15) and memory of
// a machine, never changing it. `read` fills `len` bytes at `addr`, false
// where any of them cannot be read.
struct DebugTarget {
  std::function<uint32_t(unsigned reg)> reg;
  std::function<bool(uint32_t addr, uint32_t len, uint8_t* out)> read;
};

// A variable (or one of its fields or elements) with its type and value.
struct DebugValue {
  std::string name;  // "ballobject", a field's "posx", an element's "[3]"
  std::string type;  // "OBJECT", "unsigned int", "POINT [20]", "tGeometri *"
  // "12", "0x20000190 <ballgeometry>", "{geo = 0x20000190 <ballgeometry>, dirx = 1, ...}",
  // "<optimized out>" where the location has no entry for the pc.
  std::string value;
  bool available = true;             // false: optimized out or unreadable
  std::vector<DebugValue> members;   // a struct's fields, an array's elements (the first kMaxElements)
  std::optional<uint32_t> address;   // where it lies in memory, when it does
  uint32_t size = 0;                 // bytes of its type
};

// The innermost frame at a pc: its function and the variables in scope.
struct DebugFrame {
  std::string function;          // "move_object", "" where no function's debug information holds the pc
  std::string inlined_into;      // the function an inlined one was expanded into, else ""
  uint32_t pc = 0;
  std::optional<uint32_t> cfa;   // the canonical frame address, where the call frame information gives it
  std::vector<DebugValue> arguments;
  std::vector<DebugValue> locals;  // outer blocks first, each in declaration order
};

class DebugInfo {
 public:
  static constexpr size_t kMaxElements = 64;   // members listed of one array
  static constexpr size_t kMaxValueText = 1024;  // characters of one value's text

  // The debug information of `image` (kept by reference: it must outlive
  // this). An image without any, or one libdw cannot read, gives an empty
  // one; error() says why.
  explicit DebugInfo(const ElfImage& image);
  ~DebugInfo();
  DebugInfo(const DebugInfo&) = delete;
  DebugInfo& operator=(const DebugInfo&) = delete;

  bool empty() const { return functions_.empty() && globals_.empty(); }
  const std::string& error() const { return error_; }

  struct Function {
    std::string name;
    uint32_t low = 0, high = 0;  // [low, high): one range of its code
    uint64_t die = 0;            // its entry's offset in .debug_info
  };
  // Every range of every function, sorted by address (a function split in
  // parts at -O2 has more than one).
  const std::vector<Function>& functions() const { return functions_; }
  const Function* function_at(uint32_t pc) const;
  // The names of the globals (variables at file or namespace scope), sorted.
  std::vector<std::string> global_names() const;

  // The canonical frame address at `pc`, from the call frame information.
  std::optional<uint32_t> cfa(uint32_t pc, const DebugTarget& target) const;
  // The frame at the target's pc with its arguments and locals.
  DebugFrame frame(const DebugTarget& target) const;
  // Every global, or the one named (nullopt when there is no such global).
  std::vector<DebugValue> globals(const DebugTarget& target) const;
  std::optional<DebugValue> global(const std::string& name, const DebugTarget& target) const;
  // `name` as a source line at the pc sees it: a local or argument of the
  // frame, else a global; nullopt when neither has that name.
  std::optional<DebugValue> variable(const std::string& name, const DebugTarget& target) const;

  // How many inlined functions' instances hold `pc` (0 in none): a step
  // over (session/source_step.h) goes over the instances it did not begin
  // in, as gdb's next goes over an inlined call.
  unsigned inline_depth(uint32_t pc) const;

  struct Impl;

 private:
  const ElfImage& image_;
  std::string error_;
  int fd_ = -1;
  void* dwarf_ = nullptr;  // Dwarf*
  std::vector<Function> functions_;
  struct Global {
    std::string name;
    uint64_t die;
  };
  std::vector<Global> globals_;  // sorted by name
  // libdw's caches are not safe from two threads at once.
  mutable std::mutex mutex_;
};

// One line of text for a value: "ballobject = {geo = ..., dirx = 1, ...}".
std::string debug_value_line(const DebugValue& v);

}  // namespace labsim
