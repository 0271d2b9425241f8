// Play mode and play sync on the sandboxed device: the screen configuration
// they leave, the texts the players receive and the scripts started.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "device_inside.h"
#include "handlers/handlers.h"

namespace {

using namespace devicetest;

// The configuration file the play handlers read and write; each case compares its whole text after
// the command, so key order and the trailing line feed matter.
const char kConfig[] = "/customer/config.ini";
// The script expected in `programs` whenever a picture mode needs the show and the picture player
// (`demo`) is not running to be told instead.
const std::string kTesela = "/software/restart_tesela.sh";

// One play mode command on a device in a given state.
struct PlayModeCase {
  // Also used as the generated test name by the lambda at the end of the suite, so it must stay
  // letters and digits only.
  const char* name;  // no "demo" or "ssplayer" in it: the player search would see it
  // Only the low 32 bits count: `(1 << 32) + 1` acts as mode 1, while `(1 << 32) + 9` acts as 9
  // and is refused like -1.
  int64_t value;
  // Stored as `alones_num` only by modes 2 and 8; mode 1 with `sn` 3 writes no `alones_num`.
  int32_t sn;
  // Written as `loop_time` by mode 1 only, again from the low 32 bits; mode 2 keeps an existing
  // `loop_time=9` and adds none.
  int64_t interval;
  // Space-separated player names handed to `startPlayers`; "" starts none.
  const char* players;                // running before the command
  std::optional<std::string> before;  // config.ini before, none when absent
  std::optional<std::string> after;   // config.ini after, none when still absent
  // Expected texts on the picture player's queue, on the video player's queue, and the programs
  // started, each in order.
  Lines demo, ssplayer, programs;
};

// Lets gtest show a case by its name rather than its raw bytes when it fails.
void PrintTo(const PlayModeCase& c, std::ostream* os) { *os << c.name; }

class PlayModeTest : public DeviceTest, public ::testing::WithParamInterface<PlayModeCase> {};

TEST_P(PlayModeTest, StoresTheModeAndStartsItsShow) {
  const PlayModeCase& c = GetParam();
  // Writing only when `before` is set leaves the file absent, so those cases check that the
  // handler creates it.
  if (c.before) writeFile(kConfig, *c.before);
  // Players start before the command because the handler picks whom to tell, or what to start,
  // from the players it finds running.
  startPlayers(c.players);

  setPlayModeMsgProcess(setPlayMode(c.value, c.sn, c.interval).payload());

  // Both sides are optional: `std::nullopt` in `after` demands that the file still does not exist,
  // as in the refused cases with no prior file.
  EXPECT_EQ(readFile(kConfig), c.after);
  Effects e = collectEffects();
  EXPECT_EQ(e.demo, c.demo);
  EXPECT_EQ(e.ssplayer, c.ssplayer);
  EXPECT_EQ(e.programs, c.programs);
  // No play mode case sends anything to the screen configuration queue.
  EXPECT_TRUE(e.screenConfig.empty());
}

// What mode 1 with interval 15 leaves: `display_mode` and `display_type` both 1 and `loop_time`
// taken from the interval.
const std::string kLoop15 = "[screen]\ndisplay_mode=1\ndisplay_type=1\nloop_time=15\n";

// Mode 0 only writes `display_type=0` and tells nobody. Modes 3 to 5 set only `display_type` and
// start the clock, calendar or number script after telling a running video player to quit. Mode 6
// keeps the stored `display_mode` and acts on it: none resumes pictures, 2 goes to the picture
// show, 7 restarts the video player. Mode 7 changes the running video player's mode or starts it.
// Modes 9 and -1 leave the file as it was.
INSTANTIATE_TEST_SUITE_P(
    Modes, PlayModeTest,
    ::testing::Values(
        PlayModeCase{
            "Mode0TellsNobody", 0, 3, 15, "demo ssplayer", std::nullopt, "[screen]\ndisplay_type=0\n", {}, {}, {}},
        PlayModeCase{"Mode1PictureShowReloads", 1, 3, 15, "demo", std::nullopt, kLoop15, {"reload mode"}, {}, {}},
        PlayModeCase{"Mode1BothPlayersOnlyPictureShowTold",
                     1,
                     3,
                     15,
                     "demo ssplayer",
                     std::nullopt,
                     kLoop15,
                     {"reload mode"},
                     {},
                     {}},
        PlayModeCase{
            "Mode1VideoPlayerQuits", 1, 3, 15, "ssplayer", std::nullopt, kLoop15, {}, {"quit_video"}, {kTesela}},
        PlayModeCase{"Mode1NoPlayerStartsShow", 1, 3, 15, "", std::nullopt, kLoop15, {}, {}, {kTesela}},
        PlayModeCase{"Mode1Low32BitsOfValueAndInterval",
                     (int64_t{1} << 32) + 1,
                     3,
                     (int64_t{1} << 32) + 15,
                     "demo",
                     std::nullopt,
                     kLoop15,
                     {"reload mode"},
                     {},
                     {}},
        PlayModeCase{"Mode2StoresItemNotInterval",
                     2,
                     4,
                     15,
                     "",
                     "[screen]\nloop_time=9\n",
                     "[screen]\nloop_time=9\ndisplay_mode=2\ndisplay_type=2\nalones_num=4\n",
                     {},
                     {},
                     {kTesela}},
        PlayModeCase{"Mode3VideoPlayerQuitsForClock",
                     3,
                     0,
                     0,
                     "ssplayer",
                     std::nullopt,
                     "[screen]\ndisplay_type=3\n",
                     {},
                     {"quit_video"},
                     {"/software/restart_clock.sh"}},
        PlayModeCase{"Mode3StartsClock",
                     3,
                     0,
                     0,
                     "demo",
                     std::nullopt,
                     "[screen]\ndisplay_type=3\n",
                     {},
                     {},
                     {"/software/restart_clock.sh"}},
        PlayModeCase{"Mode4VideoPlayerQuitsForCalendar",
                     4,
                     0,
                     0,
                     "ssplayer",
                     std::nullopt,
                     "[screen]\ndisplay_type=4\n",
                     {},
                     {"quit_video"},
                     {"/software/restart_calender.sh"}},
        PlayModeCase{"Mode4StartsCalendar",
                     4,
                     0,
                     0,
                     "",
                     std::nullopt,
                     "[screen]\ndisplay_type=4\n",
                     {},
                     {},
                     {"/software/restart_calender.sh"}},
        PlayModeCase{"Mode5VideoPlayerQuitsForNumber",
                     5,
                     0,
                     0,
                     "ssplayer",
                     std::nullopt,
                     "[screen]\ndisplay_type=5\n",
                     {},
                     {"quit_video"},
                     {"/software/restart_show_number.sh"}},
        PlayModeCase{"Mode5StartsNumber",
                     5,
                     0,
                     0,
                     "",
                     std::nullopt,
                     "[screen]\ndisplay_type=5\n",
                     {},
                     {},
                     {"/software/restart_show_number.sh"}},
        PlayModeCase{"Mode6WithoutStoredModeResumesPictures",
                     6,
                     0,
                     0,
                     "demo",
                     std::nullopt,
                     "[screen]\ndisplay_type=6\n",
                     {"reload mode"},
                     {},
                     {}},
        PlayModeCase{"Mode6AfterPictureModeVideoPlayerQuits",
                     6,
                     0,
                     0,
                     "ssplayer",
                     "[screen]\ndisplay_mode=2\ndisplay_type=3\n",
                     "[screen]\ndisplay_mode=2\ndisplay_type=6\n",
                     {},
                     {"quit_video"},
                     {kTesela}},
        PlayModeCase{"Mode6AfterVideoModeStartsVideoPlayer",
                     6,
                     0,
                     0,
                     "demo",
                     "[screen]\ndisplay_mode=7\ndisplay_type=4\n",
                     "[screen]\ndisplay_mode=7\ndisplay_type=6\n",
                     {},
                     {},
                     {"/software/restart_ssplayer.sh"}},
        PlayModeCase{"Mode7StartsVideoPlayer",
                     7,
                     5,
                     15,
                     "demo",
                     std::nullopt,
                     "[screen]\ndisplay_mode=7\ndisplay_type=7\n",
                     {},
                     {},
                     {"/software/restart_ssplayer.sh"}},
        PlayModeCase{"Mode7VideoPlayerChangesMode",
                     7,
                     5,
                     15,
                     "demo ssplayer",
                     std::nullopt,
                     "[screen]\ndisplay_mode=7\ndisplay_type=7\n",
                     {},
                     {"change_video_mode"},
                     {}},
        PlayModeCase{"Mode8StoresItem",
                     8,
                     3,
                     15,
                     "ssplayer",
                     std::nullopt,
                     "[screen]\ndisplay_mode=8\ndisplay_type=8\nalones_num=3\n",
                     {},
                     {"change_video_mode"},
                     {}},
        PlayModeCase{"Mode9Refused",
                     9,
                     3,
                     15,
                     "demo ssplayer",
                     "[screen]\ndisplay_mode=1\n",
                     "[screen]\ndisplay_mode=1\n",
                     {},
                     {},
                     {}},
        PlayModeCase{"ModeMinus1Refused", -1, 3, 15, "", std::nullopt, std::nullopt, {}, {}, {}},
        PlayModeCase{
            "ModeOf2To32PlusNineRefused", (int64_t{1} << 32) + 9, 3, 15, "", std::nullopt, std::nullopt, {}, {}, {}}),
    [](const ::testing::TestParamInfo<PlayModeCase>& testInfo) { return testInfo.param.name; });

// Mode 6 after mode 8 keeps `display_mode=8`, so the running video player is told to change mode
// instead of being restarted.
TEST_F(DeviceTest, Mode6AfterMode8ReturnsToTheSingleVideo) {
  startPlayer("ssplayer");
  // Stores `display_mode=8` and `alones_num=2` before the command under test.
  setPlayModeMsgProcess(setPlayMode(8, 2).payload());
  // Drops the first command's effects so that the effects checked below come from the mode 6
  // command only.
  collectEffects();

  setPlayModeMsgProcess(setPlayMode(6).payload());

  // Only `display_type` changes; `display_mode` and `alones_num` from mode 8 survive.
  EXPECT_EQ(readFile(kConfig), "[screen]\ndisplay_mode=8\ndisplay_type=6\nalones_num=2\n");
  Effects e = collectEffects();
  EXPECT_EQ(e.ssplayer, Lines{"change_video_mode"});
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.programs.empty());
}

// Mode 9 is refused, yet every field is printed first, followed by "invalid playmode"; the log
// gets one INFO line with all four fields.
TEST_F(DeviceTest, PlayModePrintsAndLogsTheCommand) {
  Output out = capture([] { setPlayModeMsgProcess(setPlayMode(9, 2, 30, "scr-7").payload()); });
  EXPECT_EQ(out.printed, " screenid = scr-7\n value = 9\n SN = 2\n interval = 30\ninvalid playmode\n");
  EXPECT_EQ(out.logLines(), Lines{"INFO screenid = scr-7, value = 9, SN = 2, interval = 30"});
}

// With no screen id the printed field shows "(null)", and mode 0 still writes `display_type=0`.
TEST_F(DeviceTest, PlayModeWithoutScreenIdStillActs) {
  Output out = capture([] { setPlayModeMsgProcess(setPlayMode(0, 0, 0, std::nullopt).payload()); });
  EXPECT_EQ(out.printed, " screenid = (null)\n value = 0\n SN = 0\n interval = 0\n");
  EXPECT_EQ(readFile(kConfig), "[screen]\ndisplay_type=0\n");
}

// One play sync command on a device in a given state.
struct PlaySyncCase {
  // Used as the generated test name, so letters and digits only.
  const char* name;
  // Stored in full as `start_time`, negative values and `INT64_MIN` included.
  int64_t value;
  const char* players;
  std::optional<std::string> before;
  // Not optional: every sync case writes `start_time`, even when no file existed before.
  std::string after;
  Lines demo, ssplayer, programs;
};

// Lets gtest show a case by its name rather than its raw bytes when it fails.
void PrintTo(const PlaySyncCase& c, std::ostream* os) { *os << c.name; }

class PlaySyncTest : public DeviceTest, public ::testing::WithParamInterface<PlaySyncCase> {};

TEST_P(PlaySyncTest, StoresTheStartAndSyncsThePlayer) {
  const PlaySyncCase& c = GetParam();
  // An absent file is left absent before the command, so a case can check that the handler creates
  // it.
  if (c.before) writeFile(kConfig, *c.before);
  // The running players decide who receives "sync", "sync_video" or "quit_video", or what gets
  // started.
  startPlayers(c.players);

  playSyncMsgProcess(playSync(c.value).payload());

  EXPECT_EQ(readFile(kConfig), c.after);
  Effects e = collectEffects();
  EXPECT_EQ(e.demo, c.demo);
  EXPECT_EQ(e.ssplayer, c.ssplayer);
  EXPECT_EQ(e.programs, c.programs);
}

// The stored `display_mode` picks the target. Mode 1 with the picture player running sends it
// "sync". No stored mode, or mode 2, goes to the picture show: a running video player quits and
// the show script starts. Mode 7 sends "sync_video" to the video player. Mode 8 without the video
// player starts `/software/video_launcher`.
INSTANTIATE_TEST_SUITE_P(Modes, PlaySyncTest,
                         ::testing::Values(PlaySyncCase{"PictureLoopShowRuns",
                                                        1712345678901,
                                                        "demo ssplayer",
                                                        "[screen]\ndisplay_mode=1\n",
                                                        "[screen]\ndisplay_mode=1\nstart_time=1712345678901\n",
                                                        {"sync"},
                                                        {},
                                                        {}},
                                           PlaySyncCase{"NoStoredModeVideoPlayerQuits",
                                                        5,
                                                        "ssplayer",
                                                        std::nullopt,
                                                        "[screen]\nstart_time=5\n",
                                                        {},
                                                        {"quit_video"},
                                                        {kTesela}},
                                           PlaySyncCase{"SinglePictureNoPlayer",
                                                        -5,
                                                        "",
                                                        "[screen]\ndisplay_mode=2\n",
                                                        "[screen]\ndisplay_mode=2\nstart_time=-5\n",
                                                        {},
                                                        {},
                                                        {kTesela}},
                                           PlaySyncCase{"VideoModeVideoPlayerSyncs",
                                                        42,
                                                        "demo ssplayer",
                                                        "[screen]\ndisplay_mode=7\n",
                                                        "[screen]\ndisplay_mode=7\nstart_time=42\n",
                                                        {},
                                                        {"sync_video"},
                                                        {}},
                                           PlaySyncCase{"SingleVideoWithoutVideoPlayerStartsLauncher",
                                                        42,
                                                        "demo",
                                                        "[screen]\ndisplay_mode=8\n",
                                                        "[screen]\ndisplay_mode=8\nstart_time=42\n",
                                                        {},
                                                        {},
                                                        {"/software/video_launcher"}},
                                           PlaySyncCase{"Full64BitValue",
                                                        INT64_MIN,
                                                        "demo",
                                                        std::nullopt,
                                                        "[screen]\nstart_time=-9223372036854775808\n",
                                                        {"sync"},
                                                        {},
                                                        {}}),
                         [](const ::testing::TestParamInfo<PlaySyncCase>& testInfo) { return testInfo.param.name; });

// The log line has no space after "value =", unlike the printed text; both are matched exactly.
TEST_F(DeviceTest, PlaySyncPrintsAndLogsTheCommand) {
  Output out = capture([] { playSyncMsgProcess(playSync(1712345678901, "scr-7").payload()); });
  EXPECT_EQ(out.printed, " screenid = scr-7\n value = 1712345678901\n");
  EXPECT_EQ(out.logLines(), Lines{"INFO screenid = scr-7, value =1712345678901"});
}

}  // namespace
