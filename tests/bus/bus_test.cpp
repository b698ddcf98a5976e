// The bus: SRAM and device dispatch, alignment and unmapped faults, the
// access log, unlisted-register warnings, watches and side-effect-free peek.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <vector>

#include "sim/bus/bus.h"

namespace labsim {
namespace {

// A device with one read-clears register at 0 and a plain one at 4;
// anything else reads 0 and counts as unlisted.
class TestDevice : public Device {
 public:
  // Offset 0 hands back the whole flag whatever the width and leaves it 0, so a second read gives
  // 0. Each call counts in reads, even one to an unlisted offset, which lets a test prove that the
  // device was not read.
  BusResult read(uint32_t offset, Width w) override {
    ++reads;
    if (offset == 0) {
      uint32_t v = flag;
      flag = 0;  // reading clears it
      return BusResult{v};
    }
    if (offset == 4) return BusResult{plain & mask(w)};
    // The third field marks the access as unlisted; the bus turns that mark into a warning, not a
    // fault.
    return BusResult{0, Fault::kNone, true};
  }
  // Offset 8 refuses writes with the device's own fault, although a read there only counts as
  // unlisted. Offset 0 has no write case, so storing to the flag register is unlisted and leaves
  // flag as it is.
  BusResult write(uint32_t offset, Width w, uint32_t value) override {
    if (offset == 8) return BusResult{0, Fault::kDevice};
    if (offset == 4) {
      plain = value & mask(w);
      return BusResult{};
    }
    return BusResult{0, Fault::kNone, true};
  }
  // Mirrors read() without its effects: flag keeps its value and reads is not incremented.
  BusResult peek(uint32_t offset, Width w) override {
    return BusResult{offset == 0 ? flag : offset == 4 ? plain & mask(w) : 0};
  }
  const char* register_name(uint32_t offset, Width) const override {
    return offset == 0 ? "test flag register" : offset == 4 ? "test plain register" : nullptr;
  }
  // The 32-bit case stands apart because shifting a 32-bit 1 by 32 places is undefined in C++. For
  // a byte the shift gives (1 << 8) - 1 = 0xFF.
  static uint32_t mask(Width w) { return w == Width::k32 ? 0xFFFFFFFFu : (1u << bits_of(w)) - 1; }
  uint32_t flag = 0x5A, plain = 0;
  unsigned reads = 0;
};

class Log : public AccessSink {
 public:
  void on_access(const Access& a) override { entries.push_back(a); }
  std::vector<Access> entries;
};

// Maps one 1 KiB block at 0x40000000 and gives the bus pointers to cycle and pc. The bus looks
// through them at each logged or warned access, so a test moves the simulated program counter by
// assigning pc.
class BusTest : public ::testing::Test {
 protected:
  BusTest() {
    bus.map(0x40000000, 0x400, dev, "test block");
    bus.set_context(&cycle, &pc);
  }
  Bus bus;
  TestDevice dev;
  uint64_t cycle = 1234;
  uint32_t pc = 0x20000010;
};

TEST_F(BusTest, SramAllWidthsLittleEndian) {
  EXPECT_EQ(bus.write(0x20000100, Width::k32, 0x11223344).fault, Fault::kNone);
  EXPECT_EQ(bus.read(0x20000100, Width::k8).value, 0x44u);
  EXPECT_EQ(bus.read(0x20000103, Width::k8).value, 0x11u);
  // The halfword at +2 holds the two high bytes of 0x11223344, hence 0x1122. The byte store at +1
  // then replaces 0x33 alone, which makes the word 0x1122FF44.
  EXPECT_EQ(bus.read(0x20000102, Width::k16).value, 0x1122u);
  bus.write(0x20000101, Width::k8, 0xFF);
  EXPECT_EQ(bus.read(0x20000100, Width::k32).value, 0x1122FF44u);
  EXPECT_EQ(bus.read(0x2001FFFC, Width::k32).fault, Fault::kNone);  // last word
}

TEST_F(BusTest, AlignmentAndUnmappedFaults) {
  // The addresses sit on the edges: 0x1FFFFFFC is the word just below SRAM, 0x20020000 the first
  // byte after it, and 0x40000400 the first byte after the device block. A byte access has no
  // alignment to break, so 0x20000003 is fine.
  struct Case {
    uint32_t addr;
    Width w;
    Fault fault;
  } cases[] = {
      {0x20000001, Width::k16, Fault::kUnaligned}, {0x20000002, Width::k32, Fault::kUnaligned},
      {0x20000003, Width::k8, Fault::kNone},       {0x40000002, Width::k32, Fault::kUnaligned},
      {0x40000001, Width::k16, Fault::kUnaligned}, {0x50000000, Width::k32, Fault::kUnmapped},
      {0x20020000, Width::k8, Fault::kUnmapped},   {0x1FFFFFFC, Width::k32, Fault::kUnmapped},
      {0x40000400, Width::k8, Fault::kUnmapped},   {0x40000008, Width::k32, Fault::kNone},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(bus.read(c.addr, c.w).fault, c.fault) << std::hex << c.addr;
  }
  // A fault raised by the device itself comes back through the bus unchanged, though reading the
  // same address in the table above gave none.
  EXPECT_EQ(bus.write(0x40000008, Width::k32, 1).fault, Fault::kDevice);
  EXPECT_EQ(bus.write(0x50000000, Width::k8, 1).fault, Fault::kUnmapped);
  // The new range would cover 0x400003FC to 0x40000403, and its first word already belongs to the
  // test block.
  EXPECT_THROW(bus.map(0x400003FC, 8, dev, "overlap"), std::invalid_argument);
}

TEST_F(BusTest, LogHoldsDeviceAccessesAndVectorWritesOnly) {
  Log log;
  bus.set_access_sink(&log);
  bus.write(0x20000000, Width::k32, 1);           // plain SRAM: not logged
  bus.read(0x2001C064, Width::k32);               // vector table read: not logged
  // The table starts at 0x2001C000 and the first 16 slots belong to the system exceptions, so
  // interrupt n has its slot at 4 * (16 + n): for 9 that is 100, or 0x64.
  bus.write(0x2001C064, Width::k32, 0x20000101);  // vector slot of interrupt 9
  bus.write(0x40000004, Width::k16, 0xBEEF);
  bus.read(0x40000000, Width::k32);
  bus.read(0x40000005, Width::k8);
  ASSERT_EQ(log.entries.size(), 4u);
  EXPECT_TRUE(log.entries[0].write);
  EXPECT_EQ(log.entries[0].address, 0x2001C064u);
  EXPECT_STREQ(log.entries[0].name, "vector table slot of interrupt 9");
  EXPECT_EQ(log.entries[1].width, Width::k16);
  EXPECT_EQ(log.entries[1].value, 0xBEEFu);
  EXPECT_STREQ(log.entries[1].name, "test plain register");
  EXPECT_EQ(log.entries[1].cycle, 1234u);
  EXPECT_EQ(log.entries[1].pc, 0x20000010u);
  EXPECT_FALSE(log.entries[2].write);
  EXPECT_EQ(log.entries[2].value, 0x5Au);
  // Offset 5 has no register name, yet the access is logged all the same, with a null name.
  EXPECT_EQ(log.entries[3].name, nullptr);
  bus.set_access_sink(nullptr);
  bus.write(0x40000004, Width::k32, 1);
  EXPECT_EQ(log.entries.size(), 4u);
}

TEST_F(BusTest, UnlistedAccessWarnsOncePerSite) {
  EXPECT_EQ(bus.read(0x40000010, Width::k32).value, 0u);
  bus.read(0x40000010, Width::k32);
  pc = 0x20000020;
  bus.write(0x40000010, Width::k8, 3);
  ASSERT_EQ(bus.unlisted().size(), 2u);
  const Bus::UnlistedAccess& first = bus.unlisted()[0];
  EXPECT_FALSE(first.write);
  EXPECT_EQ(first.address, 0x40000010u);
  EXPECT_EQ(first.width, Width::k32);
  EXPECT_EQ(first.pc, 0x20000010u);
  EXPECT_EQ(first.block, "test block");
  const Bus::UnlistedAccess& second = bus.unlisted()[1];
  EXPECT_TRUE(second.write);
  EXPECT_EQ(second.width, Width::k8);
  EXPECT_EQ(second.pc, 0x20000020u);
  bus.clear_warnings();
  EXPECT_TRUE(bus.unlisted().empty());
}

TEST_F(BusTest, WatchesHitByKindAndOverlap) {
  bus.add_watch(0x20000102, 2, WatchKind::kWrite);
  bus.read(0x20000100, Width::k32);
  EXPECT_FALSE(bus.watch_hit_pending());
  bus.write(0x20000100, Width::k8, 1);  // outside the watched bytes
  EXPECT_FALSE(bus.watch_hit_pending());
  bus.write(0x20000100, Width::k32, 0x00AB0001);  // covers them, and changes one
  ASSERT_TRUE(bus.watch_hit_pending());
  WatchHit hit = bus.take_watch_hit();
  EXPECT_EQ(hit.address, 0x20000102u);
  EXPECT_EQ(hit.kind, WatchKind::kWrite);
  EXPECT_FALSE(bus.watch_hit_pending());

  bus.add_watch(0x40000004, 4, WatchKind::kAccess);
  bus.read(0x40000004, Width::k8);
  ASSERT_TRUE(bus.watch_hit_pending());
  EXPECT_EQ(bus.take_watch_hit().kind, WatchKind::kRead);
  bus.remove_watch(0x40000004, 4, WatchKind::kAccess);
  bus.remove_watch(0x20000102, 2, WatchKind::kWrite);
  bus.write(0x20000100, Width::k32, 2);
  EXPECT_FALSE(bus.watch_hit_pending());
}

// gdb's `watch`: a store stops only when it changes the watched bytes (a
// loop that stores the value already there runs on); an access watch
// stops at every store, and a read watch at none.
TEST_F(BusTest, WriteWatchesStopOnlyWhenTheWatchedBytesChange) {
  struct Case {
    const char* what;
    WatchKind kind;
    uint32_t watch, len;
    uint32_t addr;
    Width width;
    uint32_t value;
    bool stops;
  };
  // SRAM at 0x20000200 holds 11 22 33 44 before each store; the plain
  // device register at 0x40000004 holds 0x1234.
  const Case cases[] = {
      {"the same byte again", WatchKind::kWrite, 0x20000201, 1, 0x20000201, Width::k8, 0x22, false},
      {"another byte", WatchKind::kWrite, 0x20000201, 1, 0x20000201, Width::k8, 0x23, true},
      {"a word that keeps the watched byte", WatchKind::kWrite, 0x20000201, 1, 0x20000200, Width::k32, 0x99992299, false},
      {"a word that changes it", WatchKind::kWrite, 0x20000201, 1, 0x20000200, Width::k32, 0x44332211 ^ 0x100, true},
      {"a halfword over the end of a watched pair", WatchKind::kWrite, 0x20000202, 2, 0x20000202, Width::k16, 0x4433, false},
      {"an access watch, the same byte", WatchKind::kAccess, 0x20000201, 1, 0x20000201, Width::k8, 0x22, true},
      {"a read watch, a changed byte", WatchKind::kRead, 0x20000201, 1, 0x20000201, Width::k8, 0x23, false},
      {"a device register, the same value", WatchKind::kWrite, 0x40000004, 2, 0x40000004, Width::k16, 0x1234, false},
      {"a device register, another value", WatchKind::kWrite, 0x40000004, 2, 0x40000004, Width::k16, 0x1235, true},
      {"a device register, an access watch", WatchKind::kAccess, 0x40000004, 2, 0x40000004, Width::k16, 0x1234, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_EQ(bus.poke(0x20000200, Width::k32, 0x44332211).fault, Fault::kNone);
    ASSERT_EQ(bus.poke(0x40000004, Width::k32, 0x1234).fault, Fault::kNone);
    bus.add_watch(c.watch, c.len, c.kind);
    EXPECT_EQ(bus.write(c.addr, c.width, c.value).fault, Fault::kNone);
    EXPECT_EQ(bus.watch_hit_pending(), c.stops);
    if (bus.watch_hit_pending()) {
      const WatchHit hit = bus.take_watch_hit();
      EXPECT_EQ(hit.kind, WatchKind::kWrite);
      EXPECT_EQ(hit.address, std::max(c.addr, c.watch));
    }
    bus.remove_watch(c.watch, c.len, c.kind);
  }
}

// The sink and a watch over the flag register are both in place, so any logging or watch hit
// caused by peek or poke would show at the end.
TEST_F(BusTest, PeekAndPokeHaveNoSideEffects) {
  Log log;
  bus.set_access_sink(&log);
  bus.add_watch(0x40000000, 4, WatchKind::kAccess);
  EXPECT_EQ(bus.peek(0x40000000, Width::k32).value, 0x5Au);
  EXPECT_EQ(bus.peek(0x40000000, Width::k32).value, 0x5Au);  // not cleared by peeking
  EXPECT_EQ(dev.reads, 0u);
  EXPECT_EQ(bus.poke(0x40000004, Width::k32, 9).fault, Fault::kNone);
  EXPECT_EQ(dev.plain, 9u);
  EXPECT_EQ(bus.poke(0x20000001, Width::k32, 0xAABBCCDD).fault, Fault::kNone);  // debugger: any alignment
  EXPECT_EQ(bus.peek(0x20000001, Width::k32).value, 0xAABBCCDDu);
  EXPECT_EQ(bus.peek(0x50000000, Width::k32).fault, Fault::kUnmapped);
  EXPECT_TRUE(log.entries.empty());
  EXPECT_FALSE(bus.watch_hit_pending());
  EXPECT_EQ(bus.read(0x40000000, Width::k32).value, 0x5Au);  // a real read clears it
  EXPECT_EQ(bus.peek(0x40000000, Width::k32).value, 0u);
}

TEST_F(BusTest, DescribeNamesRegisters) {
  EXPECT_EQ(bus.describe(0x40000000, Width::k32), "test flag register");
  EXPECT_EQ(bus.describe(0x40000010, Width::k32), "-");
  // 0x118 is 280, which is slot 70, and 70 - 16 gives interrupt 54.
  EXPECT_EQ(bus.describe(0x2001C118, Width::k32), "vector table slot of interrupt 54");
  EXPECT_EQ(bus.describe(0x20000000, Width::k32), "-");
  EXPECT_EQ(bus.describe(0x60000000, Width::k32), "-");
}

}  // namespace
}  // namespace labsim

namespace labsim {
namespace {

// A device that answers every read with its own number.
class NumberDevice : public Device {
 public:
  // The test numbers its devices from 1, which leaves 0 free to mean that no block holds an
  // address.
  explicit NumberDevice(uint32_t n) : n_(n) {}
  BusResult read(uint32_t, Width) override { return BusResult{n_}; }
  BusResult write(uint32_t, Width, uint32_t) override { return BusResult{}; }
  BusResult peek(uint32_t, Width) override { return BusResult{n_}; }

 private:
  uint32_t n_;
};

// The lookup table agrees with the mapped ranges at every edge: blocks that
// share a 16-byte granule, blocks smaller than one, blocks across a 1 MiB
// window, and the addresses just outside each.
TEST(BusLookup, EveryAddressReachesItsBlockOrNone) {
  // The blocks at 0x50000004 and 0x50000008 share one granule, and 0x5000001C fills only the end
  // of the next, leaving 0x50000010 to 0x5000001B unmapped. The block at 0x400FFF00 runs on to
  // 0x401000FF, across the 1 MiB boundary at 0x40100000.
  const struct {
    uint32_t base, size;
  } blocks[] = {
      {0x40020000, 0x400}, {0x40020400, 0x400}, {0xE000E000, 0x10}, {0xE000E010, 0x10},
      {0xE000E020, 0xCE0}, {0x400FFF00, 0x200}, {0x50000004, 0x4}, {0x50000008, 0x8},
      {0x5000001C, 0x4},
  };
  Bus bus;
  // Each device is allocated on its own, so the references given to the bus stay good while the
  // vector grows and moves its elements.
  std::vector<std::unique_ptr<NumberDevice>> devices;
  for (uint32_t i = 0; i < std::size(blocks); ++i) {
    devices.push_back(std::make_unique<NumberDevice>(i + 1));
    bus.map(blocks[i].base, blocks[i].size, *devices.back(), "block " + std::to_string(i));
  }
  auto expected = [&](uint32_t addr) -> uint32_t {
    for (uint32_t i = 0; i < std::size(blocks); ++i) {
      // One unsigned comparison checks both ends: an address below the base wraps to a huge
      // number. For 0x50000000 and base 0x50000004 the difference is 0xFFFFFFFC, which is not
      // below the size 4.
      if (addr - blocks[i].base < blocks[i].size) return i + 1;
    }
    return 0;
  };
  for (const auto& b : blocks) {
    // Walks aligned words from 0x20 bytes before the block to 0x20 after it. That margin may lie
    // in a neighbouring block, so the expected number is looked up for each address instead of
    // being taken as 0 outside b.
    for (uint32_t addr = b.base - 0x20; addr != b.base + b.size + 0x20; addr += 4) {
      BusResult r = bus.read(addr, Width::k32);
      uint32_t want = expected(addr);
      if (want == 0) {
        EXPECT_EQ(r.fault, Fault::kUnmapped) << std::hex << addr;
      } else {
        EXPECT_EQ(r.fault, Fault::kNone) << std::hex << addr;
        EXPECT_EQ(r.value, want) << std::hex << addr;
      }
    }
  }
}

}  // namespace
}  // namespace labsim
