// The board runtime's keypad scan, keyb, through the keyscan test image:
// it scans without end, stores each result in scan_result and enters
// scan_done after every scan. Run on a keypad-only wiring.
#include "tests/programs_io/io_fixture.h"

namespace labsim::iotest {
namespace {

class KeyscanTest : public IoProgramTest {
 protected:
  void SetUp() override {
    ASSERT_NO_FATAL_FAILURE(boot("keyscan", "steerball"));
    ASSERT_TRUE(run_to_entry("scan_done", 1));
  }

  // Called while stopped at scan_done: records the whole next scan, made
  // with the keys as they are now.
  std::vector<Access> one_scan() {
    size_t from = mark();
    EXPECT_TRUE(run_to_entry("scan_done", 1));
    return since(from);
  }
};

TEST_F(KeyscanTest, SetUpAndRowDriverProbes) {
  // Keypad port set-up, then kbdActivate(3), (5), (6), (0xFFFFFFFF), (0):
  // the scan form stores nothing for 5 and above.
  std::vector<Op> expected = {
      W(k32, kPortDMode, 0x55005555), W(k32, kPortDPull, 0x00AA0000), W(k16, kPortDOutputType, 0),
      W(k8, kPortDHighOutput, 0x40),  W(k8, kPortDHighOutput, 0x00),
  };
  std::vector<Op> got = ops_of(log());
  ASSERT_GE(got.size(), expected.size());
  got.resize(expected.size());
  EXPECT_EQ(got, expected);
}

struct ScanCase {
  const char* name;
  std::vector<unsigned> keys;
  uint8_t code;
  uint8_t row_byte;        // port D high output byte after the scan
  std::vector<Op> access;  // one whole scan
};

void PrintTo(const ScanCase& c, std::ostream* os) { *os << c.name; }

class KeyscanCaseTest : public KeyscanTest, public ::testing::WithParamInterface<ScanCase> {};

TEST_P(KeyscanCaseTest, ReturnsTheFirstKeyAndLeavesItsRowDriven) {
  const ScanCase& c = GetParam();
  for (unsigned key : c.keys) m().board().press_key(key);
  std::vector<Access> scan = one_scan();
  EXPECT_EQ(sym("scan_result"), c.code);
  EXPECT_EQ(high_output(), c.row_byte);
  // The input byte reads the driven row's pin with the columns.
  EXPECT_EQ(ops_of(scan), c.access);
}

// Keys by code: row 1 col 1 = 0x1, row 1 col 4 = 0xA, row 2 col 4 = 0xB,
// row 3 col 1 = 0x7, row 4 col 2 = 0x0.
INSTANTIATE_TEST_SUITE_P(
    Keys, KeyscanCaseTest,
    ::testing::Values(
        ScanCase{"no_key",
                 {},
                 0xFF,
                 0x00,
                 {W(k8, kPortDHighOutput, 0x10), R(k8, kPortDHighInput, 0x10),
                  W(k8, kPortDHighOutput, 0x20), R(k8, kPortDHighInput, 0x20),
                  W(k8, kPortDHighOutput, 0x40), R(k8, kPortDHighInput, 0x40),
                  W(k8, kPortDHighOutput, 0x80), R(k8, kPortDHighInput, 0x80),
                  W(k8, kPortDHighOutput, 0x00)}},
        ScanCase{"key_0_row_4_col_2",
                 {0x0},
                 0x00,
                 0x80,
                 {W(k8, kPortDHighOutput, 0x10), R(k8, kPortDHighInput, 0x10),
                  W(k8, kPortDHighOutput, 0x20), R(k8, kPortDHighInput, 0x20),
                  W(k8, kPortDHighOutput, 0x40), R(k8, kPortDHighInput, 0x40),
                  W(k8, kPortDHighOutput, 0x80), R(k8, kPortDHighInput, 0x82)}},
        ScanCase{"row_1_cols_1_and_4",
                 {0x1, 0xA},
                 0x0A,
                 0x10,
                 {W(k8, kPortDHighOutput, 0x10), R(k8, kPortDHighInput, 0x19)}},
        ScanCase{"row_2_col_4_and_row_3_col_1",
                 {0xB, 0x7},
                 0x0B,
                 0x20,
                 {W(k8, kPortDHighOutput, 0x10), R(k8, kPortDHighInput, 0x10),
                  W(k8, kPortDHighOutput, 0x20), R(k8, kPortDHighInput, 0x28)}}),
    [](const ::testing::TestParamInfo<ScanCase>& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace labsim::iotest
