// The headers that nearly every test file reads, precompiled once for all
// the test programs (cmake/HostOptions.cmake): GoogleTest and the parts of
// the standard library the tests use most. A test file still includes what
// it uses itself.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>
