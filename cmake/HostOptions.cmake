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

# labsim_add_test(NAME SOURCES ... LIBS ...): a GoogleTest executable in
# build/tests, registered with CTest, told where the built images are.
function(labsim_add_test name)
  cmake_parse_arguments(T "" "" "SOURCES;LIBS;DEPENDS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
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
