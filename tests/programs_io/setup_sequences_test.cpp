// The set-up routines of bytecopy, pressonce, latchcount and tickwatch,
// access by access: address, width, direction and value of every register
// access from time 0 until the set-up returns, with nothing else in
// between, and then the main loop's first access. Variables a set-up writes
// are preset to other values so that their stores show, and their place in
// the order is taken from the log length at the step that changed them.
#include "tests/programs_io/io_fixture.h"

namespace labsim::iotest {
namespace {

class SetupTest : public IoProgramTest {
 protected:
  // Steps from time 0 through `last_routine` and compares the whole log.
  void expect_setup(const std::string& last_routine, const std::vector<Op>& expected,
                    std::vector<Watched>* watched = nullptr) {
    ASSERT_TRUE(step_through(last_routine, watched));
    EXPECT_EQ(ops_of(log()), expected) << "accesses from time 0 to the return of " << last_routine;
  }

  // The first access after set-up is the main loop's.
  void expect_first_loop_access(const Op& expected) {
    size_t setup_length = mark();
    ASSERT_TRUE(run_cycles(2000));
    ASSERT_GT(log().size(), setup_length) << "the main loop made no register access";
    EXPECT_EQ(op_of(log()[setup_length]), expected);
  }

  uint32_t thumb_address(const std::string& function) {
    const Symbol* s = symbol(function);
    return s ? (s->address | 1u) : 0;
  }
};

TEST_F(SetupTest, BytecopyAppInitWritesOnlyTheModeRegister) {
  boot("bytecopy");
  expect_setup("app_init", {W(k32, kPortDMode, 0x00005555)});
  expect_first_loop_access(R(k8, kPortDHighInput, 0x00));
}

TEST_F(SetupTest, PressonceInitApp) {
  boot("pressonce");
  set_sym("Keyb_state", 1);
  std::vector<Watched> watched = {{"Keyb_state", 1, {}, 0}};
  expect_setup("init_app",
               {
                   W(k32, kPortDMode, 0x55005555),
                   W(k32, kPortDPull, 0x00AA0000),
                   W(k16, kPortDOutputType, 0),
                   W(k8, kPortDLowOutput, 0x00),
                   W(k8, kPortDHighOutput, 0x00),
               },
               &watched);
  // Step 6: Keyb_state <- 0, after the five register writes.
  EXPECT_EQ(watched[0].value, 0u);
  EXPECT_EQ(watched[0].changed_at_log_length, std::optional<size_t>(5));
  // The first scan drives row 1 alone.
  expect_first_loop_access(W(k8, kPortDHighOutput, 0x10));
}

TEST_F(SetupTest, LatchcountAppInitSixteenSteps) {
  boot("latchcount");
  set_sym("count", 0x5A);
  std::vector<Watched> watched = {{"count", 0x5A, {}, 0}};
  // Read-modify-write steps read the chip's reset values (0) and store
  // them with the named bits set or cleared.
  expect_setup("appInit",
               {
                   W(k32, kPortEMode, 0x00005500),                 // 1
                   W(k32, kPortEPull, 0),                          // 2
                   W(k32, kPortESpeed, 0x0000FF00),                // 3
                   W(k8, kPortEOutput, 0x00),                      // 4
                   W(k32, kPortDMode, 0x00005555),                 // 5
                   W(k16, kPortDOutputType, 0),                    // 6
                   W(k32, kPortDSpeed, 0x00005555),                // 7
                   W(k8, kPortEOutput, 0x70),                      // 9
                   W(k8, kPortEOutput, 0x8F),                      // 10
                   R(k16, kExtiCr1, 0), W(k16, kExtiCr1, 0x4000),  // 11
                   R(k32, kExtiImr, 0), W(k32, kExtiImr, 0x8),     // 12
                   R(k32, kExtiRtsr, 0), W(k32, kExtiRtsr, 0x8),   // 13
                   R(k32, kExtiFtsr, 0), W(k32, kExtiFtsr, 0),     // 14
                   W(k32, kSlotIrq9, thumb_address("irq_handler")),  // 15
                   R(k32, kNvicIser0, 0), W(k32, kNvicIser0, 0x200),  // 16
               },
               &watched);
  // Step 8: count <- 1, after the seven port writes and before 0x70.
  EXPECT_EQ(watched[0].value, 1u);
  EXPECT_EQ(watched[0].changed_at_log_length, std::optional<size_t>(7));

  // The port E output byte goes 0x00, 0x70, 0x8F, all before the enable,
  // which is the last access.
  ASSERT_FALSE(log().empty());
  std::vector<Access> before_enable(log().begin(), log().end() - 1);
  EXPECT_EQ(stores_to(before_enable, kPortEOutput), (std::vector<uint32_t>{0x00, 0x70, 0x8F}));
  EXPECT_EQ(stores_to(log(), kPortEOutput).size(), 3u);

  expect_first_loop_access(W(k8, kPortDLowOutput, 0x01));
}

TEST_F(SetupTest, TickwatchGpioInitThenTimer6Init) {
  boot("tickwatch");
  set_sym("ticks", 77);
  set_sym("seconds", 77);
  std::vector<Watched> watched = {{"ticks", 77, {}, 0}, {"seconds", 77, {}, 0}};
  expect_setup("timer6_init",
               {
                   // gpio_init
                   W(k32, kPortDMode, 0x00005555),
                   W(k32, kPortDPull, 0),
                   W(k16, kPortDOutputType, 0),
                   W(k8, kPortDLowOutput, 0x00),
                   // timer6_init
                   R(k16, kTim6Cr1, 0), W(k16, kTim6Cr1, 0),                    // 1
                   W(k32, kSlotIrq54, thumb_address("timer6_interrupt")),       // 2
                   R(k32, kNvicIser1, 0), W(k32, kNvicIser1, 0x00400000),       // 3
                   W(k16, kTim6Psc, 83),                                        // 4
                   W(k16, kTim6Arr, 9999),                                      // 5
                   R(k16, kTim6Dier, 0), W(k16, kTim6Dier, 0x1),                // 6
                   R(k16, kTim6Cr1, 0), W(k16, kTim6Cr1, 0x1),                  // 7
               },
               &watched);
  // main zeroes ticks, then seconds, before any register access.
  EXPECT_EQ(watched[0].value, 0u);
  EXPECT_EQ(watched[1].value, 0u);
  EXPECT_EQ(watched[0].changed_at_log_length, std::optional<size_t>(0));
  EXPECT_EQ(watched[1].changed_at_log_length, std::optional<size_t>(0));
  EXPECT_LT(watched[0].changed_at_step, watched[1].changed_at_step) << "ticks is zeroed first";

  expect_first_loop_access(W(k8, kPortDLowOutput, 0x00));
}

}  // namespace
}  // namespace labsim::iotest
