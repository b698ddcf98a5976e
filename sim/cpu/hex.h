// Hexadecimal text for the core's fault sentences ("undefined instruction 0xDE00").
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace labsim {

inline std::string hex16(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%04X", static_cast<unsigned>(v & 0xFFFFu));
  return buf;
}

inline std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace labsim
