# How a lab image is built: the compile and link options of freestanding
# C++20 (and C) for ARMv6-M, the board runtime's parts by what a program
# uses, and lab_image(NAME SOURCES ...). The course's cross build includes it
# (cmake/LabImages.cmake), and so does a student's project made by ./lab new:
# a CMakeLists.txt that sets CMAKE_TOOLCHAIN_FILE to cmake/arm-none-eabi.cmake
# before project() and includes this file builds images as the course does.
get_filename_component(LAB_ROOT ${CMAKE_CURRENT_LIST_DIR} DIRECTORY)

set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)

# -Og: optimised only as far as debugging allows, so that gdb shows a
# routine's locals while they live and steps through its source lines in
# their order (at -O2 locals were <optimized out> and lines jumped about).
# Every named function stays a function of its own (no inlining apart from
# the always_inline register accessors, no clones), so that a debugger, a
# breakpoint or a listing finds each routine under its name. The register
# accesses, their widths and order, and the display calls are the same as at
# -O2 (the image checks hold them); the code between them runs about 2%
# more cycles.
set(CMAKE_CXX_FLAGS_RELEASE "-Og -g")
set(CMAKE_C_FLAGS_RELEASE "-Og -g")
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE Release)
endif()

if(NOT LAB_OUTPUT_DIR)
  set(LAB_OUTPUT_DIR ${CMAKE_BINARY_DIR}/lab)
endif()
file(MAKE_DIRECTORY ${LAB_OUTPUT_DIR})

set(LAB_LINKER_SCRIPT ${LAB_ROOT}/board/lab.ld)

add_library(lab_options INTERFACE)
# A C source (a student's mycopy.c) takes the same options but the C++ ones.
set(CMAKE_C_STANDARD 11)
target_compile_options(lab_options INTERFACE
  -ffreestanding -fno-common
  $<$<COMPILE_LANGUAGE:CXX>:-fno-exceptions -fno-rtti -fno-threadsafe-statics -fno-use-cxa-atexit>
  -ffunction-sections -fdata-sections
  -fno-inline -fno-ipa-cp -fno-ipa-sra -fno-ipa-icf
  -fno-tree-loop-distribute-patterns
  -Wall -Wextra)
target_include_directories(lab_options INTERFACE ${LAB_ROOT})
target_link_options(lab_options INTERFACE
  -nostdlib -Wl,--gc-sections -T ${LAB_LINKER_SCRIPT})

# Board runtime pieces, by what a program uses.
set(BOARD_START ${LAB_ROOT}/board/startup.cpp)
set(BOARD_DELAY ${LAB_ROOT}/board/delay.cpp)
set(BOARD_DISPLAY ${LAB_ROOT}/board/display.cpp)
set(BOARD_KEYPAD_SCAN
  ${LAB_ROOT}/board/keypad.cpp ${LAB_ROOT}/board/keypad_rows.cpp)
set(BOARD_KEYPAD_ALL_ROWS
  ${LAB_ROOT}/board/keypad.cpp ${LAB_ROOT}/board/keypad_all_rows.cpp)
set(OBJECT_MODEL ${LAB_ROOT}/graphics/objects/object.cpp)

# lab_image(NAME SOURCES ... [DEFINITIONS ...]): build/lab/NAME.elf and NAME.map.
function(lab_image name)
  cmake_parse_arguments(L "" "" "SOURCES;DEFINITIONS" ${ARGN})
  add_executable(${name} ${BOARD_START} ${L_SOURCES})
  target_link_libraries(${name} PRIVATE lab_options)
  # libgcc last: only its signed division is ever pulled in, and only by
  # programs that divide.
  target_link_libraries(${name} PRIVATE -lgcc)
  target_link_options(${name} PRIVATE -Wl,-Map=${LAB_OUTPUT_DIR}/${name}.map)
  if(L_DEFINITIONS)
    target_compile_definitions(${name} PRIVATE ${L_DEFINITIONS})
  endif()
  set_target_properties(${name} PROPERTIES
    OUTPUT_NAME ${name}
    SUFFIX .elf
    RUNTIME_OUTPUT_DIRECTORY ${LAB_OUTPUT_DIR}
    LINK_DEPENDS ${LAB_LINKER_SCRIPT})
endfunction()

