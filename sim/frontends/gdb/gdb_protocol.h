// The framing layer of the GDB remote serial protocol, as pure functions and
// a byte-at-a-time reader: "$data#cs" packets, '+'/'-' acknowledgements,
// '}' escapes, run-length encoding and the interrupt byte. No sockets here,
// so every rule can be tested on strings.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace labsim::gdb {

// The largest packet body (between '$' and '#', as sent) that the stub
// accepts; announced to the debugger as PacketSize in qSupported.
inline constexpr size_t kMaxPacket = 0x4000;

// Modulo-256 sum of the bytes, the packet checksum.
uint8_t checksum(std::string_view data);

// "$" + data (with '$', '#', '}' and '*' escaped) + "#" + two hex digits.
std::string frame(std::string_view data);

// Undoes the escapes and the run-length encoding of a received packet body.
// Returns nullopt for a body that cannot be decoded (a '}' or '*' at the end,
// a '*' with nothing to repeat, a repeat count out of range).
std::optional<std::string> decode_body(std::string_view raw);

// What the reader made of the bytes fed so far.
struct ReaderEvent {
  enum Kind : uint8_t {
    kPacket,       // a whole packet with a good checksum; `data` holds the decoded body
    kBadChecksum,  // a whole packet whose checksum did not match (answer '-')
    kMalformed,    // good checksum, but the body does not decode (answer '+', then an error)
    kOversize,     // good checksum, but the body is longer than kMaxPacket
    kInterrupt,    // the 0x03 byte outside a packet (Ctrl-C)
    kAck,          // '+'
    kNack,         // '-' (the debugger wants the last reply again)
  };
  Kind kind;
  std::string data;
};

// Splits a byte stream into packets. Bytes outside a packet other than
// '+', '-', 0x03 and '$' are line noise and skipped; a '$' inside a packet
// starts it over (the debugger gave up on the first one).
class PacketReader {
 public:
  // Feeds one byte; returns an event when it completes one.
  std::optional<ReaderEvent> feed(char c);
  // Feeds many bytes, appending every completed event to `out`.
  void feed(std::string_view bytes, std::vector<ReaderEvent>& out);
  // True while a packet is partly read.
  bool in_packet() const { return state_ != State::kIdle; }

 private:
  enum class State : uint8_t { kIdle, kBody, kCheck1, kCheck2 };
  State state_ = State::kIdle;
  std::string body_;
  size_t length_ = 0;  // body bytes seen, also beyond what body_ keeps
  uint8_t sum_ = 0;
  char check_hi_ = 0;
};

// Hexadecimal helpers of the packet contents.
std::string hex_encode(std::string_view bytes);
std::optional<std::string> hex_decode(std::string_view hex);
// A whole string of hex digits as a number (nullopt if empty, not hex or over 64 bits).
std::optional<uint64_t> parse_hex(std::string_view hex);
// A 32-bit value as eight hex digits in target (little-endian) byte order.
std::string hex_le32(uint32_t value);
std::optional<uint32_t> parse_hex_le32(std::string_view hex);

// Splits `text` at every `sep`.
std::vector<std::string_view> split(std::string_view text, char sep);

}  // namespace labsim::gdb
