// What the command line tells a front end: the program's name, the pace and
// the debugger's address.
#pragma once

#include <string>

namespace labsim {

struct FrontendOptions {
  std::string program;          // shown in the status line
  double speed = -1;            // pacing: 1 real time, 0 as fast as possible,
                                // < 0 the program's default_pace() (sim/session/runner.h)
  bool terminal_ui = true;      // full-screen terminal UI
  std::string gdb_host = "127.0.0.1";
  int gdb_port = -1;            // -1: no debugger
};

}  // namespace labsim
