# How the chasegame image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(chasegame SOURCES ${CMAKE_CURRENT_LIST_DIR}/chasegame.cpp ${OBJECT_MODEL}
  ${BOARD_DELAY} ${BOARD_DISPLAY} ${BOARD_KEYPAD_SCAN} DEFINITIONS MAX_POINTS=25)
