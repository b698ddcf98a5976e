// The program table: per program of the course its kind, folder, wiring,
// default pace and the interrupts it takes, as one constexpr table made from
// sim/env/programs.def (the same file CMake and ./lab read the list from).
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace labsim {

enum class ProgramKind { kLabImage, kHostDemo };

// The devices wired to a program's pins.
struct DeviceSet {
  bool keypad = false;     // 4 x 4 keypad: rows port D 12-15, columns port D 8-11
  bool switches = false;   // eight switches driving port D 8-15
  bool leds = false;       // eight LEDs on port D 0-7
  bool segment = false;    // seven-segment digit on port D 0-7 (a-g bits 0-6, point bit 7)
  bool two_digit = false;  // two-digit display of the packed byte on port D 0-7
  bool flipflop = false;   // flip-flop interrupt board on port E 0-7
  bool display = false;    // uses the graphic display service
};

// The pace that makes a program watchable in a front end: the animations
// would run thousands of steps a second in real time, so they are slowed to
// a few dozen; the clock and the input programs run in real time.
struct ProgramPace {
  double speed = 1;        // pacing factor (1 = real time)
  bool start_paused = false;
  const char* note = "";   // one line for the UI: why this speed
};

// An interrupt a program takes and what raises it on the lab board.
struct InterruptSource {
  unsigned irq = 0;              // interrupt number (exception irq + 16)
  const char* source = nullptr;  // "EXTI line 3"; nullptr ends the list
};

struct Program {
  const char* name = "";
  ProgramKind kind = ProgramKind::kLabImage;
  const char* folder = "";       // in the source tree: "graphics/linedemo"
  DeviceSet devices{};
  const char* wiring = "";       // the devices in one line, for `labsim list`
  ProgramPace pace{1, false, "real time"};
  std::array<InterruptSource, 2> interrupts{};
};

inline constexpr Program kPrograms[] = {
#define LAB_IMAGE(program, dir, ...) \
  Program{.name = #program, .kind = ProgramKind::kLabImage, .folder = dir, __VA_ARGS__},
#define HOST_DEMO(program, dir) Program{.name = #program, .kind = ProgramKind::kHostDemo, .folder = dir},
#include "sim/env/programs.def"
#undef LAB_IMAGE
#undef HOST_DEMO
};

// The row of a program by name: its index, or -1.
constexpr int program_index(std::string_view name) {
  for (size_t i = 0; i < std::size(kPrograms); ++i) {
    if (name == kPrograms[i].name) return static_cast<int>(i);
  }
  return -1;
}

// The row of a program by name, or nullptr.
constexpr const Program* find_program(std::string_view name) {
  const int i = program_index(name);
  return i < 0 ? nullptr : &kPrograms[i];
}

// What raises interrupt `irq` on the lab board, as the programs that take it
// name it ("timer 6"), or nullptr. The board is the same for every program, so
// an image run with another wiring sees the same sources.
constexpr const char* interrupt_source(unsigned irq) {
  for (const Program& p : kPrograms) {
    for (const InterruptSource& i : p.interrupts) {
      if (i.source != nullptr && i.irq == irq) return i.source;
    }
  }
  return nullptr;
}

// The pace of a program; real time for names the table does not hold.
constexpr ProgramPace program_pace(std::string_view name) {
  const Program* p = find_program(name);
  return p != nullptr ? p->pace : ProgramPace{1, false, "real time"};
}

// Written without comparing pointers, which GCC cannot do in a constant
// expression when the build checks pointers for undefined behaviour.
static_assert(program_index("tickwatch") >= 0 && kPrograms[program_index("tickwatch")].kind == ProgramKind::kLabImage);
static_assert(std::string_view(kPrograms[program_index("tickwatch")].interrupts[0].source) == "timer 6");

}  // namespace labsim
