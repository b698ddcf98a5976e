// The gdb packet reader on mutated byte streams: every packet it delivers
// fits the announced size and survives framing and reading again unchanged.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "fuzz/fuzz_check.h"
#include "sim/frontends/gdb/gdb_protocol.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace labsim;
  const std::string_view bytes(reinterpret_cast<const char*>(data), size);
  gdb::PacketReader reader;
  std::vector<gdb::ReaderEvent> events;
  reader.feed(bytes, events);
  for (const gdb::ReaderEvent& ev : events) {
    if (ev.kind != gdb::ReaderEvent::kPacket) continue;
    // Run-length encoding may expand a body, but only so far.
    fuzz::require(ev.data.size() <= gdb::kMaxPacket * 32, "a decoded packet past any bound");
    const std::string framed = gdb::frame(ev.data);
    gdb::PacketReader again;
    std::vector<gdb::ReaderEvent> back;
    again.feed(framed, back);
    if (framed.size() - 4 <= gdb::kMaxPacket) {
      fuzz::require(back.size() == 1 && back[0].kind == gdb::ReaderEvent::kPacket && back[0].data == ev.data,
                    "a packet that does not read back as framed", ev.data);
    }
    // The contents' helpers on what a debugger could send.
    (void)gdb::hex_decode(ev.data);
    (void)gdb::parse_hex(ev.data);
    for (std::string_view part : gdb::split(ev.data, ',')) (void)gdb::parse_hex_le32(part);
  }
  if (auto decoded = gdb::decode_body(bytes)) (void)gdb::frame(*decoded);
  return 0;
}
