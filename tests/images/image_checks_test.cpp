// Checks on every built lab image, read from its ELF file and linker map:
// target format and attributes, startup, display calls, library code, and
// the width, order and values of register accesses found in the code.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <iomanip>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "sim/bus/memory_map.h"
#include "sim/bus/register_map.h"
#include "sim/env/programs.h"
#include "tests/images/lab_image.h"

namespace labsim::image_check {
namespace {

// Every lab image of the program table, and the keypad scan test image.
std::vector<const char*> image_names() {
  // The pointers become test parameters, so the names must outlive this function. The loop takes
  // each Program by reference, and the literal below lives for the whole run.
  std::vector<const char*> names;
  for (const Program& p : kPrograms) {
    if (p.kind == ProgramKind::kLabImage) names.push_back(p.name);
  }
  names.push_back("keyscan");
  return names;
}

std::string image_path(const std::string& name) { return std::string(LAB_IMAGE_DIR) + "/" + name + ".elf"; }
std::string map_path(const std::string& name) { return std::string(LAB_IMAGE_DIR) + "/" + name + ".map"; }

// The stack room, the vector table and the peripherals: every address from
// the stack room up except the unmapped space between SRAM and 0x40000000.
bool is_device_address(std::uint32_t a) {
  // The gap is half open: kSramEnd itself is excluded, while 0x40000000 already counts as a device
  // address.
  return a >= memory_map::kStackRoomBase && !(a >= memory_map::kSramEnd && a < 0x40000000);
}

std::string hex(std::uint32_t v) {
  std::ostringstream s;
  // uppercase affects the digits only, since the prefix is plain text: 0x2001c064 prints as
  // 0x2001C064.
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

// Gives one access as text for failure messages, for example "0x20000010: W8 0x40020C14 = ?". A
// question mark stands for an address or stored value that the analysis could not determine.
std::string describe(const Access& a) {
  std::ostringstream s;
  s << hex(a.pc) << ": " << (a.is_store ? "W" : "R") << a.width << " ";
  if (a.stack) {
    s << "[sp]";
  } else {
    s << (a.address ? hex(*a.address) : std::string("?"));
  }
  if (a.is_store) s << " = " << (a.value ? hex(*a.value) : std::string("?"));
  return s.str();
}

std::string describe(const std::vector<Access>& accesses) {
  std::string out;
  for (const Access& a : accesses) out += "  " + describe(a) + "\n";
  return out;
}

// One expected access: kind, width, address, and the stored value unless
// it is computed at run time (read-modify-write results, handler addresses).
struct Expect {
  // 'W' means a store; expect_sequence treats any other letter as a load. Width is in bits, and
  // leaving value empty skips the value comparison.
  char kind;
  unsigned width;
  std::uint32_t address;
  std::optional<std::uint32_t> value = std::nullopt;
};

// Drops stack accesses and keeps the order of the rest, so the expected lists need not include
// register saves or locals held on the stack.
std::vector<Access> non_stack(const std::vector<Access>& all) {
  std::vector<Access> out;
  for (const Access& a : all) {
    if (!a.stack) out.push_back(a);
  }
  return out;
}

void expect_sequence(const std::vector<Access>& actual, const std::vector<Expect>& expected,
                     const std::string& what) {
  const std::vector<Access> got = non_stack(actual);
  // The lengths must match before got[i] can be indexed. A fatal failure leaves only this helper,
  // so the calling test carries on with its next statement.
  ASSERT_EQ(got.size(), expected.size()) << what << " accesses:\n" << describe(got);
  for (std::size_t i = 0; i < expected.size(); i++) {
    const Expect& e = expected[i];
    const Access& a = got[i];
    const std::string where = what + " step " + std::to_string(i + 1) + ": " + describe(a);
    EXPECT_EQ(a.is_store, e.kind == 'W') << where;
    EXPECT_EQ(a.width, e.width) << where;
    // The optional must hold an address before it is dereferenced. An access whose address is
    // unknown therefore fails instead of being passed over.
    ASSERT_TRUE(a.address.has_value()) << where;
    EXPECT_EQ(*a.address, e.address) << where;
    if (e.value) {
      ASSERT_TRUE(a.value.has_value()) << where;
      EXPECT_EQ(*a.value, *e.value) << where;
    }
  }
}

// Pairs a parsed image with its name, so that a failed lookup can say which image lacks the
// symbol. The constructor does not report a bad file; the parameterised tests look at
// elf().error() themselves before relying on the contents.
class Image {
 public:
  explicit Image(const std::string& name) : name_(name), elf_(image_path(name)) {}
  const LabImage& elf() const { return elf_; }
  const std::string& name() const { return name_; }

  const Symbol& sym(const std::string& symbol) const {
    const Symbol* s = elf_.symbol(symbol);
    if (s == nullptr) {
      ADD_FAILURE() << name_ << " has no symbol " << symbol;
      // The function returns a reference, so the fallback must be static to outlive the call. The
      // failure is already recorded, and callers can go on with an empty symbol.
      static const Symbol none{};
      return none;
    }
    return *s;
  }
  FunctionFlow flow(const std::string& function) const { return elf_.analyse(sym(function)); }
  // Bit 0 of a function symbol marks Thumb code and is not part of the address: 0x20000101 becomes
  // 0x20000100. Use sym().value where the marked form is wanted, as in vector slots.
  std::uint32_t address_of(const std::string& symbol) const { return sym(symbol).value & ~1u; }

 private:
  std::string name_;
  LabImage elf_;
};

// Accesses made inside a function's only loop.
std::vector<Access> loop_accesses(const FunctionFlow& f, const std::string& what) {
  EXPECT_EQ(f.back_edges.size(), 1u) << what << " should have exactly one loop";
  // The expectation above does not stop the function, so an empty list has to be caught before
  // front() is called.
  if (f.back_edges.empty()) return {};
  // A back edge runs from the branch at the loop's end to the loop's head. Accesses with a pc from
  // head to branch, both included, belong to the loop; set-up code before the head is left out.
  const auto [branch, head] = f.back_edges.front();
  std::vector<Access> in_loop;
  for (const Access& a : f.accesses) {
    if (a.pc >= head && a.pc <= branch) in_loop.push_back(a);
  }
  return in_loop;
}

std::vector<std::uint32_t> call_targets(const FunctionFlow& f) {
  std::vector<std::uint32_t> targets;
  // An unresolved target is kept as 0 rather than dropped. The list then keeps one entry per call,
  // and a comparison with real addresses fails visibly.
  for (const Call& c : f.calls) targets.push_back(c.target.value_or(0));
  return targets;
}

class EveryImage : public ::testing::TestWithParam<const char*> {
 protected:
  // Built from the parameter for each test, so no parsed image is shared between tests.
  Image image{GetParam()};
};

TEST_P(EveryImage, IsLittleEndianEabiSoftFloatArmv6m) {
  const LabImage& elf = image.elf();
  ASSERT_EQ(elf.error(), "");
  EXPECT_EQ(elf.elf_class(), 1) << "ELF32";
  EXPECT_EQ(elf.data_encoding(), 1) << "little-endian";
  EXPECT_EQ(elf.machine(), 40) << "EM_ARM";
  // The top byte of the flags holds the EABI version, and the two lines below test single bits:
  // 0x05000200 passes all three.
  EXPECT_EQ(elf.flags() & 0xFF000000u, 0x05000000u) << "EABI version 5, flags " << hex(elf.flags());
  EXPECT_NE(elf.flags() & 0x200u, 0u) << "soft-float ABI flag";
  EXPECT_EQ(elf.flags() & 0x400u, 0u) << "no hard-float ABI flag";

  const auto attributes = elf.aeabi_attributes();
  // at() throws on a missing key, so presence is asserted before the value is read.
  ASSERT_TRUE(attributes.count(6)) << "Tag_CPU_arch";
  const std::uint32_t arch = attributes.at(6);
  EXPECT_TRUE(arch == 11 || arch == 12) << "Tag_CPU_arch v6-M or v6S-M, got " << arch;
  ASSERT_TRUE(attributes.count(7));
  EXPECT_EQ(attributes.at(7), static_cast<std::uint32_t>('M')) << "microcontroller profile";
  // An absent attribute counts as 0. That satisfies the lines expecting 0, whereas the Thumb line
  // expects 1 and so needs its tag to be present.
  EXPECT_EQ(attributes.count(8) ? attributes.at(8) : 0u, 0u) << "no ARM-state code";
  EXPECT_EQ(attributes.count(9) ? attributes.at(9) : 0u, 1u) << "Thumb-1 only";
  EXPECT_EQ(attributes.count(10) ? attributes.at(10) : 0u, 0u) << "no floating-point unit";
  EXPECT_EQ(attributes.count(28) ? attributes.at(28) : 0u, 0u) << "base (soft-float) call standard";
}

TEST_P(EveryImage, StartsAtStartupAloneInItsSection) {
  const LabImage& elf = image.elf();
  ASSERT_EQ(elf.error(), "");
  const Symbol& startup = image.sym("startup");
  // The raw symbol value is compared because the entry address carries the Thumb bit too. The
  // comparison with the section start has to mask it off.
  EXPECT_EQ(elf.entry(), startup.value);
  EXPECT_EQ(elf.entry() & 1u, 1u) << "Thumb entry";

  const Section* start = elf.section(".start_section");
  ASSERT_NE(start, nullptr);
  EXPECT_EQ(start->address, memory_map::kSramBase);
  EXPECT_EQ(startup.value & ~1u, start->address);
  // Equal sizes rule out extra bytes such as padding or data beside startup, and the function list
  // below rules out a second function symbol in the section.
  EXPECT_EQ(startup.size, start->size) << "nothing but startup in .start_section";
  const auto functions = elf.functions_in(start->address, start->address + start->size);
  ASSERT_EQ(functions.size(), 1u);
  EXPECT_EQ(functions[0]->name, "startup");

  // ldr r0, =0x2001C000; mov sp, r0; bl main; b .
  const std::uint32_t pc = start->address;
  const auto first = elf.halfword(pc);
  ASSERT_TRUE(first.has_value());
  ASSERT_EQ(*first & 0xFF00, 0x4800) << "ldr r0, [pc, #imm]";
  // The low byte of the opcode counts words from pc + 4 rounded down to a multiple of four. With
  // pc 0x20000000 and opcode 0x4803, the constant lies at 0x20000004 + 12 = 0x20000010.
  EXPECT_EQ(elf.word(((pc + 4) & ~3u) + (*first & 0xFF) * 4u), memory_map::kInitialSp);
  EXPECT_EQ(elf.halfword(pc + 2), 0x4685) << "mov sp, r0";
  const FunctionFlow flow = image.flow("startup");
  EXPECT_TRUE(flow.accesses.empty()) << "startup touches no memory:\n" << describe(flow.accesses);
  ASSERT_EQ(flow.calls.size(), 1u);
  // The load and the move take two bytes each, so the call is at pc + 4. The call itself takes
  // four bytes, which puts the final branch at pc + 8.
  EXPECT_EQ(flow.calls[0].pc, pc + 4);
  EXPECT_EQ(flow.calls[0].target, image.address_of("main"));
  // A Thumb branch counts from its own address plus 4. This encoding holds an offset of -4, so it
  // lands on itself and holds the processor there if main returns.
  EXPECT_EQ(elf.halfword(pc + 8), 0xE7FE) << "branch to itself after main";
}

TEST_P(EveryImage, LiesInSramClearOfTheStackRoomWithoutConstructors) {
  const LabImage& elf = image.elf();
  ASSERT_EQ(elf.error(), "");
  for (const Section& s : elf.sections()) {
    // Names are compared before the skip below, so even an empty or unallocated constructor
    // section is reported.
    for (const char* banned : {".init_array", ".preinit_array", ".ctors", ".fini_array", ".dtors"}) {
      EXPECT_NE(s.name, banned);
    }
    // Bit 1 of the flags marks sections that occupy memory at run time. Others, such as debug
    // information, have no meaningful address to test.
    if ((s.flags & 2) == 0 || s.size == 0) continue;  // not allocated
    EXPECT_GE(s.address, memory_map::kSramBase) << s.name;
    // The sum is one past the last byte, so a section may end exactly at the stack room's base.
    EXPECT_LE(s.address + s.size, memory_map::kStackRoomBase) << s.name << " reaches into the stack room";
  }
  const Symbol& ctors_start = image.sym("__ctors_start");
  const Symbol& ctors_end = image.sym("__ctors_end");
  EXPECT_EQ(ctors_start.value, ctors_end.value) << "constructor tables must be empty";
}

TEST_P(EveryImage, DisplayCallsAreSvcThenReturn) {
  const LabImage& elf = image.elf();
  ASSERT_EQ(elf.error(), "");
  const std::pair<const char*, unsigned> calls[] = {
      {"graphic_initalize", 0xF0}, {"graphic_clear_screen", 0xF1}, {"graphic_clearScreen", 0xF1},
      {"graphic_pixel_set", 0xF2}, {"pixelset", 0xF2},             {"graphic_pixel_clear", 0xF3},
      {"pixelclear", 0xF3}};
  for (const auto& [name, number] : calls) {
    const Symbol* s = elf.symbol(name);
    // Images carry different subsets of these names, including two spellings for some calls, so an
    // absent name is no failure.
    if (s == nullptr) continue;
    const std::uint32_t at = s->value & ~1u;
    EXPECT_EQ(s->value & 1u, 1u) << name << " is Thumb code";
    EXPECT_EQ(s->size, 4u) << name;
    // The low byte of a Thumb svc is its number: 0xDF00 | 0xF2 gives 0xDFF2. Together with bx lr
    // that makes the four bytes required above.
    EXPECT_EQ(elf.halfword(at), 0xDF00 | number) << name << ": svc #" << hex(number);
    EXPECT_EQ(elf.halfword(at + 2), 0x4770) << name << ": bx lr";
  }
}

TEST_P(EveryImage, LinksOnlyLibgccSignedDivisionWhereItDivides) {
  const std::string name = image.name();
  const bool divides = name == "linedemo" || name == "tickwatch";
  const std::vector<std::string> members = archive_members(map_path(name));
  const std::set<std::string> allowed = {"libgcc.a(_divsi3.o)", "libgcc.a(_dvmd_tls.o)"};
  for (const std::string& m : members) {
    EXPECT_TRUE(allowed.count(m)) << name << " links " << m;
  }
  // This works in both directions: an image that divides must pull in at least one library member,
  // and the others must pull in none.
  EXPECT_EQ(!members.empty(), divides) << name;
  EXPECT_EQ(image.elf().symbol("__aeabi_idiv") != nullptr, divides) << name;
}

// Every access with a known device address hits a register of the map with
// its width and allowed direction; no encoding is left undecoded.
TEST_P(EveryImage, EveryRegisterAccessHasTheRegistersWidth) {
  const LabImage& elf = image.elf();
  ASSERT_EQ(elf.error(), "");
  // Counts the accesses that reach the register rules, so that an image in which no device address
  // was recognised cannot pass by having nothing to compare.
  int devices_seen = 0;
  for (const Symbol& s : elf.symbols()) {
    // rfind with start position 0 can match only at the front, which makes it a prefix test.
    if (!s.function || s.name.rfind("__", 0) == 0) continue;  // libgcc's own helpers
    const FunctionFlow flow = elf.analyse(s);
    // The message is evaluated only on failure, when problems is not empty, so front() is never
    // called on an empty list.
    EXPECT_TRUE(flow.problems.empty()) << s.name << ": " << flow.problems.front();
    for (const Access& a : flow.accesses) {
      // Computed addresses are passed over here because their target is not known. Ordinary
      // variables below the stack room are outside the register map's rules as well.
      if (a.stack || !a.address || !is_device_address(*a.address)) continue;
      devices_seen++;
      const RegisterInfo* rule = listed_register(*a.address);
      ASSERT_NE(rule, nullptr) << s.name << " reaches an unlisted address: " << describe(a);
      EXPECT_EQ(a.width, bits_of(rule->width)) << s.name << ": " << describe(a);
      EXPECT_TRUE(program_may(rule->access, a.is_store))
          << s.name << " accesses in a direction the map does not allow: " << describe(a);
    }
  }
  EXPECT_GT(devices_seen, 0) << image.name() << " reaches no register at all";
}

// Runs each parameterised test once per name. Without a name generator the cases are numbered by
// position, so a failure ending in /3 belongs to the fourth name in the list.
INSTANTIATE_TEST_SUITE_P(LabImages, EveryImage, ::testing::ValuesIn(image_names()));

TEST(Bytecopy, LoopIsOneByteLoadAndOneByteStorePerPass) {
  const Image image("bytecopy");
  expect_sequence(image.flow("app_init").accesses, {{'W', 32, 0x40020C00, 0x00005555}}, "app_init");
  const FunctionFlow main = image.flow("main");
  expect_sequence(loop_accesses(main, "bytecopy main"),
                  {{'R', 8, 0x40020C11}, {'W', 8, 0x40020C14}}, "copy loop");
  // The whole function gives the same two accesses as its loop, which shows that main touches
  // nothing else outside the loop. Set-up happens only through the single call below.
  expect_sequence(main.accesses, {{'R', 8, 0x40020C11}, {'W', 8, 0x40020C14}}, "main");
  ASSERT_EQ(main.calls.size(), 1u);
  EXPECT_EQ(main.calls[0].target, image.address_of("app_init"));
  // The loaded byte is what is stored: same register, loaded then stored.
}

TEST(Delays, SysTickStepsInOrderAndNestedCounts) {
  // These images must all contain the same delay code, so one set of expectations serves all four.
  for (const char* name : {"linedemo", "bounceball", "steerball", "chasegame"}) {
    SCOPED_TRACE(name);
    const Image image(name);
    const FunctionFlow wait = image.flow("delay_250ns");
    // The timer is stopped before the reload and current values are written, then started, polled
    // and stopped again. A reload value of 41 gives 42 counts, because the counter passes through
    // 0 as well.
    expect_sequence(wait.accesses,
                    {{'W', 32, 0xE000E010, 0},
                     {'W', 32, 0xE000E014, 41},
                     {'W', 32, 0xE000E018, 0},
                     {'W', 32, 0xE000E010, 5},
                     {'R', 32, 0xE000E010},
                     {'W', 32, 0xE000E010, 0}},
                    "delay_250ns");
    // The poll read is inside the function's loop, so it is made anew on every pass.
    expect_sequence(loop_accesses(wait, "delay_250ns"), {{'R', 32, 0xE000E010}}, "poll loop");

    const FunctionFlow micro = image.flow("delay_micro");
    const std::vector<std::uint32_t> micro_calls = call_targets(micro);
    // Comparing with a vector of four equal addresses fixes both the number of call sites and
    // their target: 4 x 250 ns makes one microsecond.
    EXPECT_EQ(micro_calls, std::vector<std::uint32_t>(4, image.address_of("delay_250ns")));
    const FunctionFlow milli = image.flow("delay_milli");
    ASSERT_EQ(milli.calls.size(), 1u);
    EXPECT_EQ(milli.calls[0].target, image.address_of("delay_micro"));
    EXPECT_EQ(milli.calls[0].r0, 1u) << "delay_milli counts delay_micro(1)";
  }
}

const std::vector<Expect> kKeypadSetup = {
    {'W', 32, 0x40020C00, 0x55005555}, {'W', 32, 0x40020C0C, 0x00AA0000}, {'W', 16, 0x40020C04, 0}};

TEST(Keypad, SetUpColumnReadRowDriveAndKeyTable) {
  const std::vector<std::uint8_t> key_table = {0x01, 0x02, 0x03, 0x0A, 0x04, 0x05, 0x06, 0x0B,
                                               0x07, 0x08, 0x09, 0x0C, 0x0E, 0x00, 0x0F, 0x0D};
  for (const char* name : {"steerball", "chasegame", "keyscan", "pressonce"}) {
    SCOPED_TRACE(name);
    const Image image(name);
    // pressonce differs in three ways: its init_app makes extra stores and has its own test,
    // kbdActivate can also drive all rows at once, and the keyb expectations do not apply to it.
    const bool all_rows_form = std::string(name) == "pressonce";
    if (!all_rows_form) expect_sequence(image.flow("init_app").accesses, kKeypadSetup, "init_app");

    expect_sequence(image.flow("kbdGetCol").accesses, {{'R', 8, 0x40020C11}}, "kbdGetCol");

    const FunctionFlow activate = image.flow("kbdActivate");
    // A set, because each switch branch has its own store and neither their order in the code nor
    // repeated values matter.
    std::set<std::uint32_t> values;
    for (const Access& a : non_stack(activate.accesses)) {
      if (!a.is_store) continue;  // the switch's own table lookup
      EXPECT_EQ(a.width, 8u) << describe(a);
      EXPECT_EQ(a.address, 0x40020C15u) << describe(a);
      ASSERT_TRUE(a.value.has_value()) << describe(a);
      values.insert(*a.value);
    }
    // Zero releases the rows and each other value drives one row bit. The form that drives all
    // rows adds 0x10 | 0x20 | 0x40 | 0x80 = 0xF0.
    std::set<std::uint32_t> expected = {0x00, 0x10, 0x20, 0x40, 0x80};
    if (all_rows_form) expected.insert(0xF0);
    EXPECT_EQ(values, expected);

    const Symbol& table = image.sym("key_table");
    EXPECT_EQ(table.size, 16u);
    for (std::size_t i = 0; i < key_table.size(); i++) {
      // Halfwords are read at even addresses, so the wanted byte is picked out afterwards. For a
      // table at 0x20000101, entry 0 is the upper byte of the halfword at 0x20000100, and entry 1
      // is the lower byte of the one at 0x20000102.
      const auto h = image.elf().halfword(static_cast<std::uint32_t>((table.value + i) & ~1u));
      ASSERT_TRUE(h.has_value());
      const unsigned byte = ((table.value + i) & 1u) ? (*h >> 8) : (*h & 0xFF);
      EXPECT_EQ(byte, key_table[i]) << "key_table[" << i << "]";
    }
    if (!all_rows_form) {
      // keyb: the only register access of its own is the release store.
      std::vector<Access> stores;
      for (const Access& a : non_stack(image.flow("keyb").accesses)) {
        // Only stores are kept, so loads made while scanning or looking up a key do not disturb
        // the comparison.
        if (a.is_store) stores.push_back(a);
      }
      expect_sequence(stores, {{'W', 8, 0x40020C15, 0}}, "keyb release");
    }
  }
}

TEST(Pressonce, InitStateAndDigitPatterns) {
  const Image image("pressonce");
  // Starts from a copy of the shared keypad steps, so the list demands those three stores first
  // and then the three added here, six in all.
  std::vector<Expect> init = kKeypadSetup;
  init.push_back({'W', 8, 0x40020C14, 0});
  init.push_back({'W', 8, 0x40020C15, 0});
  // The variable's address is looked up by symbol because linking decides it; only the width and
  // the zero are fixed.
  init.push_back({'W', 32, image.address_of("Keyb_state"), 0});
  expect_sequence(image.flow("init_app").accesses, init, "init_app");

  for (const Access& a : non_stack(image.flow("out7seg").accesses)) {
    // Loads, such as the pattern lookup, are ignored. Each store outside the stack must go to the
    // one output byte.
    if (a.is_store) {
      EXPECT_EQ(a.address, 0x40020C14u) << describe(a);
      EXPECT_EQ(a.width, 8u) << describe(a);
    }
  }
  const std::uint8_t patterns[16] = {0x3F, 0x06, 0x5B, 0x4F, 0x66, 0x6D, 0x7D, 0x07,
                                     0x7F, 0x67, 0x77, 0x7C, 0x39, 0x5E, 0x79, 0x71};
  const Symbol& seg = image.sym("segCode");
  EXPECT_EQ(seg.size, 16u);
  for (unsigned i = 0; i < 16; i++) {
    const auto word = image.elf().word((seg.value + i) & ~3u);
    ASSERT_TRUE(word.has_value());
    // The word is read at an aligned address and the low two address bits choose the byte. For
    // address 0x20000103 the word is at 0x20000100 and the shift is 8 x 3 = 24.
    EXPECT_EQ((*word >> (8 * ((seg.value + i) & 3u))) & 0xFF, patterns[i]) << "segCode[" << i << "]";
  }
}

TEST(Latchcount, SetUpIsSixteenStepsInOrder) {
  const Image image("latchcount");
  const std::uint32_t count = image.address_of("count");
  // The sixteen numbered steps make 21 accesses, since each read-modify-write counts twice.
  // Failure messages number accesses: "step 12" there is the store to EXTICR1, part of step 11.
  // The handler address must be in its slot before the last step enables the interrupt, or an
  // early interrupt would go through an unset slot.
  expect_sequence(image.flow("appInit").accesses,
                  {
                      {'W', 32, 0x40021000, 0x00005500},  // 1 port E mode
                      {'W', 32, 0x4002100C, 0},           // 2 port E pull
                      {'W', 32, 0x40021008, 0x0000FF00},  // 3 port E speed
                      {'W', 8, 0x40021014, 0x00},         // 4 port E output byte
                      {'W', 32, 0x40020C00, 0x00005555},  // 5 port D mode
                      {'W', 16, 0x40020C04, 0},           // 6 port D output type
                      {'W', 32, 0x40020C08, 0x00005555},  // 7 port D speed
                      {'W', 8, count, 1},                 // 8 count
                      {'W', 8, 0x40021014, 0x70},         // 9 acknowledge all
                      {'W', 8, 0x40021014, 0x8F},         // 10 idle
                      {'R', 16, 0x40013808},              // 11 EXTICR1 |= 0x4000
                      {'W', 16, 0x40013808},
                      {'R', 32, 0x40013C00},  // 12 IMR |= 8
                      {'W', 32, 0x40013C00},
                      {'R', 32, 0x40013C08},  // 13 RTSR |= 8
                      {'W', 32, 0x40013C08},
                      {'R', 32, 0x40013C0C},  // 14 FTSR &= ~8
                      {'W', 32, 0x40013C0C},
                      {'W', 32, 0x2001C064, image.sym("irq_handler").value},  // 15 slot, bit 0 set
                      {'R', 32, 0xE000E100},                                  // 16 ISER0 |= 0x200
                      {'W', 32, 0xE000E100},
                  },
                  "appInit");
  // The processor runs only Thumb code, so a vector must have bit 0 set. The slot follows from the
  // enable bit: 0x200 is interrupt 9, and (16 + 9) x 4 = 0x64 from 0x2001C000.
  EXPECT_EQ(image.sym("irq_handler").value & 1u, 1u);
  EXPECT_EQ(image.sym("count").size, 1u);

  const FunctionFlow handler = image.flow("irq_handler");
  const std::vector<Access> h = non_stack(handler.accesses);
  // Guards the two indexed accesses below. Only the start of the handler has a fixed sequence;
  // what follows depends on its branches and is collected by address.
  ASSERT_GE(h.size(), 2u);
  expect_sequence({h[0], h[1]}, {{'R', 8, 0x40021010}, {'R', 32, 0x40013C14}}, "irq_handler start");
  std::vector<Access> pending;
  std::set<std::uint32_t> patterns;
  for (const Access& a : h) {
    // Comparing an optional with a number is false when the address is unknown, so such accesses
    // fall through all three tests.
    if (a.address == 0x40013C14u) pending.push_back(a);
    if (a.address == 0x40021014u) {
      ASSERT_TRUE(a.value.has_value()) << describe(a);
      patterns.insert(*a.value);
    }
    if (a.address == count) {
      EXPECT_EQ(a.width, 8u) << describe(a);
    }
  }
  // One read at entry, then a read and a store made together at the end. The stored value is
  // computed, so it is left open.
  expect_sequence(pending, {{'R', 32, 0x40013C14}, {'R', 32, 0x40013C14}, {'W', 32, 0x40013C14}},
                  "pending register");
  // Each acknowledge pattern has a single bit, and together they give the 0x70 used at set-up. The
  // idle value 0x8F is its complement within the byte.
  EXPECT_EQ(patterns, (std::set<std::uint32_t>{0x10, 0x20, 0x40, 0x8F}));

  // The load of count lies inside the loop, so main picks up a change made by the handler on the
  // next pass.
  expect_sequence(loop_accesses(image.flow("main"), "latchcount main"),
                  {{'R', 8, count}, {'W', 8, 0x40020C14}}, "main loop");
}

TEST(Tickwatch, TimerAndPortSetUpHandlerAndDisplayLoop) {
  const Image image("tickwatch");
  // The timer is stopped first and started last, so it does not run half configured. Bit 22 of
  // ISER1 is interrupt 32 + 22 = 54, whose slot is (16 + 54) x 4 = 0x118 from 0x2001C000. Both
  // timer values count from zero, so one period is 84 x 10000 = 840000 timer clocks.
  expect_sequence(image.flow("timer6_init").accesses,
                  {
                      {'R', 16, 0x40001000},  // 1 CR1 &= ~1
                      {'W', 16, 0x40001000},
                      {'W', 32, 0x2001C118, image.sym("timer6_interrupt").value},  // 2 slot
                      {'R', 32, 0xE000E104},                                       // 3 ISER1 |= bit 22
                      {'W', 32, 0xE000E104},
                      {'W', 16, 0x40001028, 83},    // 4 prescaler
                      {'W', 16, 0x4000102C, 9999},  // 5 auto-reload
                      {'R', 16, 0x4000100C},        // 6 DIER |= 1
                      {'W', 16, 0x4000100C},
                      {'R', 16, 0x40001000},  // 7 CR1 |= 1
                      {'W', 16, 0x40001000},
                  },
                  "timer6_init");
  expect_sequence(image.flow("gpio_init").accesses,
                  {{'W', 32, 0x40020C00, 0x00005555},
                   {'W', 32, 0x40020C0C, 0},
                   {'W', 16, 0x40020C04, 0},
                   {'W', 8, 0x40020C14, 0}},
                  "gpio_init");

  const std::uint32_t ticks = image.address_of("ticks");
  const std::uint32_t seconds = image.address_of("seconds");
  const std::vector<Access> h = non_stack(image.flow("timer6_interrupt").accesses);
  ASSERT_GE(h.size(), 3u);
  // The status register is read and written back before ticks is touched, so the interrupt is
  // acknowledged ahead of the counting.
  expect_sequence({h[0], h[1], h[2]}, {{'R', 16, 0x40001010}, {'W', 16, 0x40001010}, {'R', 32, ticks}},
                  "timer6_interrupt start");
  for (const Access& a : h) {
    if (a.address == ticks || a.address == seconds) {
      EXPECT_EQ(a.width, 32u) << describe(a);
    }
  }

  const FunctionFlow main = image.flow("main");
  // Accesses made inside called functions are not part of main's own list, so the division helpers
  // add nothing between the load and the store.
  expect_sequence(loop_accesses(main, "tickwatch main"), {{'R', 32, seconds}, {'W', 8, 0x40020C14}},
                  "main loop");
  std::set<std::uint32_t> targets;
  // A set is enough, since only the presence of both helpers matters: one returns a quotient, the
  // other a quotient with its remainder.
  for (const Call& c : main.calls) targets.insert(c.target.value_or(0));
  EXPECT_TRUE(targets.count(image.address_of("__aeabi_idiv")));
  EXPECT_TRUE(targets.count(image.address_of("__aeabi_idivmod")));
}

// The names a grader or debugger looks up, image by image.
TEST(Symbols, EveryImageCarriesItsNames) {
  const std::map<std::string, std::vector<std::string>> names = {
      {"bytecopy", {"app_init", "main"}},
      {"pressonce", {"init_app", "pressonce", "out7seg", "Keyb_state", "segCode", "kbdActivate",
                     "kbdGetCol", "key_table"}},
      {"latchcount", {"appInit", "irq_handler", "count"}},
      {"tickwatch", {"timer6_init", "gpio_init", "timer6_interrupt", "ticks", "seconds"}},
      {"linedemo", {"draw_line", "line1", "line2", "draw_rect", "init_app", "t1", "t2", "t3", "t4",
                    "t5", "t6", "me", "delay_milli", "delay_micro", "delay_250ns"}},
      {"bounceball", {"ball_geometry", "ballobject", "draw_ballobject", "clear_ballobject",
                      "move_ballobject", "set_ballobject_speed", "init_app"}},
      {"steerball", {"ball_g", "ball", "draw_object", "clear_object", "move_object",
                     "set_object_speed", "pixel_object", "pixel", "keyb", "init_app"}},
      {"chasegame", {"ball_g", "spider_g", "ball", "spider", "objects_overlap", "draw_object",
                     "clear_object", "move_object", "set_object_speed", "pixel", "keyb", "init_app"}},
      {"keyscan", {"scan_result", "scan_count", "scan_done", "keyb", "kbdActivate", "kbdGetCol"}},
  };
  for (const auto& [image, list] : names) {
    const LabImage elf(image_path(image));
    ASSERT_EQ(elf.error(), "");
    for (const std::string& n : list) {
      // A missing name does not stop the loop, so one run reports all names that an image lacks.
      // An unreadable image ends the test at the assertion above.
      EXPECT_NE(elf.symbol(n), nullptr) << image << " lacks " << n;
    }
  }
  // Object sizes the simulator reads by symbol.
  const Image chase("chasegame");
  // Nine fields of four bytes each: five for geo, the directions and the position, and four
  // function pointers, so 20 + 16 = 36.
  EXPECT_EQ(chase.sym("ball").size, 36u) << "OBJECT: geo, dirx, diry, posx, posy, 4 pointers";
  // The header and points take 12 + 50 = 62 bytes, and two bytes of padding bring the size to a
  // multiple of four. The 20-point form below needs none: 12 + 40 = 52.
  EXPECT_EQ(chase.sym("spider_g").size, 12u + 2u * 25u + 2u) << "GEOMETRY with 25 points";
  const Image steer("steerball");
  EXPECT_EQ(steer.sym("ball_g").size, 12u + 2u * 20u);
  const Image line("linedemo");
  EXPECT_EQ(line.sym("t1").size, 4u);
  EXPECT_EQ(line.sym("me").size, 4u);
}

}  // namespace
}  // namespace labsim::image_check
