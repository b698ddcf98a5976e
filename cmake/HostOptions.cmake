# Compile options and helpers shared by every host target.
set(CMAKE_CXX_STANDARD 20)
set(CMAKE_CXX_STANDARD_REQUIRED ON)
set(CMAKE_CXX_EXTENSIONS OFF)
set(CMAKE_EXPORT_COMPILE_COMMANDS ON)
if(NOT CMAKE_BUILD_TYPE)
  set(CMAKE_BUILD_TYPE RelWithDebInfo CACHE STRING "" FORCE)
endif()
set(CMAKE_CXX_FLAGS_RELWITHDEBINFO "-O2 -g")

set(CMAKE_RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/bin)
set(LAB_IMAGE_DIR ${CMAKE_BINARY_DIR}/lab)

# CI builds with warnings as errors; a student's build only shows them.
if(DEFINED ENV{CI})
  set(LABSIM_WERROR_DEFAULT ON)
else()
  set(LABSIM_WERROR_DEFAULT OFF)
endif()
option(LABSIM_WERROR "Treat warnings as errors" ${LABSIM_WERROR_DEFAULT})

add_library(labsim_options INTERFACE)
target_compile_options(labsim_options INTERFACE -Wall -Wextra $<$<BOOL:${LABSIM_WERROR}>:-Werror>)
# GCC 12 at -O3 (Release) warns of overlapping copies inside std::string's
# operator+ that cannot happen (a false positive of GCC 12 at that level);
# it stays a warning there.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU" AND CMAKE_CXX_COMPILER_VERSION VERSION_LESS 13)
  target_compile_options(labsim_options INTERFACE $<$<BOOL:${LABSIM_WERROR}>:-Wno-error=restrict>)
endif()
target_include_directories(labsim_options INTERFACE ${CMAKE_SOURCE_DIR})

find_package(Threads REQUIRED)
find_package(nlohmann_json 3 REQUIRED)
find_package(GTest REQUIRED)
include(GoogleTest)

# The main of every test program (a temporary folder of its own, removed
# at the end), built once.
add_library(labsim_test_main STATIC ${CMAKE_SOURCE_DIR}/tests/test_main.cpp)
target_link_libraries(labsim_test_main PUBLIC GTest::gtest)

# How the tests' own code is built, so that ./lab test stays short on a
# small machine: at -O0, as a debug build compiles it, and with one
# precompiled header of what nearly every test file reads (GoogleTest and
# the standard library), made once and used by every test program. The
# code a test runs in labsim's libraries, the lab images and the benchmarks
# keep their optimisation: their speed and their code are what is measured
# and tested. A test file whose own code does heavy work may ask for -Og.
set(LABSIM_TEST_OPTIMIZATION -O0)
# GCC's precompiled headers serve every file of one set of flags; a clang
# build (the sanitizer and fuzz folder) parses the headers in each file.
if(CMAKE_CXX_COMPILER_ID STREQUAL "GNU")
  option(LABSIM_PCH "Build the tests and labsim with precompiled headers" ON)
else()
  option(LABSIM_PCH "Build the tests and labsim with precompiled headers" OFF)
endif()
# ccache takes no file built on a precompiled header (it runs the compiler
# every time, unless told to be sloppy about such headers), and a warm
# cache does better than the headers: with ccache as the launcher they are
# left out.
set(LABSIM_USE_PCH ${LABSIM_PCH})
if(CMAKE_CXX_COMPILER_LAUNCHER MATCHES "ccache")
  set(LABSIM_USE_PCH OFF)
endif()
if(LABSIM_USE_PCH)
  add_library(labsim_test_pch OBJECT ${CMAKE_SOURCE_DIR}/tests/test_pch.cpp)
  target_link_libraries(labsim_test_pch PRIVATE labsim_options GTest::gtest)
  target_compile_options(labsim_test_pch PRIVATE ${LABSIM_TEST_OPTIMIZATION})
  target_precompile_headers(labsim_test_pch PRIVATE ${CMAKE_SOURCE_DIR}/tests/test_pch.h)
endif()
# labsim's own code shares one precompiled header of the standard library,
# made with labsim's flags: every library and program of the folders under
# sim/ but sim/cpu, whose hot loop and JIT are compiled exactly as they are.
# Called once the folders are added.
if(LABSIM_USE_PCH)
  add_library(labsim_pch OBJECT ${CMAKE_SOURCE_DIR}/sim/pch.cpp)
  target_link_libraries(labsim_pch PRIVATE labsim_options)
  target_precompile_headers(labsim_pch PRIVATE ${CMAKE_SOURCE_DIR}/sim/pch.h)
endif()
function(labsim_share_pch_under folder)
  if(NOT LABSIM_USE_PCH)
    return()
  endif()
  get_property(folders DIRECTORY ${CMAKE_SOURCE_DIR} PROPERTY SUBDIRECTORIES)
  while(folders)
    list(POP_FRONT folders dir)
    get_property(more DIRECTORY ${dir} PROPERTY SUBDIRECTORIES)
    list(APPEND folders ${more})
    file(RELATIVE_PATH rel ${CMAKE_SOURCE_DIR} ${dir})
    if(NOT (rel STREQUAL folder OR rel MATCHES "^${folder}/") OR rel MATCHES "^sim/cpu(/|$)")
      continue()
    endif()
    get_property(targets DIRECTORY ${dir} PROPERTY BUILDSYSTEM_TARGETS)
    foreach(t IN LISTS targets)
      get_target_property(type ${t} TYPE)
      if(type MATCHES "^(STATIC_LIBRARY|EXECUTABLE)$")
        target_precompile_headers(${t} REUSE_FROM labsim_pch)
      endif()
    endforeach()
  endwhile()
endfunction()

# The test programs link with lld where it is installed (./lab installs
# it): some fifty programs, each a few times faster to link than with ld.
include(CheckLinkerFlag)
check_linker_flag(CXX -fuse-ld=lld LABSIM_HAVE_LLD)
function(labsim_test_build_options name)
  target_compile_options(${name} PRIVATE ${LABSIM_TEST_OPTIMIZATION})
  if(LABSIM_HAVE_LLD)
    target_link_options(${name} PRIVATE -fuse-ld=lld)
  endif()
  if(LABSIM_USE_PCH)
    # CMake adds -Winvalid-pch: a header the compiler cannot use is said
    # (an error in CI), never passed over in silence.
    target_precompile_headers(${name} REUSE_FROM labsim_test_pch)
  endif()
endfunction()

# labsim_add_test(NAME SOURCES ... LIBS ...): a GoogleTest executable in
# build/tests, registered with CTest, told where the built images are.
function(labsim_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  labsim_test_build_options(${name})
  target_link_libraries(${name} PRIVATE labsim_options labsim_test_main GTest::gtest ${T_LIBS})
  set_target_properties(${name} PROPERTIES RUNTIME_OUTPUT_DIRECTORY ${CMAKE_BINARY_DIR}/tests)
  target_compile_definitions(${name} PRIVATE
    LAB_IMAGE_DIR="${LAB_IMAGE_DIR}"
    LABSIM_BIN_DIR="${CMAKE_BINARY_DIR}/bin"
    LABSIM_SOURCE_DIR="${CMAKE_SOURCE_DIR}")
  if(T_DEPENDS)
    add_dependencies(${name} ${T_DEPENDS})
  endif()
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()
