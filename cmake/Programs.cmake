# The program list, read from sim/env/programs.def (the table that labsim
# compiles in and ./lab reads too): LAB_PROGRAMS and HOST_PROGRAMS hold the
# names in the table's order, PROGRAM_FOLDER_<name> each one's folder.
set(LAB_PROGRAMS_FILE ${CMAKE_SOURCE_DIR}/sim/env/programs.def)
set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS ${LAB_PROGRAMS_FILE})
file(STRINGS ${LAB_PROGRAMS_FILE} program_rows REGEX "^(LAB_IMAGE|HOST_DEMO)\\(")
set(LAB_PROGRAMS)
set(HOST_PROGRAMS)
foreach(row IN LISTS program_rows)
  if(NOT row MATCHES "^(LAB_IMAGE|HOST_DEMO)\\(([a-z0-9_]+), *\"([^\"]+)\"")
    message(FATAL_ERROR "${LAB_PROGRAMS_FILE}: a row must start NAME, \"FOLDER\": ${row}")
  endif()
  if(CMAKE_MATCH_1 STREQUAL "LAB_IMAGE")
    list(APPEND LAB_PROGRAMS ${CMAKE_MATCH_2})
  else()
    list(APPEND HOST_PROGRAMS ${CMAKE_MATCH_2})
  endif()
  set(PROGRAM_FOLDER_${CMAKE_MATCH_2} ${CMAKE_MATCH_3})
endforeach()
