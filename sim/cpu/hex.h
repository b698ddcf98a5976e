// The one hexadecimal text of every output (fault sentences, warnings,
// reports, the access log, the faces): a 0x prefix and upper-case digits,
// as the README and the access log's format show them ("0x40020C10").
// hex32 and hex16 give every digit, hex() none but the needed ones.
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

inline std::string hex8(uint32_t v) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", static_cast<unsigned>(v & 0xFFu));
  return buf;
}

inline std::string hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", static_cast<unsigned>(v));
  return buf;
}

inline std::string hex32(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<unsigned>(v));
  return buf;
}

}  // namespace labsim
