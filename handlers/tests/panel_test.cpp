// Panel controls on the sandboxed device: brightness through the PWM duty
// cycle, colour temperature, waking and sleeping, volume.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "device_inside.h"
#include "handlers/handlers.h"
#include "handlers/panel.h"
#include "handlers/test_hooks.h"

namespace {

using namespace devicetest;

const char kConfig[] = "/customer/config.ini";
// Sections named "luma_<level>" map a brightness level to a Luma percentage.
const char kLumaTable[] = "/customer/luma_config.ini";
// The sandbox starts this file as "0", which is how an untouched duty cycle shows in the cases
// below.
const char kDutyCycle[] = "/sys/class/pwm/pwmchip0/pwm0/duty_cycle";

// The duty cycle as the driver receives it: the digits, NUL-padded to 16 bytes.
std::string padded(const std::string& digits) { return digits + std::string(16 - digits.size(), '\0'); }

// duty "0" without padding means the file was not written. padded("0") means zero was written.
struct BrightnessCase {
  const char* name;
  int64_t level;
  int storedLevel;                  // luma_level afterwards
  std::optional<std::string> duty;  // the duty cycle file afterwards (untouched: "0")
};

void PrintTo(const BrightnessCase& c, std::ostream* os) { *os << c.name; }

class BrightnessTest : public DeviceTest, public ::testing::WithParamInterface<BrightnessCase> {};

TEST_P(BrightnessTest, StoresTheLevelAndSetsTheDutyCycle) {
  const BrightnessCase& c = GetParam();
  // The cases fit duty = (100 − percent clamped to 0..100) × 5000. For example, Luma 60 gives 40 ×
  // 5000 = 200000; 150 is clamped to 100 and gives 0; -5 is clamped to 0 and gives 500000. Luma
  // -1, an empty Luma and a level with no section all count as missing.
  writeFile(kLumaTable,
            "[luma_7]\nLuma=60\n[luma_8]\nLuma=150\n[luma_9]\nLuma=-5\n[luma_10]\nLuma=-1\n"
            "[luma_100]\nLuma=100\n[luma_-3]\nLuma=0\n[luma_11]\nLuma=\n");

  Output out = capture([&] { setBrightnessMsgProcess(setBrightness(c.level).payload()); });

  // luma_level is stored even when no duty cycle is written.
  EXPECT_EQ(readFile(kConfig), "[screen]\nluma_level=" + std::to_string(c.storedLevel) + "\n");
  EXPECT_EQ(readFile(kDutyCycle), c.duty);
  // Only the missing-percent cases leave the file untouched, and those must end with this error.
  if (c.duty == "0") {
    EXPECT_EQ(out.lastLogLine(), "ERROR luma_value is empty!");
  }
}

INSTANTIATE_TEST_SUITE_P(Levels, BrightnessTest,
                         ::testing::Values(BrightnessCase{"TableHit", 7, 7, padded("200000")},
                                           BrightnessCase{"AboveHundredPercentClamped", 8, 8, padded("0")},
                                           BrightnessCase{"NegativePercentClamped", 9, 9, padded("500000")},
                                           BrightnessCase{"FullBrightness", 100, 100, padded("0")},
                                           BrightnessCase{"NegativeLevelLookedUpLikeAnother", -3, -3, padded("500000")},
                                           BrightnessCase{"Low32BitsOfLevel", (int64_t{5} << 32) + 7, 7,
                                                          padded("200000")},
                                           BrightnessCase{"MinusOnePercentIsMissing", 10, 10, "0"},
                                           BrightnessCase{"EmptyPercentIsMissing", 11, 11, "0"},
                                           BrightnessCase{"LevelWithoutSection", 12, 12, "0"}),
                         [](const ::testing::TestParamInfo<BrightnessCase>& testInfo) { return testInfo.param.name; });

TEST_F(DeviceTest, BrightnessPrintsAndLogsEachStep) {
  writeFile(kLumaTable, "[luma_7]\nLuma=60\n");
  Output out = capture([] { setBrightnessMsgProcess(setBrightness(7, "scr-7").payload()); });
  EXPECT_EQ(out.printed, " screenid = scr-7\n value = 7\nset pwm0 duty_cycle: 200000\n");
  EXPECT_EQ(out.logLines(), (Lines{"INFO screenid = scr-7, value = 7", "INFO set pwm0duty_cycle: 200000"}));

  // No luma_3 section exists, so nothing is written. screenid defaults to "s1" when the builder is
  // not given one.
  out = capture([] { setBrightnessMsgProcess(setBrightness(3).payload()); });
  EXPECT_EQ(out.printed, " screenid = s1\n value = 3\nluma_value is empty!\n");
}

TEST_F(DeviceTest, PwmWriteThatFailsIsReported) {
  // A channel whose duty_cycle refuses every write (No space left on device).
  const std::string chip = "/tmp/full-pwmchip";
  std::filesystem::create_directories(chip + "/pwm0");
  std::filesystem::remove(chip + "/pwm0/duty_cycle");
  std::filesystem::create_symlink("/dev/full", chip + "/pwm0/duty_cycle");
  // Points the PWM chip directory at the fake chip. It is restored, and the directory removed,
  // before the checks, so a failing check cannot leave the redirect in place for later tests.
  HandlersTestHelper::SetPwmDev(chip.c_str());
  int result = 0;
  Output out = capture([&] { result = setPwmDutyCycle(0, 1234); });
  HandlersTestHelper::SetPwmDev(nullptr);
  std::filesystem::remove_all(chip);

  EXPECT_EQ(result, -1);
  EXPECT_EQ(out.printed, "failed to set pwm0 duty_cycle\n");
  EXPECT_EQ(out.logLines(), Lines{"ERROR failed to set pwm0duty_cycle"});
}

// The sandbox has pwm0 but no pwm1, so the channel number chooses the file, and a missing file
// gives -1.
TEST_F(DeviceTest, PwmChannelNumberNamesTheFile) {
  Output out = capture([] { EXPECT_EQ(setPwmDutyCycle(0, 300000), 0); });
  EXPECT_EQ(readFile(kDutyCycle), padded("300000"));
  out = capture([] { EXPECT_EQ(setPwmDutyCycle(1, 300000), -1); });
  EXPECT_EQ(out.printed, "failed to set pwm1 duty_cycle\n");
}

TEST_F(DeviceTest, ColorTempStoresAndQueuesOneReload) {
  startPlayers("demo ssplayer");
  // The value 2³² + 3 is taken as 3, from its low 32 bits.
  Output out = capture([] { setColorTempMsgProcess(setColorTemp((int64_t{1} << 32) + 3, "scr-7").payload()); });

  EXPECT_EQ(out.printed,
            " screenid = scr-7\n value = 3\nwrite screen color_temper_level 3 into /customer/config.ini\n");
  EXPECT_EQ(readFile(kConfig), "[screen]\ncolor_temper_level=3\n");
  Effects e = collectEffects();
  // Exactly one reload notice goes to the screen config listener; neither player is sent anything.
  EXPECT_EQ(e.screenConfig, Lines{"reload colorTemper"});
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.ssplayer.empty());
  EXPECT_TRUE(e.programs.empty());
}

TEST_F(DeviceTest, ColorTempThatCannotBeStoredStillReloads) {
  // Writing config.ini fails because a directory has its name, but the reload notice is still
  // sent.
  std::filesystem::create_directories(kConfig);  // a directory where the file should be
  Output out = capture([] { setColorTempMsgProcess(setColorTemp(4).payload()); });

  EXPECT_NE(out.printed.find("failed to write screen color_temper_level 4 into /customer/config.ini\n"),
            std::string::npos)
      << out.printed;
  EXPECT_EQ(out.lastLogLine(), "ERROR failed to write screen color_temper_level 4 into /customer/config.ini");
  EXPECT_EQ(collectEffects().screenConfig, Lines{"reload colorTemper"});
}

// Value 1 runs the wakeup script and 2 the sleep script. Any other value, after cutting to 32
// bits, runs nothing and only prints the value.
struct TurnOnCase {
  const char* name;
  int64_t value;
  Lines programs;
};

void PrintTo(const TurnOnCase& c, std::ostream* os) { *os << c.name; }

class TurnOnTest : public DeviceTest, public ::testing::WithParamInterface<TurnOnCase> {};

TEST_P(TurnOnTest, StartsTheMatchingScript) {
  const TurnOnCase& c = GetParam();
  Output out = capture([&] { turnOnMsgProcess(turnOn(c.value).payload()); });
  // The printed value is the int32 cut of the input, so 2³² + 2 prints as 2.
  EXPECT_EQ(out.printed, " screenid = s1\n value = " + std::to_string(static_cast<int32_t>(c.value)) + "\n");
  Effects e = collectEffects();
  EXPECT_EQ(e.programs, c.programs);
  EXPECT_EQ(listTree("/customer").size(), 4u);  // only the empty media directories
}

INSTANTIATE_TEST_SUITE_P(
    Values, TurnOnTest,
    ::testing::Values(TurnOnCase{"WakeUp", 1, {"/software/wakeup.sh"}}, TurnOnCase{"Sleep", 2, {"/software/sleep.sh"}},
                      TurnOnCase{"Low32BitsOfSleep", (int64_t{1} << 32) + 2, {"/software/sleep.sh"}},
                      TurnOnCase{"Zero", 0, {}}, TurnOnCase{"Three", 3, {}}, TurnOnCase{"Negative", -1, {}}),
    [](const ::testing::TestParamInfo<TurnOnCase>& testInfo) { return testInfo.param.name; });

struct VolumeCase {
  const char* name;
  // nullopt means the command carries no screenid. The volume is still stored and sent, with an
  // error printed and logged.
  Field screenid;
  bool videoPlayerRuns;
  std::string out;
  Lines log;
  Lines ssplayer;
};

void PrintTo(const VolumeCase& c, std::ostream* os) { *os << c.name; }

class VolumeTest : public DeviceTest, public ::testing::WithParamInterface<VolumeCase> {};

TEST_P(VolumeTest, StoresTheVolumeAndTellsTheVideoPlayer) {
  const VolumeCase& c = GetParam();
  if (c.videoPlayerRuns) startPlayer("ssplayer");
  startPlayer("demo");

  // The volume 30 is fixed; only the screenid and whether the video player runs vary.
  Output out = capture([&] { setVolumeMsgProcess(setVolume(30, c.screenid).payload()); });

  EXPECT_EQ(out.printed, c.out);
  EXPECT_EQ(out.logLines(), c.log);
  EXPECT_EQ(readFile("/customer/volume.ini"), "[volume]\nvalue=30\n");
  Effects e = collectEffects();
  EXPECT_EQ(e.ssplayer, c.ssplayer);
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.programs.empty());
}

INSTANTIATE_TEST_SUITE_P(Cases, VolumeTest,
                         ::testing::Values(VolumeCase{"WithScreenIdVideoPlayerRuns",
                                                      "scr-7",
                                                      true,
                                                      "screenid = scr-7\nvalue = 30\n",
                                                      {"INFO screenid = scr-7", "INFO value = 30"},
                                                      {"set_volume:30"}},
                                           VolumeCase{"WithScreenIdNoVideoPlayer",
                                                      "scr-7",
                                                      false,
                                                      "screenid = scr-7\nvalue = 30\n",
                                                      {"INFO screenid = scr-7", "INFO value = 30"},
                                                      {}},
                                           VolumeCase{"WithoutScreenId",
                                                      std::nullopt,
                                                      true,
                                                      "screenid == NULL\nvalue = 30\n",
                                                      {"ERROR screenid == NULL!", "INFO value = 30"},
                                                      {"set_volume:30"}}),
                         [](const ::testing::TestParamInfo<VolumeCase>& testInfo) { return testInfo.param.name; });

TEST_F(DeviceTest, VolumeKeepsTheLow32Bits) {
  startPlayer("ssplayer");
  // 2³² − 1 has all low 32 bits set, so it is stored and sent as -1.
  setVolumeMsgProcess(setVolume((int64_t{1} << 32) - 1).payload());
  EXPECT_EQ(readFile("/customer/volume.ini"), "[volume]\nvalue=-1\n");
  EXPECT_EQ(collectEffects().ssplayer, Lines{"set_volume:-1"});
}

// A payload of another table is not taken for the handler's own (a missing
// table is the dispatch's to report: protocol/tests/dispatch_missing_table_test.cpp).
TEST_F(DeviceTest, ColorTempHandlerIgnoresAnotherTable) {
  startPlayers("demo ssplayer");
  const auto before = listTree("/customer");
  // A brightness payload passed to the colour temperature handler must print, log, write and send
  // nothing.
  Command command = setBrightness(7);
  Output out = capture([&] { setColorTempMsgProcess(command.payload()); });
  EXPECT_EQ(out.printed, "");
  EXPECT_EQ(out.logged, "");
  EXPECT_EQ(listTree("/customer"), before);
  Effects e = collectEffects();
  EXPECT_TRUE(e.demo.empty() && e.ssplayer.empty() && e.screenConfig.empty());
  EXPECT_TRUE(e.programs.empty());
}

}  // namespace
