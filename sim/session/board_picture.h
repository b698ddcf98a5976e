// A picture of the whole board as the student sees it: the graphic display
// (when the program uses it) above the devices wired for the program (LED
// bar, seven-segment digit, two-digit display, switches, keypad, flip-flop
// board with its flags), as PNG bytes or a PNG file.
#pragma once

#include <string>

#include "sim/devices/display.h"
#include "sim/env/board.h"

namespace labsim {

// The PNG bytes of the board; "" when the encoder failed.
std::string board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices);

// Writes the board picture; "" or an error sentence. A program with only the
// graphic display gets write_png()'s picture of the screen.
std::string write_board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices,
                            const std::string& path);

}  // namespace labsim
