// Framing of the GDB remote serial protocol: checksums, escapes, run-length
// decoding and the packet reader.
#include "sim/frontends/gdb/gdb_protocol.h"

#include "sim/env/number.h"

namespace labsim::gdb {

namespace {

// Turns bytes from the debugger into events and reply text into framed packets, with the hex
// helpers that both directions need. PacketReader goes byte by byte from '$' through the body and
// '#' to two checksum digits, keeping its state between calls, so a packet may arrive in any
// number of pieces. The checksum covers the body as it travels, with escapes in place. That is why
// frame() escapes before it sums, and the reader checks the sum before it calls decode_body().
constexpr char kHexDigits[] = "0123456789abcdef";

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// '$' and '#' mark a packet's ends, '}' starts an escape and '*' a repeat, so none of them may
// stand bare in the data.
bool needs_escape(char c) { return c == '$' || c == '#' || c == '}' || c == '*'; }

}  // namespace

uint8_t checksum(std::string_view data) {
  uint8_t sum = 0;
  // The sum wraps at 256, as the protocol wants: "OK" is 0x4f + 0x4b = 0x9a, and its frame is
  // "$OK#9a".
  for (char c : data) sum = static_cast<uint8_t>(sum + static_cast<uint8_t>(c));
  return sum;
}

std::string frame(std::string_view data) {
  std::string body;
  body.reserve(data.size() + 8);
  for (char c : data) {
    if (needs_escape(c)) {
      body += '}';
      // '}' itself, 0x7d, travels as "}]", because 0x7d ^ 0x20 is 0x5d.
      body += static_cast<char>(c ^ 0x20);
    } else {
      body += c;
    }
  }
  const uint8_t sum = checksum(body);
  std::string out = "$" + body + "#";
  out += kHexDigits[sum >> 4];
  out += kHexDigits[sum & 0xF];
  return out;
}

std::optional<std::string> decode_body(std::string_view raw) {
  std::string out;
  out.reserve(raw.size());
  for (size_t i = 0; i < raw.size(); ++i) {
    const char c = raw[i];
    if (c == '}') {
      if (i + 1 >= raw.size()) return std::nullopt;
      out += static_cast<char>(raw[++i] ^ 0x20);
    } else if (c == '*') {
      // "X*n": X once more for every step of n above 29 (n printable, 29 + 3 .. 126).
      if (out.empty() || i + 1 >= raw.size()) return std::nullopt;
      const int n = static_cast<unsigned char>(raw[++i]);
      if (n < 29 + 3 || n > 126) return std::nullopt;
      // For "0* " the space is 32, so 32 - 29 = 3 more zeros join the one already there, four in
      // all.
      out.append(static_cast<size_t>(n - 29), out.back());
    } else {
      out += c;
    }
  }
  return out;
}

std::optional<ReaderEvent> PacketReader::feed(char c) {
  switch (state_) {
    case State::kIdle:
      if (c == '$') {
        state_ = State::kBody;
        body_.clear();
        length_ = 0;
        sum_ = 0;
      } else if (c == '\x03') {
        // A Ctrl-C is the bare byte 3 between packets; inside a body the same byte is plain data.
        return ReaderEvent{ReaderEvent::kInterrupt, {}};
      } else if (c == '+') {
        return ReaderEvent{ReaderEvent::kAck, {}};
      } else if (c == '-') {
        return ReaderEvent{ReaderEvent::kNack, {}};
      }
      return std::nullopt;
    case State::kBody:
      if (c == '$') {  // a fresh start: the partial packet is dropped
        body_.clear();
        length_ = 0;
        sum_ = 0;
      } else if (c == '#') {
        state_ = State::kCheck1;
      } else {
        sum_ = static_cast<uint8_t>(sum_ + static_cast<uint8_t>(c));
        // Past the limit only the checksum is kept, so a huge packet costs no memory.
        if (++length_ <= kMaxPacket) body_ += c;
      }
      return std::nullopt;
    case State::kCheck1:
      check_hi_ = c;
      state_ = State::kCheck2;
      return std::nullopt;
    case State::kCheck2: {
      // Back to idle before any check, so the reader is ready for the next packet whatever the
      // outcome.
      state_ = State::kIdle;
      const int hi = hex_value(check_hi_), lo = hex_value(c);
      // A checksum character that is not a hex digit counts as a wrong checksum too.
      if (hi < 0 || lo < 0 || static_cast<uint8_t>(hi * 16 + lo) != sum_) {
        body_.clear();
        return ReaderEvent{ReaderEvent::kBadChecksum, {}};
      }
      if (length_ > kMaxPacket) {
        body_.clear();
        return ReaderEvent{ReaderEvent::kOversize, {}};
      }
      std::optional<std::string> decoded = decode_body(body_);
      body_.clear();
      if (!decoded) return ReaderEvent{ReaderEvent::kMalformed, {}};
      return ReaderEvent{ReaderEvent::kPacket, std::move(*decoded)};
    }
  }
  return std::nullopt;
}

void PacketReader::feed(std::string_view bytes, std::vector<ReaderEvent>& out) {
  for (char c : bytes) {
    if (std::optional<ReaderEvent> e = feed(c)) out.push_back(std::move(*e));
  }
}

std::string hex_encode(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (char c : bytes) {
    const auto b = static_cast<uint8_t>(c);
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<std::string> hex_decode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    const int hi = hex_value(hex[i]), lo = hex_value(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out += static_cast<char>(hi * 16 + lo);
  }
  return out;
}

std::optional<uint64_t> parse_hex(std::string_view hex) {
  // Sixteen hex digits fill a uint64_t, so longer text is refused even if it only has leading
  // zeros.
  if (hex.size() > 16) return std::nullopt;
  const WholeNumber n = parse_whole(hex, 16);
  if (!n.ok()) return std::nullopt;
  return n.value;
}

std::string hex_le32(uint32_t value) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    // The lowest byte goes first, as a little-endian core stores it: 0x12345678 becomes
    // "78563412".
    const uint8_t b = static_cast<uint8_t>(value >> (8 * i));
    out += kHexDigits[b >> 4];
    out += kHexDigits[b & 0xF];
  }
  return out;
}

std::optional<uint32_t> parse_hex_le32(std::string_view hex) {
  if (hex.size() != 8) return std::nullopt;
  std::optional<std::string> bytes = hex_decode(hex);
  if (!bytes) return std::nullopt;
  uint32_t v = 0;
  // The last byte is the highest, so the loop runs backwards and shifts each earlier byte in below
  // it.
  for (int i = 3; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>((*bytes)[static_cast<size_t>(i)]);
  return v;
}

std::vector<std::string_view> split(std::string_view text, char sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t at = text.find(sep, start);
    if (at == std::string_view::npos) {
      // The rest after the last separator is a part too, so the result is never empty: "" gives
      // one empty part, and "a,," gives "a" and two empty ones.
      parts.push_back(text.substr(start));
      return parts;
    }
    parts.push_back(text.substr(start, at - start));
    start = at + 1;
  }
}

}  // namespace labsim::gdb
