# Cross toolchain for the lab images: Debian's arm-none-eabi GCC, Thumb code
# for ARMv6-M (Cortex-M0 instruction set, runs on every Cortex-M core) with
# the software floating-point calling convention.
set(CMAKE_SYSTEM_NAME Generic)
set(CMAKE_SYSTEM_PROCESSOR arm)

find_program(LAB_CROSS_CXX arm-none-eabi-g++ REQUIRED)
find_program(LAB_CROSS_CC arm-none-eabi-gcc REQUIRED)
set(CMAKE_C_COMPILER ${LAB_CROSS_CC})
set(CMAKE_CXX_COMPILER ${LAB_CROSS_CXX})
set(CMAKE_ASM_COMPILER ${LAB_CROSS_CC})

# No C library and no start files: compiler checks build a static library
# instead of linking a program.
set(CMAKE_TRY_COMPILE_TARGET_TYPE STATIC_LIBRARY)

set(LAB_TARGET_FLAGS "-mcpu=cortex-m0 -mthumb -mfloat-abi=soft")
set(CMAKE_C_FLAGS_INIT "${LAB_TARGET_FLAGS}")
set(CMAKE_CXX_FLAGS_INIT "${LAB_TARGET_FLAGS}")
set(CMAKE_ASM_FLAGS_INIT "${LAB_TARGET_FLAGS}")

set(CMAKE_FIND_ROOT_PATH_MODE_PROGRAM NEVER)
set(CMAKE_FIND_ROOT_PATH_MODE_LIBRARY ONLY)
set(CMAKE_FIND_ROOT_PATH_MODE_INCLUDE ONLY)
