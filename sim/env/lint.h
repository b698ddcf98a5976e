// The run's lint: what a lab program does that will bite it, collected in
// every run where the machine sees it anyway (never per instruction) and
// told as warnings that say what, where and how often, once per place:
//   trap     an interrupt enabled while its vector slot still holds the
//            environment's trap (heard from the core's enable)
//   storm    a handler that returns with its exception pending again, so
//            it is taken again at once (heard from exception returns)
//   display  a display call with coordinates off the screen, by the pc
//            of the call (heard from the display service)
//   stack    the stack pointer below the stack room, into the image's
//            data (sampled at device writes, exception entries and
//            display calls)
//   code     a store into the image's code (function bytes that differ
//            from the image, looked at when the warnings are asked for)
// Accesses the register map does not list (another width than the map's,
// a write to a read-only register) are the bus's own record, one per place,
// worded by unlisted_warning() below for every face and report alike.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "sim/bus/bus.h"
#include "sim/cpu/cpu.h"
#include "sim/env/elf.h"

namespace labsim {

// RunLint's findings so far as a value (see state()).
struct RunLintState {
  struct Storm {
    bool operator==(const Storm&) const = default;
    uint64_t run = 0;    // pending-again returns in a row
    uint64_t count = 0;  // pending-again returns in all
    bool storm = false;  // a run reached kStormReturns
    uint32_t handler = 0;
  };
  struct OffScreen {
    bool operator==(const OffScreen&) const = default;
    uint64_t count = 0;
    int32_t x = 0, y = 0;  // the first call's coordinates
  };

  uint32_t floor_ = 0;
  std::map<std::pair<uint32_t, unsigned>, uint64_t> traps_;  // (pc, irq)
  uint64_t more_traps_ = 0;
  std::map<unsigned, Storm> storms_;  // by exception number
  std::map<std::pair<uint32_t, uint8_t>, OffScreen> off_screen_;  // (pc, call)
  uint64_t more_off_screen_ = 0;
  Bus::StackLow stack_;  // samples other than the bus's

  bool operator==(const RunLintState&) const = default;
};

class RunLint : public ExceptionObserver, private RunLintState {
 public:
  // Returns in a row of one handler, each with its exception pending
  // again, that make a storm (a busy handler may return pending now and
  // then; one that never clears its source does it every time).
  static constexpr uint64_t kStormReturns = 16;
  // Places kept per kind; more are counted, not listed.
  static constexpr size_t kMaxPlaces = 64;

  RunLint(Bus& bus, const ElfImage& image);

  // Its findings so far as a value, for the session's history; set_state()
  // puts them back.
  const RunLintState& state() const { return *this; }
  void set_state(const RunLintState& s) { static_cast<RunLintState&>(*this) = s; }

  // Back to a run's start (the machine's reset).
  void clear();

  // The stack room's lower end: the linker script's __stack_room_start,
  // else the end of the image's data.
  uint32_t stack_floor() const { return floor_; }

  // The display service: call `number` at `pc` was ignored for (x, y).
  void display_off_screen(uint32_t pc, uint8_t number, int32_t x, int32_t y);
  // A stack pointer sample outside the bus's (a display call).
  void stack_sample(uint32_t sp, uint32_t pc);

  // ExceptionObserver.
  void irq_enabled(unsigned irq, uint32_t pc) override;
  void exception_entered(unsigned exception, uint32_t frame, uint32_t return_address) override;
  void exception_returned(unsigned exception, uint32_t pc, bool pending) override;

  enum class Kind : uint8_t { kTrap, kStorm, kDisplay, kStack, kCode };
  struct Finding {
    Kind kind;
    std::string text;
  };
  // The findings so far, in a fixed order (trap, storm, display, stack,
  // code), each place's sentence with `where` for an address ("0x20000010
  // (main+0x4, main.cpp:12)").
  std::vector<Finding> findings(const std::function<std::string(uint32_t)>& where) const;
  // Their sentences alone, as reports list them.
  std::vector<std::string> warnings(const std::function<std::string(uint32_t)>& where) const;

 private:
  Bus& bus_;
  const ElfImage& image_;
};

// The words of the lint sentences, here and in the checks' lint: an address
// or value as hex32() gives it (0x2000003C), a count as "1 time" or "N times".
std::string lint_hex(uint32_t v);
std::string lint_times(uint64_t n);

// An access the register map does not list, in the one sentence that the
// report, the terminal UI, the page, labsim check and grade all give:
//   8-bit read of unlisted register 0x40020C10 (port D low input byte) in
//   port D at pc 0x2000003C (main+0x8, mycopy.c:24); did you mean the port D
//   high input byte (8-bit at 0x40020C11)?
// A write to an input register reads "8-bit write to read-only register
// ...". The register's phrase is there where the map names the address at
// that width; "did you mean" where a listed register of that direction lies
// at most a byte away. `where` words the pc; `times` > 0 says how often
// (", 3 times" after the pc).
enum class UnlistedKind : uint8_t { kUnlisted, kReadOnly };
UnlistedKind unlisted_kind(const Bus::UnlistedAccess& u);
std::string unlisted_warning(const Bus::UnlistedAccess& u, const std::function<std::string(uint32_t)>& where,
                             uint64_t times = 0);

}  // namespace labsim
