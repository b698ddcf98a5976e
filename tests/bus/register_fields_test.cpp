// The register map's rows by short name and by bit field
// (sim/bus/register_fields.h): a table of registers and values to the
// fields a face shows, the names of every row, and finding a row by name or
// by its phrase.
#include "sim/bus/register_fields.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <string>
#include <vector>

namespace labsim {
namespace {

struct DecodeCase {
  const char* reg;  // short name
  uint32_t value;
  // Fields expected among the decoded ones, "name=meaning".
  std::vector<std::string> expected;
  // Fields that must not be there at all (by name).
  std::vector<std::string> absent = {};
};

const DecodeCase kDecodeCases[] = {
    // Port D as bytecopy sets it: pins 0-7 outputs, 8-15 inputs.
    {"GPIOD_MODER", 0x00005555,
     {"pin 0 mode=output", "pin 3 mode=output", "pin 7 mode=output", "pin 8 mode=input", "pin 15 mode=input"}},
    {"GPIOD_MODER", 0xE4000000, {"pin 12 mode=input", "pin 13 mode=output", "pin 14 mode=alternate", "pin 15 mode=analog"}},
    {"GPIOD_PUPDR", 0x00090000, {"pin 8 pull=pull-up", "pin 9 pull=pull-down", "pin 10 pull=none"}},
    {"GPIOE_OSPEEDR", 0x0000C000, {"pin 7 speed=very high", "pin 6 speed=low"}},
    {"GPIOD_OTYPER", 0x00000000, {"open-drain pins=none"}},
    {"GPIOD_OTYPER", 0x00000081, {"open-drain pins=0, 7"}},
    {"GPIOD_IDR", 0x00000300, {"high pins=8, 9"}},
    // A byte of a port's data register: the pins that byte holds.
    {"GPIOD_IDR_H", 0x03, {"high pins=8, 9"}},
    {"GPIOD_ODR_L", 0x81, {"high pins=0, 7"}},
    {"GPIOE_ODR_L", 0x00, {"high pins=none"}},
    {"GPIOD_BSRR", 0x00010002, {"set pins=1", "reset pins=0"}},
    {"GPIOA_LCKR", 0x00010003, {"locked pins=0, 1", "lock key=on"}},
    {"GPIOD_AFRL", 0x70000005, {"pin 0 function=AF5", "pin 7 function=AF7"}},
    {"GPIOD_AFRH", 0x0000000C, {"pin 8 function=AF12", "pin 15 function=AF0"}, {"pin 0 function"}},
    // SysTick as the delays run it: counting on the processor clock, no interrupt.
    {"SYST_CSR", 0x00010005, {"counter=on", "interrupt=off", "clock source=processor clock", "count flag=set"}},
    {"SYST_CSR", 0x00000002, {"counter=off", "interrupt=on", "clock source=reference clock", "count flag=clear"}},
    {"SYST_RVR", 0x00A3, {"reload=163"}},
    {"SYST_CVR", 0x0000FF, {"current=255"}},
    {"SYST_CALIB", 0xC0000000u, {"skew=inexact", "reference=no reference clock", "ten-millisecond count=0"}},
    // The interrupt pending bits of the external-interrupt controller.
    {"EXTI_PR", 0x00000008, {"pending lines=3"}},
    {"EXTI_PR", 0x00000000, {"pending lines=none"}},
    {"EXTI_IMR", 0x00400009, {"unmasked lines=0, 3, 22"}},
    {"EXTI_FTSR", 0x8, {"falling-edge lines=3"}},
    // The NVIC's bits numbered by interrupt: register 1 holds 32-63.
    {"NVIC_ISER0", 0x00000200, {"enabled interrupts=9"}},
    {"NVIC_ISER1", 0x00400000, {"enabled interrupts=54"}},
    {"NVIC_ISPR1", 0x00000001, {"pending interrupts=32"}},
    {"NVIC_IABR0", 0, {"active interrupts=none"}},
    {"NVIC_IPR2", 0x40008000, {"interrupt 8 priority=0", "interrupt 9 priority=128", "interrupt 11 priority=64"}},
    {"NVIC_IPR13", 0x00C00000, {"interrupt 54 priority=192"}},
    {"NVIC_STIR", 54, {"interrupt=54"}},
    // Timer 6 as latchcount's tick sets it.
    {"TIM6_CR1", 0x0081, {"counter=on", "auto-reload preload=on", "one-pulse mode=off"}},
    {"TIM6_DIER", 0x0001, {"update interrupt=on", "update DMA request=off"}},
    {"TIM6_SR", 0x0001, {"update interrupt flag=set"}},
    {"TIM6_PSC", 8399, {"prescaler=8399"}},
    {"TIM6_ARR", 999, {"auto-reload=999"}},
    {"TIM6_CR2", 0x0020, {"master mode=update"}},
    // The routing of line 3 to port E.
    {"SYSCFG_EXTICR1", 0x4000, {"line 3 port=E", "line 0 port=A"}},
    {"SYSCFG_EXTICR2", 0x0003, {"line 4 port=D"}},
    {"SYSCFG_EXTICR4", 0xF000, {"line 15 port=15"}},
    {"SYSCFG_MEMRMP", 3, {"memory at 0=embedded SRAM"}},
    // The system control block.
    {"SCB_CPUID", 0x410CC601u, {"implementer=0x41", "part number=0xC60", "revision=1", "architecture=0xC"}},
    {"SCB_ICSR", 0x04001019u, {"active exception=25", "pending exception=1", "SysTick pending=yes", "NMI pending=no"}},
    {"SCB_VTOR", 0x2001C000u, {"table address=0x2001C000"}},
    {"SCB_AIRCR", 0xFA050300u, {"key=0xFA05", "priority grouping=3", "endianness=little-endian"}},
    {"SCB_CCR", 0x208, {"8-byte stack alignment=on", "trap unaligned=on", "trap divide by 0=off"}},
    {"SCB_SHPR3", 0xC0800000u, {"SysTick priority=192", "PendSV priority=128"}},
    {"SCB_SHPR2", 0x40000000u, {"SVCall priority=64"}},
    {"SCB_SHPR1", 0x00000010u, {"exception 4 priority=16", "exception 7 priority=0"}},
    {"SCB_SHCSR", 0x00008000u, {"SVCall pending=yes"}},
    // Bits no field explains are shown.
    {"SYST_CSR", 0x00000100, {"other bits=0x100"}},
    {"SCB_ACTLR", 0x12345678, {"value=0x12345678"}},
};

std::map<std::string, std::string> fields_of(const RegisterInfo& row, uint32_t value) {
  std::map<std::string, std::string> out;
  for (const RegisterField& f : decode_register(row, value)) out[f.name] = f.meaning;
  return out;
}

TEST(RegisterFields, DecodesEachRegisterOfTheTable) {
  for (const DecodeCase& c : kDecodeCases) {
    const RegisterInfo* row = find_register_by_name(c.reg);
    ASSERT_NE(row, nullptr) << c.reg;
    const auto fields = fields_of(*row, c.value);
    std::string all;
    for (const auto& [n, m] : fields) all += n + "=" + m + "; ";
    for (const std::string& e : c.expected) {
      const size_t eq = e.find('=');
      const std::string name = e.substr(0, eq);
      auto it = fields.find(name);
      ASSERT_NE(it, fields.end()) << c.reg << " = " << c.value << ": no field " << name << " among " << all;
      EXPECT_EQ(it->second, e.substr(eq + 1)) << c.reg << " = " << c.value << ": " << all;
    }
    for (const std::string& a : c.absent) EXPECT_EQ(fields.count(a), 0u) << c.reg << ": " << all;
  }
}

// A field's bits are where the manual puts them: pin 3's mode is bits 7:6.
TEST(RegisterFields, FieldsSayTheirBits) {
  const RegisterInfo* moder = find_register_by_name("GPIOD_MODER");
  ASSERT_NE(moder, nullptr);
  for (const RegisterField& f : decode_register(*moder, 0x40)) {
    if (f.name != "pin 3 mode") continue;
    EXPECT_EQ(field_bits(f), "[7:6]");
    EXPECT_EQ(f.value, 1u);
    return;
  }
  FAIL() << "no pin 3 mode";
}

TEST(RegisterFields, HighByteFieldsAreNumberedWithinTheByte) {
  const RegisterInfo* high = find_register_by_name("GPIOD_ODR_H");
  ASSERT_NE(high, nullptr);
  EXPECT_EQ(high->address, 0x40020C15u);
  const std::vector<RegisterField> f = decode_register(*high, 0xFF);
  ASSERT_EQ(f.size(), 1u);
  EXPECT_EQ(f[0].meaning, "8, 9, 10, 11, 12, 13, 14, 15");
  EXPECT_EQ(field_bits(f[0]), "[7:0]");
}

// Every row of the map has a name, and no two rows share one.
TEST(RegisterFields, EveryRowHasItsOwnName) {
  std::set<std::string> names;
  size_t whole = 0;
  for (const NamedRegister& r : named_registers()) {
    EXPECT_FALSE(r.name.empty()) << r.row->phrase;
    EXPECT_TRUE(names.insert(r.name).second) << "two rows named " << r.name;
    for (char c : r.name) EXPECT_TRUE(std::isupper(static_cast<unsigned char>(c)) || std::isdigit(c) || c == '_') << r.name;
    if (r.whole) ++whole;
    EXPECT_EQ(find_register_by_name(r.name), r.row) << r.name;
  }
  EXPECT_EQ(names.size(), std::size(kRegisters));
  // The byte rows of the ports' data registers (four a port, two more for
  // port E's "input byte" and "output byte") are parts, not registers of their own.
  EXPECT_EQ(whole, std::size(kRegisters) - 4 * 5);
}

struct NameCase {
  const char* text;
  uint32_t address;
  Width width;
};

const NameCase kNameCases[] = {
    {"GPIOD_MODER", 0x40020C00, Width::k32},
    {"gpiod_moder", 0x40020C00, Width::k32},
    {"port D mode register", 0x40020C00, Width::k32},
    {"port D mode", 0x40020C00, Width::k32},
    {"  port   d  mode ", 0x40020C00, Width::k32},
    {"port D high input byte", 0x40020C11, Width::k8},
    {"port E input byte", 0x40021010, Width::k8},
    {"SysTick control and status", 0xE000E010, Width::k32},
    {"SYST_CSR", 0xE000E010, Width::k32},
    {"pending register", 0x40013C14, Width::k32},
    {"EXTI_PR", 0x40013C14, Width::k32},
    {"TIM6_CR1", 0x40001000, Width::k16},
    {"SYSCFG_EXTICR1", 0x40013808, Width::k16},
    {"NVIC_IPR20", 0xE000E450, Width::k32},
    {"SCB_SHPR3", 0xE000ED20, Width::k32},
};

TEST(RegisterFields, FindsARowByNameOrPhrase) {
  for (const NameCase& c : kNameCases) {
    const RegisterInfo* row = find_register_by_name(c.text);
    ASSERT_NE(row, nullptr) << c.text;
    EXPECT_EQ(row->address, c.address) << c.text;
    EXPECT_EQ(row->width, c.width) << c.text;
  }
}

TEST(RegisterFields, AnUnknownNameGivesTheRowsItBegins) {
  std::vector<const RegisterInfo*> candidates;
  EXPECT_EQ(find_register_by_name("port D output", &candidates), nullptr);
  std::set<std::string> phrases;
  for (const RegisterInfo* r : candidates) phrases.insert(r->phrase);
  EXPECT_TRUE(phrases.count("port D output data register"));
  EXPECT_TRUE(phrases.count("port D output-type register"));
  candidates.clear();
  EXPECT_EQ(find_register_by_name("no such register", &candidates), nullptr);
  EXPECT_TRUE(candidates.empty());
  EXPECT_EQ(find_register_by_name(""), nullptr);
}

}  // namespace
}  // namespace labsim
