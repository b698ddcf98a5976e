// The image's source lines live with the session (sim/session/lines.h);
// the checks know them by this name too.
#pragma once

#include "sim/session/lines.h"

namespace labsim::checks {
using labsim::LineTable;
}  // namespace labsim::checks
