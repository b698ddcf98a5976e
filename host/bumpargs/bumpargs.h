// bumpargs: an argument passed by value versus a pointer to it.
#pragma once

namespace labsim {

// Adds 1 to its own copy of the caller's value: no effect outside.
void inc1(int x);
// Adds 1 to the int that x points to.
void inc2(int* x);

}  // namespace labsim
