# How the bounceball image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(bounceball SOURCES ${CMAKE_CURRENT_LIST_DIR}/bounceball.cpp
  ${BOARD_DELAY} ${BOARD_DISPLAY} DEFINITIONS MAX_POINTS=20)
