// Decoding of the seven-segment patterns and the packed digits.
#include "sim/devices/output_devices.h"

namespace labsim {

char SevenSegment::character_of(uint8_t pattern) {
  // The segment table of the digit program: 9 has no bottom segment (0x67).
  static constexpr uint8_t kPatterns[16] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
                                            0x7F, 0x67, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71};
  static constexpr char kDigits[] = "0123456789AbCdEF";
  const uint8_t segments = pattern & 0x7Fu;
  if (segments == 0) return ' ';
  for (unsigned i = 0; i < 16; ++i) {
    if (kPatterns[i] == segments) return kDigits[i];
  }
  return '?';
}

std::string TwoDigitDisplay::text() const {
  static constexpr char kHex[] = "0123456789ABCDEF";
  return std::string{kHex[tens()], kHex[ones()]};
}

}  // namespace labsim
