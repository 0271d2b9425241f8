// Media download on the sandboxed device: the task file left for the
// downloader, the switch to the picture loop, the programs started, and the
// URLs that must never reach a shell or another file.
#include <gtest/gtest.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstdint>
#include <optional>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "device/clock.h"
#include "device_inside.h"
#include "handlers/handlers.h"

namespace {

using namespace devicetest;

// The tests compare this file's whole text, so the order of its keys matters as well as their
// values.
const char kConfig[] = "/customer/config.ini";
const char kPictureCache[] = "/customer/picture_cache";
const char kVideoCache[] = "/customer/video_cache";
const std::string kDownloader = "/software/picture_downloader";
const std::string kTesela = "/software/restart_tesela.sh";
// The '?' and '&' mean something to a shell; the exact check on the task content shows they reach
// the file unchanged.
const std::string kUrl = "http://media.example/a.jpg?x=1&y=2";

// The single task file of a cache directory: its number, time and content.
struct Task {
  // Can be negative, because the task name pattern in onlyTask accepts a leading minus sign.
  int num = 0;
  int64_t time = 0;
  std::string fileName;  // the time stamp name, without the number
  std::string content;
};

// Expects exactly one file, named "<num>_<digits><extension>", and splits its name with the regex.
// For example "3_1712345678901.jpg" gives num 3, fileName "1712345678901.jpg" and time
// 1712345678901. The backslash escapes the dot that begins the extension. If the count or the name
// is wrong, a failure is recorded and the default Task is returned, so the caller's checks fail
// instead of crashing.
Task onlyTask(const char* cacheDir, const char* extension) {
  Task task;
  Lines names = listDir(cacheDir);
  EXPECT_EQ(names.size(), 1u) << "task files in " << cacheDir;
  if (names.size() != 1) return task;
  std::smatch m;
  std::regex pattern(std::string("(-?[0-9]+)_(([0-9]+)\\") + extension + ")");
  EXPECT_TRUE(std::regex_match(names[0], m, pattern)) << names[0];
  // A failed regex_match leaves the results empty, so a name that does not match never reaches the
  // stoi/stoll calls.
  if (m.empty()) return task;
  task.num = std::stoi(m[1]);
  task.fileName = m[2];
  task.time = std::stoll(m[3]);
  task.content = readFile(std::string(cacheDir) + "/" + names[0]).value_or("<none>");
  return task;
}

// before is nullopt when no config.ini is written. after is the full config text expected
// afterwards. demo holds the notices expected by the demo player, and programs the programs
// expected to be launched, in order.
struct PictureCase {
  const char* name;
  std::optional<std::string> before;  // config.ini
  bool pictureShowRuns;
  bool mountedPictures;  // /mnt/picture/ exists
  int32_t num;
  std::string after;
  Lines demo, programs;
};

void PrintTo(const PictureCase& c, std::ostream* os) { *os << c.name; }

class DownloadPictureTest : public DeviceTest, public ::testing::WithParamInterface<PictureCase> {};

TEST_P(DownloadPictureTest, LeavesATaskAndShowsThePictureLoop) {
  const PictureCase& c = GetParam();
  if (c.before) writeFile(kConfig, *c.before);
  if (c.pictureShowRuns) startPlayer("demo");
  if (c.mountedPictures) writeFile("/mnt/picture/old.jpg", "x");
  // The slot number is the only part of the command that varies between cases.
  Command command = downloadPicture(kUrl, c.num);

  // The time in the task name must fall between these two readings, so it is taken while the
  // handler runs.
  int64_t t0 = getTimestamp();
  Output out = capture([&] { downloadPictureMsgProcess(command.payload(), "t/downloadpicture"); });
  int64_t t1 = getTimestamp();

  EXPECT_EQ(readFile(kConfig), c.after);
  Task task = onlyTask(kPictureCache, ".jpg");
  EXPECT_EQ(task.num, c.num);
  EXPECT_EQ(task.content, kUrl + "\n");
  EXPECT_GE(task.time, t0);
  EXPECT_LE(task.time, t1);
  // The directory printed in filePath depends only on whether /mnt/picture already exists.
  const std::string dir = c.mountedPictures ? "/mnt/picture/" : "/customer/picture/";
  EXPECT_NE(out.printed.find("fileName = " + task.fileName + "\nfilePath = " + dir + task.fileName + "\n"),
            std::string::npos)
      << out.printed;
  // The handler itself downloads nothing. It only leaves the task, so the picture directory stays
  // empty.
  EXPECT_EQ(listDir("/customer/picture"), Lines{});
  Effects e = collectEffects();
  EXPECT_EQ(e.demo, c.demo);
  EXPECT_TRUE(e.ssplayer.empty());
  EXPECT_EQ(e.programs, c.programs);
}

// Going by the cases below, both forms count as the picture loop and are left as they are. Other
// display_type values are rewritten to kLoop and cause a "reload mode" notice. With no config, or
// no show running, kLoop is written and the restart script runs after the downloader, with no
// notice.
const std::string kLoop = "[screen]\ndisplay_mode=1\ndisplay_type=1\n";
const std::string kResumedLoop = "[screen]\ndisplay_mode=1\ndisplay_type=6\n";

INSTANTIATE_TEST_SUITE_P(
    States, DownloadPictureTest,
    ::testing::Values(
        PictureCase{"ResumedLoopUnchanged", kResumedLoop, true, false, 3, kResumedLoop, {}, {kDownloader}},
        PictureCase{"LoopUnchanged", kLoop, true, false, 3, kLoop, {}, {kDownloader}},
        PictureCase{"SingleVideoSwitchedToLoop",
                    "[screen]\ndisplay_mode=8\ndisplay_type=8\n",
                    true,
                    false,
                    3,
                    kLoop,
                    {"reload mode"},
                    {kDownloader}},
        PictureCase{"ClockOverLoopSwitched",
                    "[screen]\ndisplay_mode=1\ndisplay_type=3\n",
                    true,
                    false,
                    3,
                    kLoop,
                    {"reload mode"},
                    {kDownloader}},
        PictureCase{"NoConfigNoShowStartsShow", std::nullopt, false, false, 3, kLoop, {}, {kDownloader, kTesela}},
        PictureCase{"LoopWithoutShowStartsShow", kLoop, false, false, 3, kLoop, {}, {kDownloader, kTesela}},
        PictureCase{"MountedPictureDirectoryPrinted", kLoop, true, true, 3, kLoop, {}, {kDownloader}},
        PictureCase{"NegativeSlotNumber", kLoop, true, false, -3, kLoop, {}, {kDownloader}}),
    [](const ::testing::TestParamInfo<PictureCase>& testInfo) { return testInfo.param.name; });

// downloadPicture takes url, num, name, tmstamp and screenid. rfind with position 0 checks that
// the printed output begins with these lines.
TEST_F(DeviceTest, DownloadPicturePrintsAndLogsTheCommand) {
  writeFile(kConfig, kLoop);
  startPlayer("demo");
  Output out = capture([] {
    downloadPictureMsgProcess(downloadPicture("http://h/p.jpg", 4, "p.jpg", 1712345678901, "scr-7").payload(), "t");
  });
  EXPECT_EQ(out.printed.rfind(" screenid = scr-7\n url = http://h/p.jpg\n name = p.jpg\n num = 4\n"
                              " tmstamp = 1712345678901\nfileName = ",
                              0),
            0u)
      << out.printed;
  // The log gets the same fields in one INFO line, separated by commas.
  EXPECT_EQ(out.logLines(), Lines{"INFO screenid = scr-7, url = http://h/p.jpg, name = p.jpg, num = 4, "
                                  "tmstamp = 1712345678901"});
}

// Video downloads never change config.ini, so one text serves as both the before and the after
// state.
struct VideoCase {
  const char* name;
  const char* before;  // config.ini, left untouched
  bool pictureShowRuns;
  bool mountedVideos;
  int32_t num;
};

void PrintTo(const VideoCase& c, std::ostream* os) { *os << c.name; }

class DownloadVideoTest : public DeviceTest, public ::testing::WithParamInterface<VideoCase> {};

// Whatever the screen mode or show state, a video download leaves a task file and starts only the
// downloader. It sends no player notice.
TEST_P(DownloadVideoTest, LeavesATaskAndNothingElse) {
  const VideoCase& c = GetParam();
  writeFile(kConfig, c.before);
  if (c.pictureShowRuns) startPlayer("demo");
  if (c.mountedVideos) writeFile("/mnt/video/old.mp4", "x");
  Command command = downloadVideo("http://media.example/v.mp4", c.num);

  Output out = capture([&] { downloadVideoMsgProcess(command.payload(), "t/downloadvideo"); });

  EXPECT_EQ(readFile(kConfig), c.before);
  Task task = onlyTask(kVideoCache, ".mp4");
  EXPECT_EQ(task.num, c.num);
  EXPECT_EQ(task.content, "http://media.example/v.mp4\n");
  // The same directory rule as for pictures, keyed on /mnt/video.
  const std::string dir = c.mountedVideos ? "/mnt/video/" : "/customer/video/";
  EXPECT_NE(out.printed.find("filePath = " + dir + task.fileName + "\n"), std::string::npos) << out.printed;
  // Video tasks go only into the video cache; the picture cache must stay empty.
  EXPECT_EQ(listDir(kPictureCache), Lines{});
  Effects e = collectEffects();
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.ssplayer.empty());
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

// The slots cover positive, zero and negative numbers.
INSTANTIATE_TEST_SUITE_P(
    States, DownloadVideoTest,
    ::testing::Values(VideoCase{"SingleVideoWithoutShow", "[screen]\ndisplay_mode=8\ndisplay_type=8\n", false, false,
                                2},
                      VideoCase{"ClockWithShow", "[screen]\ndisplay_mode=2\ndisplay_type=3\n", true, false, 0},
                      VideoCase{"MountedVideoDirectoryPrinted", "[screen]\ndisplay_mode=7\n", false, true, -1}),
    [](const ::testing::TestParamInfo<VideoCase>& testInfo) { return testInfo.param.name; });

// ---- URLs that must not escape the task file

std::string longUrl(size_t length) {
  // resize pads with 'a' up to exactly length bytes. A length shorter than the prefix would cut
  // the prefix instead.
  std::string url = "http://media.example/";
  url.resize(length, 'a');
  return url;
}

// The longest URL whose task command "echo '<url>' > <task path>;" fits in
// 512 bytes: the task path of slot 7 is "/customer/picture_cache/7_<13 digits>.jpg".
const size_t kLongestUrl = 511 - (sizeof("echo '' > ;") - 1) - (sizeof("/customer/picture_cache/7_") - 1) - 13 - 4;

// written true means a task holding exactly the URL plus a newline, and the downloader started.
// False means no task, no program and a logged refusal.
struct UrlCase {
  const char* name;
  Field url;
  bool written;  // true: the task holds exactly the URL; false: refused
};

void PrintTo(const UrlCase& c, std::ostream* os) { *os << c.name; }

class HostileUrlTest : public DeviceTest, public ::testing::WithParamInterface<UrlCase> {};

// Whatever the URL, the only trace is a task file holding it (or a logged
// refusal): no command runs, no other file appears or changes, the screen
// stays as it was.
TEST_P(HostileUrlTest, NeverRunsOrWritesAnythingElse) {
  const UrlCase& c = GetParam();
  writeFile(kConfig, kLoop);
  writeFile("/customer/picture/keep.jpg", "keep");
  startPlayer("demo");
  // Snapshots of every path under /customer and /tmp, so any file created, even by a shell the URL
  // escaped into, shows up as a difference.
  const std::set<std::string> customerBefore = listTree("/customer");
  const std::set<std::string> tmpBefore = listTree("/tmp");

  // Slot 7 is the slot that kLongestUrl's length arithmetic assumes.
  Output out = capture([&] { downloadPictureMsgProcess(downloadPicture(c.url, 7).payload(), "t"); });
  Effects e = collectEffects();

  Lines tasks = listDir(kPictureCache);
  std::set<std::string> customerAfter = listTree("/customer");
  if (c.written) {
    ASSERT_EQ(tasks.size(), 1u);
    EXPECT_EQ(readFile(std::string(kPictureCache) + "/" + tasks[0]), *c.url + "\n");
    EXPECT_EQ(e.programs, Lines{kDownloader});
    // The new task is the one allowed difference. Taking it out of the after set lets the
    // comparison below prove nothing else appeared.
    customerAfter.erase(std::string(kPictureCache) + "/" + tasks[0]);
  } else {
    EXPECT_EQ(tasks, Lines{});
    EXPECT_EQ(e.programs, Lines{});
    Lines log = out.logLines();
    ASSERT_FALSE(log.empty());
    // rfind with position 0 checks that the last log line begins with this refusal prefix.
    EXPECT_EQ(log.back().rfind("ERROR download task 7 refused: ", 0), 0u) << log.back();
  }
  EXPECT_EQ(customerAfter, customerBefore);
  EXPECT_EQ(listTree("/tmp"), tmpBefore);
  EXPECT_EQ(readFile(kConfig), kLoop);
  // The existing picture is checked by content as well, since a changed file would leave the path
  // listing the same.
  EXPECT_EQ(readFile("/customer/picture/keep.jpg"), "keep");
  EXPECT_TRUE(e.demo.empty());
  EXPECT_TRUE(e.ssplayer.empty());
}

INSTANTIATE_TEST_SUITE_P(
    Urls, HostileUrlTest,
    ::testing::Values(UrlCase{"SingleQuotes", "http://h/a.jpg'; touch /tmp/pwned; echo '", true},
                      UrlCase{"RedirectionOutOfQuotes", "http://h/a.jpg' > /customer/evil.ini; echo '", true},
                      UrlCase{"CommandSubstitution", "http://h/$(touch /tmp/pwned).jpg", true},
                      UrlCase{"Backticks", "http://h/`touch /tmp/pwned`.jpg", true},
                      UrlCase{"SemicolonsAndPipes", "http://h/a.jpg;touch /tmp/pwned|sh&", true},
                      UrlCase{"BackslashEscapes", "http://h/a\\nb\\c.jpg", true},
                      UrlCase{"LongestThatFits", longUrl(kLongestUrl), true},
                      UrlCase{"OneByteTooLong", longUrl(kLongestUrl + 1), false},
                      UrlCase{"FarTooLong", longUrl(5000), false},
                      UrlCase{"LineFeed", std::string("http://h/a.jpg\ntouch /tmp/pwned"), false},
                      UrlCase{"CarriageReturn", std::string("http://h/a.jpg\r"), false},
                      UrlCase{"EmbeddedNul", std::string("http://h/a.jpg\0/../../x", 24), false}),
    [](const ::testing::TestParamInfo<UrlCase>& testInfo) { return testInfo.param.name; });

// ---- a command without a URL

struct NoUrlCase {
  const char* name;
  // The cases are an empty string and no URL at all; both must be handled the same way.
  Field url;
};

void PrintTo(const NoUrlCase& c, std::ostream* os) { *os << c.name; }

class NoUrlTest : public DeviceTest, public ::testing::WithParamInterface<NoUrlCase> {};

// Everything but the task file happens: the switch to the picture loop, the
// player's notice and the downloader's start.
TEST_P(NoUrlTest, PictureDownloadDoesAllButTheTask) {
  // Starting in single-video mode shows that the switch to the loop still happens when no task is
  // written.
  writeFile(kConfig, "[screen]\ndisplay_mode=8\ndisplay_type=8\n");
  startPlayer("demo");
  Output out = capture([&] { downloadPictureMsgProcess(downloadPicture(GetParam().url, 3).payload(), "t"); });

  EXPECT_EQ(readFile(kConfig), kLoop);
  EXPECT_EQ(listDir(kPictureCache), Lines{});
  EXPECT_TRUE(out.loggedLine("ERROR download task 3 left out: no url")) << out.logged;
  Effects e = collectEffects();
  EXPECT_EQ(e.demo, Lines{"reload mode"});
  EXPECT_EQ(e.programs, Lines{kDownloader});
}

// No config or player is set up, because only the missing task, the error and the downloader start
// are checked.
TEST_P(NoUrlTest, VideoDownloadStartsTheDownloaderWithoutATask) {
  Output out = capture([&] { downloadVideoMsgProcess(downloadVideo(GetParam().url, 4).payload(), "t"); });

  EXPECT_EQ(listDir(kVideoCache), Lines{});
  EXPECT_TRUE(out.loggedLine("ERROR download task 4 left out: no url")) << out.logged;
  EXPECT_EQ(collectEffects().programs, Lines{kDownloader});
}

std::string noUrlCaseName(const ::testing::TestParamInfo<NoUrlCase>& test) { return test.param.name; }

INSTANTIATE_TEST_SUITE_P(Urls, NoUrlTest,
                         ::testing::Values(NoUrlCase{"Empty", std::string()}, NoUrlCase{"Absent", std::nullopt}),
                         noUrlCaseName);

// ---- the task appears whole

// The inotify events of one directory: (mask, name) pairs.
std::vector<std::pair<uint32_t, std::string>> eventsWhile(const char* dir, const std::function<void()>& call) {
  // The nonblocking descriptor makes the read loop below end, on EAGAIN, once the events queued
  // during call are drained. This works because call runs to completion first.
  int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  EXPECT_GE(fd, 0);
  EXPECT_GE(inotify_add_watch(fd, dir, IN_CREATE | IN_MODIFY | IN_CLOSE_WRITE | IN_MOVED_TO), 0);
  call();
  std::vector<std::pair<uint32_t, std::string>> events;
  // The buffer is aligned for inotify_event so the cast below is valid. If more than one buffer of
  // events is queued, the loop reads again.
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      // name is present only when len is above 0. len includes name padding, so the next event
      // starts sizeof(inotify_event) + len bytes further on.
      events.emplace_back(event->mask, event->len > 0 ? event->name : "");
      p += sizeof(inotify_event) + event->len;
    }
  }
  close(fd);
  return events;
}

struct WholeCase {
  const char* name;
  const char* cacheDir;
  const char* extension;
  // Runs one download, of a fixed slot, into cacheDir.
  std::function<void()> call;
};

// A downloader already running may read a task as soon as its name shows:
// the name appears only by a rename, after the URL was written. Until then
// the file has a hidden name with another ending, which is gone afterwards.
TEST_F(DeviceTest, TaskFileAppearsOnlyWhenWhole) {
  writeFile(kConfig, kLoop);
  startPlayer("demo");
  const WholeCase cases[] = {
      {"picture", kPictureCache, ".jpg", [] { downloadPictureMsgProcess(downloadPicture(kUrl, 5).payload(), "t"); }},
      {"video", kVideoCache, ".mp4", [] { downloadVideoMsgProcess(downloadVideo(kUrl, 6).payload(), "t"); }},
  };
  // For each kind, the task's final name must be seen only as a rename target. Every other name
  // seen must be hidden and must not end like a task.
  for (const WholeCase& c : cases) {
    SCOPED_TRACE(c.name);
    auto events = eventsWhile(c.cacheDir, [&] { capture(c.call); });
    Lines tasks = listDir(c.cacheDir);
    ASSERT_EQ(tasks.size(), 1u);
    const std::string task = tasks[0];
    EXPECT_EQ(readFile(std::string(c.cacheDir) + "/" + task), kUrl + "\n");
    ASSERT_FALSE(events.empty());
    for (const auto& [mask, name] : events) {
      if (name == task) {
        // The mask must equal IN_MOVED_TO exactly, so any create, modify or close event on the
        // task name fails.
        EXPECT_EQ(mask, static_cast<uint32_t>(IN_MOVED_TO)) << "the task name was written to";
      } else {
        // rfind with position 0 tests for a leading dot. An event with an empty name fails this
        // check too.
        EXPECT_EQ(name.rfind('.', 0), 0u) << name << " is not hidden";
        const std::string ending = c.extension;
        EXPECT_FALSE(name.size() >= ending.size() &&
                     name.compare(name.size() - ending.size(), ending.size(), ending) == 0)
            << name << " ends like a task";
      }
    }
    // The rename must be the last event, so nothing touches the cache after the task appears.
    EXPECT_EQ(events.back(), std::make_pair(static_cast<uint32_t>(IN_MOVED_TO), task));
  }
}

}  // namespace

// ---- fragments left by a task write cut short

// A kill or power cut between the write of the hidden fragment and its
// rename leaves the fragment behind. The next download removes every
// fragment of its cache (whatever slot or kind wrote it) and nothing else.
TEST_F(DeviceTest, DownloadRemovesStaleFragmentsOfItsCache) {
  writeFile(kConfig, kLoop);
  startPlayer("demo");
  struct FragmentCase {
    const char* name;
    const char* cacheDir;
    Lines fragments;
    std::function<void()> call;
  };
  // The picture cache also holds a ".video.part" fragment, which must be removed as well. Which
  // names count as fragments is set by these lists and the kept list below.
  const FragmentCase cases[] = {
      {"picture",
       kPictureCache,
       {".3_1700000000000.jpg.part", ".-2_5.jpg.part", ".4_7.video.part"},
       [] { downloadPictureMsgProcess(downloadPicture(kUrl, 5).payload(), "t"); }},
      {"video",
       kVideoCache,
       {".2_1700000000000.mp4.part"},
       [] { downloadVideoMsgProcess(downloadVideo(kUrl, 6).payload(), "t"); }},
  };
  // Names that only look like fragments, and a task waiting for the downloader.
  const Lines kept = {"..3_1.jpg.part", ".3_.jpg.part",  ".3_1.jpg", ".3_1.jpg.part~", ".3_1.txt.part",
                      ".3_x.jpg.part",  ".a_1.jpg.part", ".keep",    "3_1.jpg.part",   "4_100.jpg"};
  for (const FragmentCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string dir = c.cacheDir;
    // Fragments and kept files get different contents, so only the new task can hold kUrl.
    for (const std::string& name : c.fragments) writeFile(dir + "/" + name, "http://h/cut");
    for (const std::string& name : kept) writeFile(dir + "/" + name, "keep");

    Output out = capture(c.call);

    Lines left = listDir(c.cacheDir);
    std::set<std::string> names(left.begin(), left.end());
    // erase returns 1 only if the name was still listed, so each kept name must have survived.
    // After the erasures, the set must hold only the new task.
    for (const std::string& name : kept) EXPECT_EQ(names.erase(name), 1u) << name << " was removed";
    ASSERT_EQ(names.size(), 1u) << "only the new task besides: " << ::testing::PrintToString(left);
    EXPECT_EQ(readFile(dir + "/" + *names.begin()), kUrl + "\n");
    // Each removal must be logged with the fragment's full path.
    for (const std::string& name : c.fragments)
      EXPECT_TRUE(out.loggedLine("INFO stale download task fragment " + dir + "/" + name + " removed")) << out.logged;
  }
}
