// A picture of the whole board as the student sees it: the graphic display
// (when the program uses it) above the devices wired for the program (LED
// bar, seven-segment digit, two-digit display, switches, keypad, flip-flop
// board with its flags), as PNG bytes or a PNG file.
#pragma once

#include <string>

#include "sim/devices/display.h"
#include "sim/env/board.h"
#include "sim/env/machine.h"

namespace labsim {

// The screen a picture of the board shows: a finished frame, never one
// the program is halfway through drawing or erasing. A running program's
// is the newest frame of the display's history (a frame ends at each clear
// screen, or where erasing starts); a program that has ended (returned,
// faulted) leaves its screen whole, and so does one that has not yet
// finished a frame.
const Display::Frame& finished_frame(const Display& display, Halt halt);

// The PNG bytes of the board; "" when the encoder failed.
std::string board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices);

// Writes the board picture; "" or an error sentence. A program with only the
// graphic display gets write_png()'s picture of the screen.
std::string write_board_png(const Wiring& wiring, const Display::Frame& screen, const DeviceView& devices,
                            const std::string& path);

}  // namespace labsim
