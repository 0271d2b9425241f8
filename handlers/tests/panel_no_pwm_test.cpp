// Panel controls on a sandboxed device without any PWM channel (the test
// program is registered with the launcher option --no-pwm).
#include <gtest/gtest.h>

#include <filesystem>

#include "device_inside.h"
#include "handlers/handlers.h"

namespace {

using namespace devicetest;

class NoPwm : public DeviceTest {};

TEST_F(NoPwm, BrightnessStillStoresTheLevel) {
  ASSERT_FALSE(std::filesystem::exists("/sys/class/pwm")) << "needs a device started with --no-pwm";
  writeFile("/customer/luma_config.ini", "[luma_7]\nLuma=60\n");

  Output out = capture([] { setBrightnessMsgProcess(setBrightness(7).payload()); });

  EXPECT_EQ(readFile("/customer/config.ini"), "[screen]\nluma_level=7\n");
  EXPECT_EQ(out.printed, " screenid = s1\n value = 7\nfailed to set pwm0 duty_cycle\n");
  EXPECT_EQ(out.lastLogLine(), "ERROR failed to set pwm0duty_cycle");
}

}  // namespace
