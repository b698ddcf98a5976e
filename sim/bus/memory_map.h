// The lab board's memory map: SRAM, the vector table that the execution
// environment keeps at its top, and the stack room below it. The loader, the
// bus, the core and the reports take these numbers from here; the linker
// script board/lab.ld places the images by the same map (the image checks
// hold it to it).
#pragma once

#include <cstdint>

namespace labsim::memory_map {

inline constexpr uint32_t kSramBase = 0x20000000u;
inline constexpr uint32_t kSramSize = 0x20000u;  // 128 KiB: 0x20000000-0x2001FFFF
inline constexpr uint64_t kSramEnd = uint64_t{kSramBase} + kSramSize;  // one past the last byte

// Word n is the handler of exception n; slot 0 holds the initial stack pointer.
inline constexpr uint32_t kVectorTable = 0x2001C000u;
// The stack grows down from the vector table through the 4 KiB stack room,
// which no image may overlap.
inline constexpr uint32_t kInitialSp = kVectorTable;
inline constexpr uint32_t kStackRoomSize = 0x1000u;
inline constexpr uint32_t kStackRoomBase = kVectorTable - kStackRoomSize;  // 0x2001B000

static_assert(kStackRoomBase == 0x2001B000u && kVectorTable < kSramEnd);

}  // namespace labsim::memory_map
