// Runs the interpreter benchmark on its own (the same as `labsim bench`).
#include "sim/cpu/bench.h"

int main(int argc, char** argv) { return labsim::run_bench(argc, argv); }
