// The --io-log line format and file writer.
#include "sim/session/access_log.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <sstream>

namespace labsim {
namespace {

TEST(AccessLog, FormatsOneAccessALine) {
  const struct {
    Access access;
    const char* line;
  } cases[] = {
      {{1234, 0x20000010, true, Width::k8, 0x40021014, 0x70, "port E output byte"},
       "1234 0x20000010 W 8 0x40021014 0x70 port E output byte"},
      {{0, 0x2000001c, false, Width::k32, 0xE000E010, 0x10005, "SysTick control and status register"},
       "0 0x2000001C R 32 0xE000E010 0x10005 SysTick control and status register"},
      {{18446744073709551615u, 0x20000000, false, Width::k16, 0x40001010, 0, nullptr},
       "18446744073709551615 0x20000000 R 16 0x40001010 0x0 -"},
      {{7, 0x200000a2, true, Width::k32, 0x2001C064, 0x20000081, ""}, "7 0x200000A2 W 32 0x2001C064 0x20000081 -"},
      // Cycle counts around the eight-digit parts of the decimal writer.
      {{99999999, 0x20000000, false, Width::k8, 0x40020C11, 0x1, nullptr}, "99999999 0x20000000 R 8 0x40020C11 0x1 -"},
      {{100000000, 0x20000000, false, Width::k8, 0x40020C11, 0x1, nullptr}, "100000000 0x20000000 R 8 0x40020C11 0x1 -"},
      {{1234567890123, 0x20000000, false, Width::k8, 0x40020C11, 0x1, nullptr},
       "1234567890123 0x20000000 R 8 0x40020C11 0x1 -"},
      {{10000000000000000u, 0x20000000, false, Width::k8, 0x40020C11, 0x1, nullptr},
       "10000000000000000 0x20000000 R 8 0x40020C11 0x1 -"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_access(c.access), c.line);
}

TEST(AccessLog, WritesTheFile) {
  std::string path = testing::TempDir() + "/access_log_" + std::to_string(getpid()) + ".log";
  AccessLogFile log;
  ASSERT_EQ(log.open(path), "");
  log.on_access({1, 0x20000000, true, Width::k8, 0x40020C14, 0xFF, "port D low output byte"});
  log.on_access({5, 0x20000004, false, Width::k8, 0x40020C11, 0x0, "port D high input byte"});
  // The same accesses again (the writer keeps their text): only the cycle differs.
  log.on_access({100000009, 0x20000000, true, Width::k8, 0x40020C14, 0xFF, "port D low output byte"});
  log.on_access({100000013, 0x20000004, false, Width::k8, 0x40020C11, 0x0, "port D high input byte"});
  log.on_access({100000017, 0x20000004, false, Width::k8, 0x40020C11, 0x3, "port D high input byte"});
  ASSERT_EQ(log.close(), "");
  std::ifstream in(path);
  std::ostringstream text;
  text << in.rdbuf();
  EXPECT_EQ(text.str(),
            "1 0x20000000 W 8 0x40020C14 0xFF port D low output byte\n"
            "5 0x20000004 R 8 0x40020C11 0x0 port D high input byte\n"
            "100000009 0x20000000 W 8 0x40020C14 0xFF port D low output byte\n"
            "100000013 0x20000004 R 8 0x40020C11 0x0 port D high input byte\n"
            "100000017 0x20000004 R 8 0x40020C11 0x3 port D high input byte\n");
  EXPECT_EQ(log.open("/nonexistent/dir/io.log").rfind("cannot write the access log /nonexistent/dir/io.log: ", 0), 0u);
}

}  // namespace
}  // namespace labsim
