// The register map table (sim/bus/register_map.h) against the lab programs'
// register constants (board/registers.h) and against the board that uses it:
// every constant is a listed row with its address and width, every listed row
// a constant, and the chip models name and audit each row as the table says.
#include "sim/bus/register_map.h"

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "board/registers.h"
#include "sim/bus/memory_map.h"
#include "sim/bus/scheduler.h"
#include "sim/cpu/cpu.h"
#include "sim/cpu/scs.h"
#include "sim/env/board.h"

namespace labsim {
namespace {

struct Constant {
  const char* name;
  uint32_t address;
  unsigned width_bits;
  bool read_only;
};

template <typename R>
constexpr Constant constant(const char* name, R) {
  return {name, R::address, R::width_bits, std::is_same_v<R, board::Reg8In<R::address>>};
}
#define LABSIM_CONSTANT(c) constant(#c, board::c)

// Every register constant of board/registers.h (the text check below makes
// sure none is left out of this list).
const Constant kConstants[] = {
    LABSIM_CONSTANT(port_d_mode_register),
    LABSIM_CONSTANT(port_d_output_type_register),
    LABSIM_CONSTANT(port_d_speed_register),
    LABSIM_CONSTANT(port_d_pull_register),
    LABSIM_CONSTANT(port_d_high_input_byte),
    LABSIM_CONSTANT(port_d_low_output_byte),
    LABSIM_CONSTANT(port_d_high_output_byte),
    LABSIM_CONSTANT(port_e_mode_register),
    LABSIM_CONSTANT(port_e_speed_register),
    LABSIM_CONSTANT(port_e_pull_register),
    LABSIM_CONSTANT(port_e_input_byte),
    LABSIM_CONSTANT(port_e_output_byte),
    LABSIM_CONSTANT(systick_control_and_status_register),
    LABSIM_CONSTANT(systick_reload_register),
    LABSIM_CONSTANT(systick_current_value_register),
    LABSIM_CONSTANT(timer_6_control_register_1),
    LABSIM_CONSTANT(timer_6_interrupt_enable_register),
    LABSIM_CONSTANT(timer_6_status_register),
    LABSIM_CONSTANT(timer_6_prescaler),
    LABSIM_CONSTANT(timer_6_auto_reload_register),
    LABSIM_CONSTANT(external_interrupt_configuration_register_1),
    LABSIM_CONSTANT(interrupt_mask_register),
    LABSIM_CONSTANT(rising_trigger_register),
    LABSIM_CONSTANT(falling_trigger_register),
    LABSIM_CONSTANT(pending_register),
    LABSIM_CONSTANT(interrupt_set_enable_register_0),
    LABSIM_CONSTANT(interrupt_set_enable_register_1),
    LABSIM_CONSTANT(vector_table_slot_of_interrupt_9),
    LABSIM_CONSTANT(vector_table_slot_of_interrupt_54),
};

std::string hex(uint32_t v) {
  std::ostringstream s;
  s << "0x" << std::hex << std::uppercase << v;
  return s.str();
}

TEST(RegisterMap, NamesEveryRegisterConstantOfTheBoardHeader) {
  std::ifstream in(std::string(LABSIM_SOURCE_DIR) + "/board/registers.h");
  std::stringstream text;
  text << in.rdbuf();
  const std::string header = text.str();
  ASSERT_FALSE(header.empty());
  std::set<std::string> declared;
  const std::regex decl(R"(inline constexpr (Reg8|Reg16|Reg32|Reg8In|Register)<[^;]*> (\w+)\{\};)");
  for (auto it = std::sregex_iterator(header.begin(), header.end(), decl); it != std::sregex_iterator(); ++it) {
    declared.insert((*it)[2]);
  }
  std::set<std::string> checked;
  for (const Constant& c : kConstants) checked.insert(c.name);
  EXPECT_EQ(declared, checked) << "board/registers.h and this test's list of its constants differ";
}

TEST(RegisterMap, EveryConstantIsAListedRowOfItsAddressAndWidth) {
  std::set<uint32_t> constant_addresses;
  for (const Constant& c : kConstants) {
    SCOPED_TRACE(std::string(c.name) + " at " + hex(c.address));
    constant_addresses.insert(c.address);
    const RegisterInfo* r = listed_register(c.address);
    ASSERT_NE(r, nullptr) << "not in the register map";
    EXPECT_EQ(bits_of(r->width), c.width_bits);
    // An input of the header is read-only in the map; the header's other
    // registers take stores, so the map must list a write.
    if (c.read_only) {
      EXPECT_EQ(r->access, RegisterAccess::kReadOnly);
    } else {
      EXPECT_TRUE(access_listed(r->access, true) && program_may(r->access, true));
    }
  }
  // And the other way: the map lists nothing the header does not give.
  for (const RegisterInfo& r : kRegisters) {
    if (r.listed) {
      EXPECT_TRUE(constant_addresses.count(r.address)) << r.phrase << " is not in board/registers.h";
    }
  }
  for (const RegisterInfo& r : kVectorSlots) {
    EXPECT_TRUE(constant_addresses.count(r.address)) << r.phrase << " is not in board/registers.h";
  }
}

TEST(RegisterMap, VectorTableOfTheBoardHeaderIsTheMemoryMaps) {
  EXPECT_EQ(board::kVectorTableBase, memory_map::kVectorTable);
  for (const RegisterInfo& r : kVectorSlots) {
    EXPECT_GE(r.address, memory_map::kVectorTable) << r.phrase;
    EXPECT_LT(r.address, memory_map::kSramEnd) << r.phrase;
  }
}

TEST(RegisterMap, PhrasesAreUniqueAndListedRowsOnePerAddress) {
  std::set<std::string> phrases;
  std::set<uint32_t> listed;
  for (const RegisterInfo& r : kRegisters) {
    EXPECT_TRUE(phrases.insert(r.phrase).second) << "phrase twice: " << r.phrase;
    EXPECT_EQ(r.address % bytes_of(r.width), 0u) << r.phrase << " is not aligned to its width";
    if (r.listed) {
      EXPECT_TRUE(listed.insert(r.address).second) << "two listed rows at " << hex(r.address);
    }
  }
}

// The chip and the system control space on a bus, as the machine builds them.
struct BoardOnBus {
  Bus bus;
  Scheduler scheduler;
  Cpu cpu{bus, scheduler};
  std::unique_ptr<SystemControlSpace> scs = map_scs(bus, cpu);
  Board board{bus, scheduler, cpu, *find_wiring("none")};
};

TEST(RegisterMap, TheBoardNamesAndAuditsEveryRowAsTheTableSays) {
  for (const RegisterInfo& r : kRegisters) {
    SCOPED_TRACE(std::string(r.phrase) + " at " + hex(r.address));
    BoardOnBus b;
    EXPECT_EQ(b.bus.describe(r.address, r.width), r.phrase);
    // The system control space lists what the architecture defines; the
    // chip's blocks list exactly the map's rows.
    if (r.address >= 0xE000E000 && (r.address < 0xE000E010 || r.address >= 0xE000E020)) continue;
    const BusResult read = b.bus.peek(r.address, r.width);
    const BusResult write = b.bus.poke(r.address, r.width, 0);
    EXPECT_EQ(!read.unlisted, r.listed && access_listed(r.access, false)) << "read";
    EXPECT_EQ(!write.unlisted, r.listed && access_listed(r.access, true)) << "write";
    if (r.listed) {
      // The same register at another width is not in the map.
      for (Width w : {Width::k8, Width::k16, Width::k32}) {
        if (w == r.width || r.address % bytes_of(w) != 0) continue;
        EXPECT_TRUE(b.bus.peek(r.address, w).unlisted) << bits_of(w) << "-bit read";
      }
    }
  }
  BoardOnBus b;
  for (const RegisterInfo& r : kVectorSlots) EXPECT_EQ(b.bus.describe(r.address, r.width), r.phrase);
}

TEST(RegisterMap, WordPhraseCoversTheNarrowerAccesses) {
  // A halfword read of port D's input data register, a byte of a timer
  // register, a byte of a priority register: named after the word.
  EXPECT_STREQ(register_phrase(0x40020C12, Width::k16), "port D input data register");
  EXPECT_STREQ(register_phrase(0x40020C11, Width::k8), "port D high input byte");
  EXPECT_STREQ(register_phrase(0x40001029, Width::k8), "timer 6 prescaler");
  EXPECT_STREQ(register_phrase(0xE000E403, Width::k8), "interrupt priority register 0");
  EXPECT_EQ(register_phrase(0x40020C28, Width::k32), nullptr);
  EXPECT_TRUE(register_listed(0x40020C14, Width::k8, true));
  EXPECT_FALSE(register_listed(0x40020C14, Width::k8, false));
  EXPECT_FALSE(register_listed(0x40020C11, Width::k8, true));
  EXPECT_FALSE(register_listed(0x40021015, Width::k8, true)) << "port E has no high byte in the map";
}

}  // namespace
}  // namespace labsim
