# How the latchcount image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(latchcount SOURCES ${CMAKE_CURRENT_LIST_DIR}/latchcount.cpp)
