# The lab images: freestanding C++20 for ARMv6-M, linked into SRAM by
# board/lab.ld. Included by the root CMakeLists.txt in the cross build
# (LABSIM_CROSS=ON with cmake/arm-none-eabi.cmake); each image lands in
# LAB_OUTPUT_DIR as <program>.elf with its linker map <program>.map.
# The compile options, the board runtime's parts and lab_image() are in
# cmake/LabRuntime.cmake, which a student's own project includes too.
include(${CMAKE_CURRENT_LIST_DIR}/LabRuntime.cmake)

# Every lab image of the program table, each built as its folder's
# lab_image.cmake says.
include(${CMAKE_SOURCE_DIR}/cmake/Programs.cmake)
foreach(program IN LISTS LAB_PROGRAMS)
  set(recipe ${CMAKE_SOURCE_DIR}/${PROGRAM_FOLDER_${program}}/lab_image.cmake)
  include(${recipe})
  if(NOT TARGET ${program})
    message(FATAL_ERROR "${recipe} builds no image named ${program}")
  endif()
endforeach()

# Other builds of the same sources, as a student's own build might make
# them: build/lab/variants/VARIANT/PROGRAM.elf. The course's check files
# must pass on every one (tests/checks). O0, Og, O2 and Os keep one function
# per routine; O2-inline lets the compiler inline and clone as it likes.
option(LAB_BUILD_VARIANTS "Build each lab program at -O0, -Og, -O2, -Os and -O2 with inlining" ON)
set(LAB_VARIANTS O0 Og O2 Os O2-inline)
# lab_options without the course build's one function per routine.
add_library(lab_inline_options INTERFACE)
foreach(property INTERFACE_COMPILE_OPTIONS INTERFACE_COMPILE_DEFINITIONS INTERFACE_INCLUDE_DIRECTORIES
                 INTERFACE_LINK_OPTIONS INTERFACE_LINK_LIBRARIES)
  get_target_property(values lab_options ${property})
  if(NOT values)
    continue()
  endif()
  if(property STREQUAL INTERFACE_COMPILE_OPTIONS)
    list(REMOVE_ITEM values -fno-inline -fno-ipa-cp -fno-ipa-sra -fno-ipa-icf)
  endif()
  set_property(TARGET lab_inline_options PROPERTY ${property} "${values}")
endforeach()
function(lab_variants program)
  get_target_property(sources ${program} SOURCES)
  get_target_property(definitions ${program} COMPILE_DEFINITIONS)
  foreach(variant IN LISTS LAB_VARIANTS)
    set(target ${program}.${variant})
    add_executable(${target} ${sources})
    string(REGEX REPLACE "-.*" "" level ${variant})
    target_compile_options(${target} PRIVATE -${level})
    if(variant MATCHES "-inline$")
      target_link_libraries(${target} PRIVATE lab_inline_options)
    else()
      target_link_libraries(${target} PRIVATE lab_options)
    endif()
    target_link_libraries(${target} PRIVATE -lgcc)
    if(definitions)
      target_compile_definitions(${target} PRIVATE ${definitions})
    endif()
    set_target_properties(${target} PROPERTIES
      OUTPUT_NAME ${program}
      SUFFIX .elf
      RUNTIME_OUTPUT_DIRECTORY ${LAB_OUTPUT_DIR}/variants/${variant}
      LINK_DEPENDS ${LAB_LINKER_SCRIPT})
  endforeach()
endfunction()
if(LAB_BUILD_VARIANTS)
  foreach(program IN LISTS LAB_PROGRAMS)
    lab_variants(${program})
  endforeach()
endif()

set(SRC ${CMAKE_SOURCE_DIR})
# Test image for the keypad scan of the board runtime (scan form).
lab_image(keyscan SOURCES ${SRC}/tests/keypad_image/keyscan.cpp ${BOARD_KEYPAD_SCAN})

# Test image for stepping by source line (recursion, a library routine, a
# call through a pointer, an interrupt in the middle of lines).
lab_image(stepping SOURCES ${SRC}/tests/step_image/stepping.cpp)

# Test image for the debug information layer (every kind of type it
# writes), at each optimisation level too.
lab_image(debugtypes SOURCES ${SRC}/tests/debug_info/types_image/debugtypes.cpp)
if(LAB_BUILD_VARIANTS)
  lab_variants(debugtypes)
endif()

# Compute-bound benchmark image of labsim bench (lists, matrices, a state
# machine, CRC-32 with a known answer).
lab_image(computebench SOURCES ${SRC}/tests/bench_image/computebench.cpp)

# Correct solutions written from the exercises in other shapes than the
# course's (tables for switches, other loops, structures over registers),
# with the course's start-up routine only: build/lab/solutions/NAME.elf.
# Each passes every case of its program's check file (tests/checks).
foreach(solution bytecopy_pointers bytecopy_struct pressonce_table pressonce_switch
                 latchcount_switch latchcount_helpers tickwatch_plain tickwatch_struct)
  lab_image(${solution} SOURCES ${CMAKE_SOURCE_DIR}/tests/checks/solutions/${solution}.cpp)
  set_target_properties(${solution} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LAB_OUTPUT_DIR}/solutions)
endforeach()

# Mutants: copies of a program with one deliberate fault each, the faulty
# submissions of the grader's tests (build/lab/mutants/NAME.elf). PATCH is
# the source file that is copied with FROM replaced by TO; the configure
# fails when the file no longer holds FROM, so a mutant cannot silently
# turn into a copy of the correct program.
function(lab_mutant name)
  cmake_parse_arguments(PARSE_ARGV 1 M "" "PATCH;FROM;TO" "SOURCES;DEFINITIONS")
  set(original ${CMAKE_SOURCE_DIR}/${M_PATCH})
  file(READ ${original} text)
  string(FIND "${text}" "${M_FROM}" at)
  if(at EQUAL -1)
    message(FATAL_ERROR "mutant ${name}: ${M_PATCH} no longer holds the text it changes")
  endif()
  string(REPLACE "${M_FROM}" "${M_TO}" text "${text}")
  set(copy ${CMAKE_BINARY_DIR}/mutants/${name}/${M_PATCH})
  file(WRITE ${copy}.new "${text}")
  configure_file(${copy}.new ${copy} COPYONLY)
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${original})
  lab_image(${name} SOURCES ${copy} ${M_SOURCES} DEFINITIONS ${M_DEFINITIONS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${LAB_OUTPUT_DIR}/mutants)
endfunction()

# A 32-bit store where the map says 8 (the digit's first clear).
lab_mutant(pressonce_wide_store PATCH portio/pressonce/pressonce.cpp SOURCES ${BOARD_KEYPAD_ALL_ROWS}
  FROM [[port_d_low_output_byte.write(0);   // all segments dark]]
  TO [[*reinterpret_cast<volatile std::uint32_t*>(0x40020C14u) = 0;  // a 32-bit store]])
# A wrong segment table: 9 with its bottom segment.
lab_mutant(pressonce_segment9 PATCH portio/pressonce/pressonce.cpp SOURCES ${BOARD_KEYPAD_ALL_ROWS}
  FROM [[0x7F, 0x67,]] TO [[0x7F, 0x6F,]])
# A missing re-arm: held mode never ends.
lab_mutant(pressonce_no_rearm PATCH portio/pressonce/pressonce.cpp SOURCES ${BOARD_KEYPAD_ALL_ROWS}
  FROM [[      Keyb_state = 0;
    }
    return 0xFF;]]
  TO [[    }
    return 0xFF;]])
# A program that never gets past its first instruction's loop.
lab_mutant(pressonce_hang PATCH portio/pressonce/pressonce.cpp SOURCES ${BOARD_KEYPAD_ALL_ROWS}
  FROM [[int main() {
  init_app();]]
  TO [[int main() {
  static volatile int spin = 0;
  for (;;) {
    spin = spin + 1;
  }
  init_app();]])
# A handler that does not clear the pending bit: an interrupt storm.
lab_mutant(latchcount_no_clear PATCH interrupts/latchcount/latchcount.cpp
  FROM [[pending_register.set_bits(0x8);  // writing 1 clears the pending flag]]
  TO [[(void)pending_register.read();  // the pending flag is left set]])
# A main loop that caches count in a register.
lab_mutant(latchcount_cached_count PATCH interrupts/latchcount/latchcount.cpp
  FROM [[  for (;;) {
    port_d_low_output_byte.write(count);]]
  TO [[  const std::uint8_t shown = count;
  for (;;) {
    port_d_low_output_byte.write(shown);]])
# A main loop that reads the input byte once.
lab_mutant(bytecopy_cached_input PATCH portio/bytecopy/bytecopy.cpp
  FROM [[  for (;;) {
    std::uint8_t c = port_d_high_input_byte.read();]]
  TO [[  std::uint8_t c = port_d_high_input_byte.read();
  for (;;) {]])
# A delay of the wrong length: three SysTick periods a microsecond.
lab_mutant(bounceball_short_delay PATCH board/delay.cpp
  SOURCES ${SRC}/graphics/bounceball/bounceball.cpp ${BOARD_DISPLAY} DEFINITIONS MAX_POINTS=20
  FROM [[    delay_250ns();
    delay_250ns();
    delay_250ns();
    delay_250ns();]]
  TO [[    delay_250ns();
    delay_250ns();
    delay_250ns();]])
# A handler that waits for its own pending bit to clear: stuck in the handler.
lab_mutant(latchcount_stuck PATCH interrupts/latchcount/latchcount.cpp
  FROM [[  if ((pending_register.read() & 0x8) == 0) {
    return;
  }]]
  TO [[  while ((pending_register.read() & 0x8) != 0) {
  }]])
# A main that parks in a loop of its own after the set-up: an endless loop
# in main, not a return into startup's.
lab_mutant(bytecopy_spin PATCH portio/bytecopy/bytecopy.cpp
  FROM [[  app_init();
  for (;;) {]]
  TO [[  app_init();
  for (;;) {
  }
  for (;;) {]])
# A store to an address that no device answers: a bus fault at start.
lab_mutant(pressonce_fault PATCH portio/pressonce/pressonce.cpp SOURCES ${BOARD_KEYPAD_ALL_ROWS}
  FROM [[  keypad_port_setup();]]
  TO [[  *reinterpret_cast<volatile std::uint32_t*>(0x50000000u) = 1;
  keypad_port_setup();]])
# The interrupt enabled before its handler is installed.
lab_mutant(latchcount_early_enable PATCH interrupts/latchcount/latchcount.cpp
  FROM [[  vector_table_slot_of_interrupt_9.write(handler_address(irq_handler));
  interrupt_set_enable_register_0.set_bits(0x200);]]
  TO [[  interrupt_set_enable_register_0.set_bits(0x200);
  vector_table_slot_of_interrupt_9.write(handler_address(irq_handler));]])
# A store into the image's own code (the start-up routine, run already).
lab_mutant(bytecopy_code_store PATCH portio/bytecopy/bytecopy.cpp
  FROM [[  port_d_mode_register.write(0x00005555);]]
  TO [[  port_d_mode_register.write(0x00005555);
  *reinterpret_cast<volatile std::uint8_t*>(0x20000001u) = 0xFF;]])
# A write to a read-only register: the port E input byte.
lab_mutant(latchcount_input_write PATCH interrupts/latchcount/latchcount.cpp
  FROM [[  port_e_output_byte.write(0x00);]]
  TO [[  port_e_output_byte.write(0x00);
  *reinterpret_cast<volatile std::uint8_t*>(0x40021010u) = 0;]])
# A stack that overflows its room: an array of 8 KiB on the stack.
lab_mutant(bytecopy_deep_stack PATCH portio/bytecopy/bytecopy.cpp
  FROM [[void app_init(void) {
  port_d_mode_register.write(0x00005555);]]
  TO [[void app_init(void) {
  volatile std::uint8_t scratch[8192];
  scratch[0] = 0;
  (void)scratch[0];
  port_d_mode_register.write(0x00005555);]])
# A "fixed" collision test: boxes that overlap in any way meet, so the
# order-dependent spanning case of the exercise is lost.
lab_mutant(chasegame_box_overlap PATCH graphics/chasegame/chasegame.cpp
  SOURCES ${OBJECT_MODEL} ${BOARD_DELAY} ${BOARD_DISPLAY} ${BOARD_KEYPAD_SCAN} DEFINITIONS MAX_POINTS=25
  FROM [[  int x_meet = (o1xlow <= o2xhigh && o2xhigh <= o1xhigh) || (o1xlow <= o2xlow && o2xlow <= o1xhigh);
  int y_meet = (o1ylow <= o2yhigh && o2yhigh <= o1yhigh) || (o1ylow <= o2ylow && o2ylow <= o1yhigh);]]
  TO [[  int x_meet = o2xlow <= o1xhigh && o1xlow <= o2xhigh;
  int y_meet = o2ylow <= o1yhigh && o1ylow <= o2yhigh;]])
