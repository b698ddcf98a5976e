// What the command line tells a front end: the program's name, the pace and
// the debugger's address.
#pragma once

#include <optional>
#include <string>

#include "sim/session/pace.h"

namespace labsim {

struct FrontendOptions {
  std::string program;          // shown in the status line
  std::optional<Pace> pace;     // nullopt: the program's default pace (programs.def)
  bool terminal_ui = true;      // full-screen terminal UI
  std::string gdb_host = "127.0.0.1";
  int gdb_port = -1;            // -1: no debugger
};

}  // namespace labsim
