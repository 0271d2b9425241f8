// Media deletion on the sandboxed device: slots emptied, media and pending
// tasks removed, the downloader restarted, the players told; and slot values
// that must never remove or run anything else.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "config/ini_file.h"
#include "device_inside.h"
#include "handlers/handlers.h"
#include "handlers/media_deletion.h"

namespace {

using namespace devicetest;

const char kConfig[] = "/customer/config.ini";
const char kPictureIni[] = "/customer/picture_config.ini";
const char kVideoIni[] = "/customer/video_config.ini";
// Every deletion that goes ahead is expected to start this program.
const std::string kDownloader = "/software/picture_downloader";

// Each file's content is its own name.
void touchAll(const std::string& dir, const Lines& names) {
  for (const std::string& name : names) writeFile(dir + "/" + name, name);
}

// ---- pictures

class DeletePictureTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // alones_num=7 shows whether a deletion resets the picture count. display_mode must stay as it
    // is.
    writeFile(kConfig, "[screen]\ndisplay_mode=2\nalones_num=7\n");
    // Slot 1 is empty, and slot 51 lies outside the slots 1 to 50 that deleting all covers.
    writeFile(kPictureIni,
              "[screen]\npicture_1_name=\npicture_3_name=a.jpg\npicture_7_name=b.jpg\n"
              "picture_51_name=z.jpg\n");
    // c.jpg and notes.txt are named by no slot.
    touchAll("/customer/picture", {"a.jpg", "b.jpg", "c.jpg", "notes.txt", "z.jpg"});
    // Task names start with the slot number and an underscore: 3_100 belongs to slot 3, 33_102
    // does not.
    touchAll("/customer/picture_cache", {"3_100.jpg", "3_101.jpg", "33_102.jpg", "5_103.jpg"});
  }
};

TEST_F(DeletePictureTest, OneSlotRemovesItsFileAndTasks) {
  // demo is told to reload its configuration rather than being restarted.
  startPlayer("demo");
  delPictureMsgProcess(delPicture(3).payload());

  EXPECT_EQ(readFile(kPictureIni),
            "[screen]\npicture_1_name=\npicture_3_name=\npicture_7_name=b.jpg\n"
            "picture_51_name=z.jpg\n");
  // Only slot 3's a.jpg goes. c.jpg, named by no slot, stays.
  EXPECT_EQ(listDir("/customer/picture"), (Lines{"b.jpg", "c.jpg", "notes.txt", "z.jpg"}));
  // Both 3_ tasks go while 33_102 stays, so tasks are matched on the "3_" prefix.
  EXPECT_EQ(listDir("/customer/picture_cache"), (Lines{"33_102.jpg", "5_103.jpg"}));
  Effects e = collectEffects();
  EXPECT_EQ(e.demo, Lines{"reload config"});
  EXPECT_EQ(e.programs, Lines{kDownloader});
  EXPECT_EQ(readFile(kConfig), "[screen]\ndisplay_mode=2\nalones_num=7\n");
}

TEST_F(DeletePictureTest, EmptySlotStillDropsItsTasks) {
  // readFile returns an optional here, and * takes its value.
  const std::string before = *readFile(kPictureIni);
  Output out = capture([] { delPictureMsgProcess(delPicture(5, "scr-7").payload()); });

  // The console and the log differ: the log has no "!" and writes "num =5" without a space after
  // "=".
  EXPECT_EQ(out.printed, " screenid = scr-7\n num = 5\npicture_5_name is empty!\n");
  EXPECT_EQ(out.logLines(), (Lines{"INFO screenid = scr-7, num =5", "INFO picture_5_name is empty"}));
  EXPECT_EQ(readFile(kPictureIni), before);
  EXPECT_EQ(listDir("/customer/picture"), (Lines{"a.jpg", "b.jpg", "c.jpg", "notes.txt", "z.jpg"}));
  // 5_103.jpg is removed even though slot 5 was already empty.
  EXPECT_EQ(listDir("/customer/picture_cache"), (Lines{"33_102.jpg", "3_100.jpg", "3_101.jpg"}));
  Effects e = collectEffects();
  // With no player running nothing is told, but the downloader still restarts.
  EXPECT_TRUE(e.demo.empty());
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

TEST_F(DeletePictureTest, AllEmptiesSlots1To50AndEveryPicture) {
  for (bool pictureShowRuns : {true, false}) {
    SCOPED_TRACE(pictureShowRuns ? "picture show runs" : "no picture show");
    // SetUp runs again so each pass starts from the same files and settings.
    SetUp();
    if (pictureShowRuns) startPlayer("demo");

    delPictureMsgProcess(delPicture(-1).payload());

    // Slots 1 to 50 are emptied and slot 51 keeps its value. On disk every .jpg goes, z.jpg and
    // c.jpg included, and only notes.txt stays.
    EXPECT_EQ(readFile(kPictureIni),
              "[screen]\npicture_1_name=\npicture_3_name=\npicture_7_name=\n"
              "picture_51_name=z.jpg\n");
    // The picture count drops to 0.
    EXPECT_EQ(readFile(kConfig), "[screen]\ndisplay_mode=2\nalones_num=0\n");
    EXPECT_EQ(listDir("/customer/picture"), Lines{"notes.txt"});
    EXPECT_EQ(listDir("/customer/picture_cache"), Lines{});
    Effects e = collectEffects();
    if (pictureShowRuns) {
      EXPECT_EQ(e.demo, Lines{"reload config"});
      EXPECT_EQ(e.programs, Lines{kDownloader});
    } else {
      EXPECT_TRUE(e.demo.empty());
      // Without a picture show running, restart_tesela.sh is started after the downloader.
      EXPECT_EQ(e.programs, (Lines{kDownloader, "/software/restart_tesela.sh"}));
    }
  }
}

// Fragments of task writes cut short are hidden, so the command's "rm" of
// every task skips them: they are removed beside it. Other hidden files stay.
const Lines kStalePictureFragments = {".3_1700000000000.jpg.part", ".4_7.video.part"};
// Hidden files that are not task fragments: one without a .part suffix, one with a non-numeric
// time, one with no task name. All three must survive.
const Lines kHiddenNonFragments = {".3_1.jpg", ".3_x.jpg.part", ".keep"};

TEST_F(DeletePictureTest, AllRemovesStaleTaskFragments) {
  touchAll("/customer/picture_cache", kStalePictureFragments);
  touchAll("/customer/picture_cache", kHiddenNonFragments);
  Output out = capture([] { delPictureMsgProcess(delPicture(-1).payload()); });

  EXPECT_EQ(listDir("/customer/picture_cache"), kHiddenNonFragments);
  // Each removed fragment is logged with its full path.
  EXPECT_TRUE(out.loggedLine("INFO stale download task fragment /customer/picture_cache/.4_7.video.part removed"))
      << out.logged;
}

TEST_F(DeletePictureTest, NumberBelowMinusOneDoesNothing) {
  const std::set<std::string> before = listTree("/customer");
  const std::string ini = *readFile(kPictureIni);
  Output out = capture([] { delPictureMsgProcess(delPicture(-2).payload()); });

  // For number -2 only the two header lines are printed; nothing under /customer changes, no
  // player is told and no program starts.
  EXPECT_EQ(out.printed, " screenid = s1\n num = -2\n");
  EXPECT_EQ(listTree("/customer"), before);
  EXPECT_EQ(readFile(kPictureIni), ini);
  Effects e = collectEffects();
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.programs.empty());
}

// ---- videos

class DeleteVideoTest : public DeviceTest {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    // video_0_name lies before any section and video_9_name in [other], while video_dir and
    // title_name are not slot keys. Deleting all must empty every video_N_name key and nothing
    // else.
    writeFile(kVideoIni,
              "video_0_name=top.mp4\n[screen]\nvideo_count=3\nvideo_2_name=a.mp4\n"
              "video_4_name=b.mp4\nvideo_dir=/x\ntitle_name=t\n[other]\nvideo_9_name=c.mp4\n");
    touchAll("/customer/video", {"a.mp4", "b.mp4", "c.mp4", "keep.txt"});
    // 44_101 must survive a slot 4 deletion.
    touchAll("/customer/video_cache", {"4_100.mp4", "44_101.mp4", "2_102.mp4"});
  }
};

TEST_F(DeleteVideoTest, OneSlotWithVideoPlayerOnlyTellsIt) {
  startPlayer("ssplayer");
  const std::string ini = *readFile(kVideoIni);
  Output out = capture([] { delVideoMsgProcess(delVideo(4).payload()); });

  // With ssplayer running, deleting one slot only sends "del_video:4" to the player. The ini, the
  // files and the tasks are left to it.
  EXPECT_NE(out.printed.find("msg.c_str() = del_video:4\n"), std::string::npos) << out.printed;
  EXPECT_EQ(readFile(kVideoIni), ini);
  EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "b.mp4", "c.mp4", "keep.txt"}));
  EXPECT_EQ(listDir("/customer/video_cache"), (Lines{"2_102.mp4", "44_101.mp4", "4_100.mp4"}));
  Effects e = collectEffects();
  EXPECT_EQ(e.ssplayer, Lines{"del_video:4"});
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.programs.empty());
}

TEST_F(DeleteVideoTest, OneSlotWithoutVideoPlayerRemovesFileAndTasks) {
  // Both passes restart from SetUp. In the second, copies under /mnt/video exist.
  for (bool mounted : {false, true}) {
    SCOPED_TRACE(mounted ? "/mnt/video present" : "no /mnt/video");
    SetUp();
    if (mounted) touchAll("/mnt/video", {"a.mp4", "b.mp4"});

    delVideoMsgProcess(delVideo(4).payload());

    EXPECT_EQ(readFile(kVideoIni),
              "video_0_name=top.mp4\n[screen]\nvideo_count=3\nvideo_2_name=a.mp4\n"
              "video_4_name=\nvideo_dir=/x\ntitle_name=t\n[other]\nvideo_9_name=c.mp4\n");
    if (mounted) {
      // When /mnt/video exists, the slot's b.mp4 is removed there and /customer/video is left
      // alone.
      EXPECT_EQ(listDir("/mnt/video"), Lines{"a.mp4"});
      EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "b.mp4", "c.mp4", "keep.txt"}));
    } else {
      EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "c.mp4", "keep.txt"}));
    }
    // Slot 4's task is removed in both passes, and 44_101 stays.
    EXPECT_EQ(listDir("/customer/video_cache"), (Lines{"2_102.mp4", "44_101.mp4"}));
    Effects e = collectEffects();
    EXPECT_TRUE(e.ssplayer.empty());
    EXPECT_EQ(e.programs, Lines{kDownloader});
  }
}

TEST_F(DeleteVideoTest, EmptySlotIsReported) {
  const std::string ini = *readFile(kVideoIni);
  Output out = capture([] { delVideoMsgProcess(delVideo(6).payload()); });

  // Same printed and logged forms as for pictures.
  EXPECT_EQ(out.printed, " screenid = s1\n num = 6\nvideo_6_name is empty!\n");
  EXPECT_EQ(out.logLines(), (Lines{"INFO screenid = s1, num =6", "INFO video_6_name is empty"}));
  EXPECT_EQ(readFile(kVideoIni), ini);
  EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "b.mp4", "c.mp4", "keep.txt"}));
  Effects e = collectEffects();
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

TEST_F(DeleteVideoTest, AllWithVideoPlayerLeavesSlotsAndFilesToIt) {
  startPlayer("ssplayer");
  const std::string ini = *readFile(kVideoIni);
  delVideoMsgProcess(delVideo(-1).payload());

  EXPECT_EQ(readFile(kVideoIni), ini);
  EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "b.mp4", "c.mp4", "keep.txt"}));
  // Even with the player handling slots and files, the handler empties the task cache itself and
  // restarts the downloader.
  EXPECT_EQ(listDir("/customer/video_cache"), Lines{});
  Effects e = collectEffects();
  EXPECT_EQ(e.ssplayer, Lines{"clear_video"});
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

TEST_F(DeleteVideoTest, AllWithoutVideoPlayerEmptiesEverySlotAndVideo) {
  Output out = capture([] { delVideoMsgProcess(delVideo(-1).payload()); });

  EXPECT_EQ(readFile(kVideoIni),
            "video_0_name=\n[screen]\nvideo_count=3\nvideo_2_name=\nvideo_4_name=\nvideo_dir=/x\n"
            "title_name=t\n[other]\nvideo_9_name=\n");
  // Each key is printed as the ini file is walked, including keys that are not slots.
  EXPECT_NE(out.printed.find("Section = screen, Key = video_dir, Value = /x\n"), std::string::npos) << out.printed;
  // Every video goes, c.mp4 from the [other] section included, and only keep.txt is left.
  EXPECT_EQ(listDir("/customer/video"), Lines{"keep.txt"});
  EXPECT_EQ(listDir("/customer/video_cache"), Lines{});
  Effects e = collectEffects();
  EXPECT_TRUE(e.ssplayer.empty());
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

TEST_F(DeleteVideoTest, AllRemovesStaleTaskFragments) {
  for (bool videoPlayerRuns : {false, true}) {
    SCOPED_TRACE(videoPlayerRuns ? "video player runs" : "no video player");
    SetUp();
    if (videoPlayerRuns) startPlayer("ssplayer");
    touchAll("/customer/video_cache", {".2_1700000000000.mp4.part"});
    touchAll("/customer/video_cache", kHiddenNonFragments);

    delVideoMsgProcess(delVideo(-1).payload());

    // Fragments are removed whether or not the player runs, and the hidden non-fragments stay.
    EXPECT_EQ(listDir("/customer/video_cache"), kHiddenNonFragments);
  }
}

TEST_F(DeleteVideoTest, AllWithMountedVideosRemovesThoseOnly) {
  touchAll("/mnt/video", {"m.mp4", "m.txt"});
  delVideoMsgProcess(delVideo(-1).payload());
  // With /mnt/video present, only its .mp4 files go and /customer/video is untouched.
  EXPECT_EQ(listDir("/mnt/video"), Lines{"m.txt"});
  EXPECT_EQ(listDir("/customer/video"), (Lines{"a.mp4", "b.mp4", "c.mp4", "keep.txt"}));
}

TEST_F(DeleteVideoTest, NumberBelowMinusOneDoesNothing) {
  startPlayer("ssplayer");
  const std::set<std::string> before = listTree("/customer");
  const std::string ini = *readFile(kVideoIni);
  delVideoMsgProcess(delVideo(-2).payload());
  EXPECT_EQ(listTree("/customer"), before);
  EXPECT_EQ(readFile(kVideoIni), ini);
  Effects e = collectEffects();
  EXPECT_TRUE(e.ssplayer.empty());
  EXPECT_TRUE(e.programs.empty());
}

TEST_F(DeviceTest, VideoSlotHandlerEmptiesOnlySlotKeys) {
  writeFile(kVideoIni, "[screen]\nvideo_1_name=a.mp4\nvideo_1_size=9\n");
  // Both calls return nonzero. Only the name key is emptied, and video_1_size keeps 9.
  EXPECT_NE(ini_del_video_handler("screen", "video_1_size", "9", nullptr), 0);
  EXPECT_NE(ini_del_video_handler("screen", "video_1_name", "a.mp4", nullptr), 0);
  EXPECT_EQ(readFile(kVideoIni), "[screen]\nvideo_1_name=\nvideo_1_size=9\n");
}

// ---- slot values that are not plain file names

struct SlotCase {
  const char* name;
  std::string value;
  // When null, the refusal shows the value cut to its first 255 bytes.
  const char* logged = nullptr;  // as the refusal shows it, when not the value itself
};

// Slot values that leave the media directory, carry shell syntax or whitespace, or exceed 255
// bytes. Each must be refused without removing or running anything.
const SlotCase kHostileSlots[] = {
    {"ParentDirectory", "../config.ini"},
    {"DotDot", ".."},
    {"Dot", "."},
    {"AbsolutePath", "/customer/config.ini"},
    {"Subdirectory", "sub/x.jpg"},
    {"Blank", "a b.jpg"},
    {"Tab", "a\tb.jpg", "a\\tb.jpg"},
    {"Semicolon", "a.jpg;touch /tmp/pwned"},
    {"CommandSubstitution", "$(touch /tmp/pwned)"},
    {"Backticks", "`touch /tmp/pwned`"},
    {"Glob", "*"},
    {"GlobSuffix", "a*"},
    {"Pipe", "a.jpg|touch /tmp/pwned"},
    {"Ampersand", "a.jpg&touch /tmp/pwned"},
    {"Redirection", "a.jpg>/tmp/pwned"},
    {"Quotes", "a.jpg'\"x"},
    {"CommentCharacters", "a.jpg;#x"},
    {"Tilde", "~"},
    {"CutTo255Bytes", std::string(255, 'a') + "-long.jpg"},
};

struct HostileSlotCase {
  bool video;
  SlotCase slot;
};

void PrintTo(const HostileSlotCase& c, std::ostream* os) {
  *os << (c.video ? "video slot " : "picture slot ") << c.slot.name;
}

class HostileSlotTest : public DeviceTest, public ::testing::WithParamInterface<HostileSlotCase> {};

// The slot is emptied and its tasks dropped, the refusal logged, and nothing
// else is removed or run: every media file and every file outside the media
// directory stays.
TEST_P(HostileSlotTest, EmptiesTheSlotAndRemovesNothingElse) {
  const bool video = GetParam().video;
  const std::string& value = GetParam().slot.value;
  const std::string ini = video ? kVideoIni : kPictureIni;
  const std::string media = video ? "/customer/video" : "/customer/picture";
  const std::string cache = video ? "/customer/video_cache" : "/customer/picture_cache";
  const std::string key = video ? "video_3_name" : "picture_3_name";
  writeFile(kConfig, "[screen]\ndisplay_mode=1\n");
  // Through the INI engine, so that the reader gets the value back whole.
  ASSERT_NE(ini_puts("screen", key.c_str(), value.c_str(), ini.c_str()), 0);
  // Names that parts of the values point to: "a", a 255-character name, "x" and sub/x.jpg. All
  // must survive.
  touchAll(media, {"a", "a.jpg", "b.jpg", "a.mp4", std::string(255, 'a'), "x"});
  touchAll(media + "/sub", {"x.jpg"});
  touchAll(cache, {"3_1.jpg", "4_1.jpg"});
  // /tmp is compared too, since several values hold commands that would create a file there if
  // run.
  const std::set<std::string> tmpBefore = listTree("/tmp");
  std::set<std::string> customerBefore = listTree("/customer");

  Output out = capture([&] {
    if (video)
      delVideoMsgProcess(delVideo(3).payload());
    else
      delPictureMsgProcess(delPicture(3).payload());
  });
  Effects e = collectEffects();

  // The ini held only this key, and it must end up empty.
  EXPECT_EQ(readFile(ini), "[screen]\n" + key + "=\n");
  Lines log = out.logLines();
  ASSERT_FALSE(log.empty());
  // Control characters show escaped, as the Tab case's expected text gives.
  const std::string logged = GetParam().slot.logged ? GetParam().slot.logged : value.substr(0, 255);
  EXPECT_EQ(log.back(), "ERROR " + key + " = " + logged + " is not a plain file name, file not removed");
  // Slot 3's task is the only file under /customer expected to go; 4_1.jpg stays.
  customerBefore.erase(cache + "/3_1.jpg");
  EXPECT_EQ(listTree("/customer"), customerBefore);
  EXPECT_EQ(listTree("/tmp"), tmpBefore);
  // Only the downloader is started.
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

// Each of the 19 values is tried against both the picture and the video handler, giving 38 cases.
std::vector<HostileSlotCase> hostileSlotCases() {
  std::vector<HostileSlotCase> cases;
  for (bool video : {false, true})
    for (const SlotCase& slot : kHostileSlots) cases.push_back({video, slot});
  return cases;
}

INSTANTIATE_TEST_SUITE_P(Values, HostileSlotTest, ::testing::ValuesIn(hostileSlotCases()),
                         [](const ::testing::TestParamInfo<HostileSlotCase>& testInfo) {
                           // Test names are Picture or Video followed by the value's case name.
                           return std::string(testInfo.param.video ? "Video" : "Picture") + testInfo.param.slot.name;
                         });

}  // namespace
