// The main of every test program. Its tests write their fixtures (images,
// logs, scripts) under gtest's TempDir(); here that is a folder of this
// process alone, made inside the temp folder the environment names and
// removed when the tests end, so runs leave nothing behind and two programs
// never meet in one folder.
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <string>
#include <system_error>

#include <gtest/gtest.h>

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  // TempDir() as the environment gives it: TEST_TMPDIR, TMPDIR or /tmp/.
  std::string folder = testing::TempDir() + "labsim-test-XXXXXX";
  if (mkdtemp(folder.data()) == nullptr) {
    std::fprintf(stderr, "cannot make a temporary folder in %s\n", testing::TempDir().c_str());
    return 1;
  }
  setenv("TEST_TMPDIR", folder.c_str(), 1);
  const int result = RUN_ALL_TESTS();
  std::error_code ignored;
  std::filesystem::remove_all(folder, ignored);
  return result;
}
