// The standard library headers that most of labsim's sources read, precompiled
// once for its libraries and its command line (cmake/HostOptions.cmake). A
// source file still includes what it uses itself. Only headers that nearly
// every file reads anyway: one that a file does not read could change which
// function a call of that file finds (std::quoted of <iomanip>, reached
// through <filesystem>, over a file's own quoted()).
#pragma once

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>
