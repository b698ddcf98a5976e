// The keyboard of the board's inputs, one table for every face (the
// terminal UI reads it in its key loop; the web server sends it to the page
// in its first message): switch k toggles with kSwitchKeys[k] (the shifted
// digits 1-8 of a US keyboard; F1-F8 do the same), flip-flop button k is
// kFlagKeys[k] (either case).
#pragma once

namespace labsim {

inline constexpr char kSwitchKeys[8] = {'!', '@', '#', '$', '%', '^', '&', '*'};
inline constexpr char kFlagKeys[3] = {'x', 'y', 'z'};

}  // namespace labsim
