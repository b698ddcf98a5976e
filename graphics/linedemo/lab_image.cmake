# How the linedemo image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(linedemo SOURCES ${CMAKE_CURRENT_LIST_DIR}/linedemo.cpp ${BOARD_DELAY} ${BOARD_DISPLAY})
