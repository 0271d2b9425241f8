// Countdown under wall-clock steps. Run with libfaketime preloaded so that
// only the wall clock moves (the build sets LD_PRELOAD,
// FAKETIME_TIMESTAMP_FILE, FAKETIME_NO_CACHE=1 and
// FAKETIME_DONT_FAKE_MONOTONIC=1): each test writes an offset into the
// timestamp file, and every later reading of the wall clock is stepped.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <string>
#include <thread>

#include "mqtt/countdown.h"

namespace {

using Clock = std::chrono::steady_clock;

const char* offsetFile() { return std::getenv("FAKETIME_TIMESTAMP_FILE"); }

// Steps the wall clock to `offset` ("-3600", "+3600", "+0") from the real one.
void setWallClockOffset(const std::string& offset) {
  std::ofstream(offsetFile(), std::ios::trunc) << offset << "\n";
}

class CountdownClockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (offsetFile() == nullptr) GTEST_SKIP() << "libfaketime is not preloaded";
    setWallClockOffset("+0");
  }
  void TearDown() override {
    if (offsetFile() != nullptr) setWallClockOffset("+0");
  }
};

struct Step {
  const char* offset;
  long seconds;
};

TEST_F(CountdownClockTest, WallClockStepsMoveNoTimer) {
  for (Step step : {Step{"-3600", -3600}, Step{"+3600", 3600}}) {
    SCOPED_TRACE(step.offset);
    setWallClockOffset("+0");
    Countdown timer(1500);
    std::time_t before = std::time(nullptr);
    setWallClockOffset(step.offset);
    long moved = static_cast<long>(std::time(nullptr) - before);
    ASSERT_GT(moved * (step.seconds > 0 ? 1 : -1), 3500) << "the wall clock did not step";

    EXPECT_FALSE(timer.expired());
    EXPECT_GT(timer.left_ms(), 0);
    EXPECT_LE(timer.left_ms(), 1500);
    auto start = Clock::now();
    while (!timer.expired() && Clock::now() - start < std::chrono::seconds(20))
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(timer.expired());
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(20));

    // A timer armed after the step runs its full length too.
    timer.countdown(1);
    EXPECT_FALSE(timer.expired());
    EXPECT_GT(timer.left_ms(), 0);
    EXPECT_LE(timer.left_ms(), 1000);
  }
}

}  // namespace
