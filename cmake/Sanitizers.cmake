# ASan and UBSan for every host target of this build folder (a second one
# beside build/), and with LABSIM_FUZZ the coverage hooks of clang's
# libFuzzer as well. The lab images' cross build is not touched.
set(labsim_sanitize -fsanitize=address,undefined -fno-sanitize-recover=all -fno-omit-frame-pointer)
add_compile_options(${labsim_sanitize})
add_link_options(-fsanitize=address,undefined)
if(LABSIM_FUZZ)
  if(NOT CMAKE_CXX_COMPILER_ID STREQUAL "Clang")
    message(FATAL_ERROR "the fuzz targets need clang's libFuzzer: configure with CC=clang CXX=clang++ (./lab fuzz does)")
  endif()
  add_compile_options(-fsanitize=fuzzer-no-link)
endif()
