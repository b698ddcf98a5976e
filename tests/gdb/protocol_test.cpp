// Framing of the gdb remote protocol: checksums, escapes, run-length
// decoding and how the packet reader treats good, bad and oversize packets.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/frontends/gdb/gdb_protocol.h"

namespace labsim::gdb {
namespace {

std::string with_checksum(const std::string& raw_body) {
  char cs[3];
  std::snprintf(cs, sizeof cs, "%02x", checksum(raw_body));
  return "$" + raw_body + "#" + cs;
}

std::vector<ReaderEvent> read_all(const std::string& bytes) {
  PacketReader reader;
  std::vector<ReaderEvent> events;
  reader.feed(bytes, events);
  return events;
}

TEST(GdbFraming, ChecksumsAndFrames) {
  struct Case {
    std::string data;
    std::string framed;
  };
  const Case cases[] = {
      {"", "$#00"},
      {"OK", "$OK#9a"},
      {"qSupported", "$qSupported#37"},
      {"T05thread:1;", "$T05thread:1;#d7"},
      // '$', '#', '}' and '*' go out as '}' and the byte xor 0x20; the sum covers the escaped bytes.
      {"a$b", "$a}\x04" "b#44"},
      {"#}*", "$}\x03}]}\x0a#e1"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(frame(c.data), c.framed) << "data " << c.data;
  }
  EXPECT_EQ(checksum(std::string(256, '\xff')), 0x00);  // wraps modulo 256
}

TEST(GdbFraming, EveryByteSurvivesFrameAndRead) {
  std::string all;
  for (int b = 0; b < 256; ++b) all += static_cast<char>(b);
  const auto events = read_all(frame(all));
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ReaderEvent::kPacket);
  EXPECT_EQ(events[0].data, all);
}

TEST(GdbFraming, DecodesEscapesAndRunLengths) {
  struct Case {
    std::string raw;
    std::optional<std::string> decoded;
  };
  const Case cases[] = {
      {"abc", "abc"},
      {"}\x03}\x04}]}\x0a", "#$}*"},
      {"0* ", "0000"},        // ' ' is 32: three more copies
      {"x*!", "xxxxx"},       // '!' is 33: four more
      {"}]*\"", std::string(6, '}')},  // the repeat copies the decoded byte
      {"ab}", std::nullopt},  // escape with nothing after it
      {"*!", std::nullopt},   // nothing to repeat
      {"a*", std::nullopt},   // count missing
      {"a*\x1f", std::nullopt},  // count below the printable range
      {"a*\x7f", std::nullopt},  // count above it
  };
  for (const Case& c : cases) {
    EXPECT_EQ(decode_body(c.raw), c.decoded) << "raw " << c.raw;
  }
}

TEST(GdbFraming, ReaderSortsTheStream) {
  const std::string stream = std::string("+") + "noise" + with_checksum("g") + "-" + "\x03" +
                             "$OK#00" +                 // wrong checksum
                             "$OK#zz" +                 // not hex at all
                             "$lost$" + "m0,4#fd" +     // '$' starts over
                             with_checksum("ab}") +     // good sum, broken escape
                             with_checksum("0* ");
  const auto events = read_all(stream);
  const std::vector<std::pair<ReaderEvent::Kind, std::string>> expected = {
      {ReaderEvent::kAck, ""},         {ReaderEvent::kPacket, "g"},
      {ReaderEvent::kNack, ""},        {ReaderEvent::kInterrupt, ""},
      {ReaderEvent::kBadChecksum, ""}, {ReaderEvent::kBadChecksum, ""},
      {ReaderEvent::kPacket, "m0,4"},  {ReaderEvent::kMalformed, ""},
      {ReaderEvent::kPacket, "0000"},
  };
  ASSERT_EQ(events.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(events[i].kind, expected[i].first) << "event " << i;
    EXPECT_EQ(events[i].data, expected[i].second) << "event " << i;
  }
}

TEST(GdbFraming, ReaderTakesBytesOneAtATime) {
  PacketReader reader;
  const std::string packet = with_checksum("vCont;c\x03");  // 0x03 inside a packet is data
  for (size_t i = 0; i + 1 < packet.size(); ++i) {
    EXPECT_FALSE(reader.feed(packet[i]).has_value()) << "byte " << i;
    EXPECT_TRUE(reader.in_packet());
  }
  auto e = reader.feed(packet.back());
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ(e->kind, ReaderEvent::kPacket);
  EXPECT_EQ(e->data, "vCont;c\x03");
  EXPECT_FALSE(reader.in_packet());
}

TEST(GdbFraming, RefusesPacketsOverTheAnnouncedSize) {
  const std::string largest(kMaxPacket, 'a');
  auto events = read_all(with_checksum(largest) + with_checksum(largest + "a") + with_checksum("g"));
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].kind, ReaderEvent::kPacket);
  EXPECT_EQ(events[0].data.size(), kMaxPacket);
  EXPECT_EQ(events[1].kind, ReaderEvent::kOversize);
  EXPECT_TRUE(events[1].data.empty());
  EXPECT_EQ(events[2].kind, ReaderEvent::kPacket);  // the reader is back in step
  EXPECT_EQ(events[2].data, "g");

  // An oversize packet with a wrong checksum is just a bad packet: gdb sends it again.
  events = read_all("$" + std::string(kMaxPacket + 10, 'b') + "#00");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].kind, ReaderEvent::kBadChecksum);
}

TEST(GdbFraming, HexHelpers) {
  EXPECT_EQ(hex_le32(0x2001C000u), "00c00120");
  EXPECT_EQ(parse_hex_le32("00c00120"), 0x2001C000u);
  EXPECT_EQ(parse_hex_le32("00C00120"), 0x2001C000u);
  EXPECT_EQ(parse_hex_le32("00c0012"), std::nullopt);
  EXPECT_EQ(parse_hex_le32("00c0012g"), std::nullopt);
  EXPECT_EQ(parse_hex("40020c14"), 0x40020C14u);
  EXPECT_EQ(parse_hex(""), std::nullopt);
  EXPECT_EQ(parse_hex("12x"), std::nullopt);
  EXPECT_EQ(parse_hex("11112222333344445"), std::nullopt);  // over 64 bits
  EXPECT_EQ(hex_encode("OK\n"), "4f4b0a");
  EXPECT_EQ(hex_decode("4f4b0a"), "OK\n");
  EXPECT_EQ(hex_decode("4f4"), std::nullopt);
  EXPECT_EQ(hex_decode("4g"), std::nullopt);
  const std::vector<std::string_view> parts = split("Z2,40020c14,1", ',');
  ASSERT_EQ(parts.size(), 3u);
  EXPECT_EQ(parts[1], "40020c14");
}

}  // namespace
}  // namespace labsim::gdb
