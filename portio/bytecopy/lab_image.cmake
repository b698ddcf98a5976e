# How the bytecopy image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(bytecopy SOURCES ${CMAKE_CURRENT_LIST_DIR}/bytecopy.cpp)
