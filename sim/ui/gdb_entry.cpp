// labsim's `--gdb` front end without the terminal UI.
#include <cstdio>

#include "sim/ui/frontends.h"

namespace labsim {

int run_gdb_server(Machine& /*machine*/, const FrontendOptions& options) {
  std::fprintf(stderr, "labsim: the gdb stub is not built yet (port %d)\n", options.gdb_port);
  return 2;
}

}  // namespace labsim
