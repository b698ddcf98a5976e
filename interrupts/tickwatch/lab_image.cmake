# How the tickwatch image is built (read by cmake/LabImages.cmake for each lab
# image of sim/env/programs.def).
lab_image(tickwatch SOURCES ${CMAKE_CURRENT_LIST_DIR}/tickwatch.cpp)
