// The registers of the register map (register_map.h) by short name and by
// bit field: each row gets a stable name in the chip manual's spelling
// ("GPIOD_MODER", "TIM6_CR1", "SYST_CSR", "NVIC_ISER0") and a value of it
// is decoded into its fields ("pin 3 mode: output"). The rows stay the one
// list of registers; this file adds only the layout of each block's
// registers, by offset, as data. The faces read it for their peripheral
// views (the web page, gdb's `monitor reg`).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/bus/register_map.h"

namespace labsim {

// One field of a register's value as a face shows it.
struct RegisterField {
  std::string name;     // "pin 3 mode", "enable", "pending lines"
  unsigned lsb = 0;     // its bits: [lsb + width - 1 : lsb]
  unsigned width = 0;
  uint32_t value = 0;   // the field's bits
  std::string meaning;  // "output", "on", "3, 9", "0x1F"
};

// A register of the map under its short name.
struct NamedRegister {
  const RegisterInfo* row;
  std::string name;
  // True for the row a peripheral view shows: the widest at its address,
  // where no wider row covers it (a port's high output byte is a part of
  // its output data register).
  bool whole;
};

// Every row of the map with its name, in the map's order.
const std::vector<NamedRegister>& named_registers();

// The short name of a row ("" for none of the map's).
std::string register_short_name(const RegisterInfo& row);

// The row that `text` names: a short name ("GPIOD_MODER", any case), or a
// phrase of the map with or without its last word "register" ("port D mode
// register", "port D mode", "SysTick control and status"). nullptr when
// none does; `*candidates` (when given) gets the rows whose phrase or name
// starts with it, for the refusal's "did you mean".
const RegisterInfo* find_register_by_name(std::string_view text, std::vector<const RegisterInfo*>* candidates = nullptr);

// `value`, as read from the row (at its width), in fields; a register
// without a layout is one field "value".
std::vector<RegisterField> decode_register(const RegisterInfo& row, uint32_t value);

// "[3:2]" or "[16]".
std::string field_bits(const RegisterField& f);

}  // namespace labsim
