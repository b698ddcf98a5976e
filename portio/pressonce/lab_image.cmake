# How the pressonce image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(pressonce SOURCES ${CMAKE_CURRENT_LIST_DIR}/pressonce.cpp ${BOARD_KEYPAD_ALL_ROWS})
