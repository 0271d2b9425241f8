// What each handler flushes to disk, seen by strace attached to this process
// and the shell commands it runs: exactly what the handler changed (a file
// rewritten through its temporary copy, then its directory after the rename;
// the directories of removed files; the cron tables a shell command wrote),
// and never a flush of the whole machine (sync, syncfs).
#include <fnmatch.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <functional>
#include <regex>
#include <string>

#include "device_inside.h"
#include "handlers/handlers.h"

// posix_spawnp passes this environment to strace, including the PATH used to find it.
extern char** environ;

namespace {

using namespace devicetest;

// Unlinked before each trace, so the file only ever holds one call's events.
const char kTraceLog[] = "/tmp/flush-trace.log";

// The flushes and renames of one traced call: those of this process in
// order, as "fsync PATH", "rename FROM TO", "sync", "syncfs PATH"; and those
// of every other process (the shell commands and what they started).
struct Flushes {
  // Compared in order against the case's expected list.
  Lines own;
  // Every case expects this to stay empty.
  Lines others;
};

// TracerPid in /proc/self/status turns nonzero once strace has attached. Returns false if the line
// is missing.
bool traced() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("TracerPid:", 0) == 0) return std::stoi(line.substr(10)) != 0;
  return false;
}

// One strace line ("PID name(args) = result", or its "<unfinished ...>"
// half) as an event; "" for what is not one (a "<... resumed>" half).
std::string eventOf(const std::string& call, const std::string& args) {
  // With strace -y a descriptor argument prints as "3</path>", and this captures the path.
  static const std::regex fdPath(R"(^\d+<([^>]*)>)");
  static const std::regex quoted(R"x("([^"]*)")x");
  std::smatch m;
  if (call == "fsync" || call == "fdatasync" || call == "syncfs")
    return std::regex_search(args, m, fdPath) ? call + " " + m[1].str() : call + " ?";
  if (call == "sync") return call;
  // Any other traced call is a rename variant. Only its quoted arguments, the two paths, are
  // appended, so renameat's directory descriptors do not appear.
  std::string event = "rename";  // rename, renameat, renameat2: the two paths
  for (auto it = std::sregex_iterator(args.begin(), args.end(), quoted); it != std::sregex_iterator(); ++it)
    event += " " + (*it)[1].str();
  return event;
}

Flushes readTrace(pid_t self) {
  // Matches "PID name(rest" with rest running to the line end, so an "<unfinished ...>" half still
  // yields its arguments. A "<... resumed>" half has no "name(" and is skipped.
  static const std::regex line(R"(^(\d+) +(\w+)\((.*)$)");
  Flushes flushes;
  std::ifstream log(kTraceLog);
  std::string text;
  while (std::getline(log, text)) {
    std::smatch m;
    if (!std::regex_match(text, m, line)) continue;
    std::string event = eventOf(m[2].str(), m[3].str());
    (std::stoi(m[1].str()) == self ? flushes.own : flushes.others).push_back(event);
  }
  return flushes;
}

// Runs `call` with strace following this process and its children.
Flushes traceFlushes(const std::function<void()>& call) {
  unlink(kTraceLog);
  std::string self = std::to_string(getpid());
  // -f follows the children the call forks, -y shows descriptors with their paths, and -qq
  // silences attach and exit messages. Only flush and rename calls are traced.
  const char* argv[] = {"strace", "-f", "-y", "-qq", "-o", kTraceLog, "-e",
                        "trace=fsync,fdatasync,syncfs,sync,rename,renameat,renameat2",
                        "-p", self.c_str(), nullptr};
  pid_t strace;
  if (posix_spawnp(&strace, "strace", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) {
    ADD_FAILURE() << "cannot start strace";
    return {};
  }
  // Generous: attaching is not what is measured here.
  if (!waitFor(traced, milliseconds(30000))) ADD_FAILURE() << "strace did not attach";
  // capture also keeps the handler's console output and log lines out of the test output.
  capture(call);
  // waitpid waits until strace has exited, so the log is complete before it is read.
  kill(strace, SIGINT);  // strace detaches and writes out its log
  int status;
  waitpid(strace, &status, 0);
  waitForBackgroundPrograms();
  return readTrace(getpid());
}

// Gives `expected[i]` (fnmatch patterns: task names hold a time) the text of
// `seen[i]` where it matches, so a mismatch shows as a plain diff of lists.
Lines matched(const Lines& expected, const Lines& seen) {
  // Entries beyond the end of either list are left as expected, so a difference in length still
  // shows in the comparison.
  Lines result = expected;
  for (size_t i = 0; i < result.size() && i < seen.size(); i++)
    if (fnmatch(result[i].c_str(), seen[i].c_str(), 0) == 0) result[i] = seen[i];
  return result;
}

// A rewrite of `file` through its temporary copy: copy flushed, renamed over
// the file, directory flushed.
Lines rewrite(const std::string& dir, const std::string& name) {
  // The temporary name is the file name with its last character replaced by "~": config.ini
  // becomes config.in~.
  std::string temp = dir + "/" + name.substr(0, name.size() - 1) + "~";
  // For example, rewrite("/customer", "config.ini") gives "fsync /customer/config.in~", "rename
  // /customer/config.in~ /customer/config.ini", "fsync /customer".
  return {"fsync " + temp, "rename " + temp + " " + dir + "/" + name, "fsync " + dir};
}

// Lets the expected sequences below be written as sums.
Lines operator+(Lines a, const Lines& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Each cron table is flushed, then its directory, /etc before the spool. There is no rename, so
// the tables are written in place.
const Lines kCronTables = {"fsync /etc/crontabs/root", "fsync /etc/crontabs",
                           "fsync /var/spool/cron/crontabs/root", "fsync /var/spool/cron/crontabs"};

// A group assignment addressed to screen A12.
Command groupCommand(int64_t NO, int groupId) {
  return buildCommand(msg::Payloads_SetScreenGroupIDAndNO, [&](flatbuffers::FlatBufferBuilder& b) {
    return msg::CreateSetScreenGroupIDAndNO(b, b.CreateString("A12"), NO, groupId).Union();
  });
}

// Times are packed as hour << 8 | minute: 07:30 is (7 << 8) | 30 = 1822.
Command sleepSchedule(int64_t wakeup, int64_t sleep) {
  return buildCommand(msg::Payloads_SetSleepSchedule, [&](flatbuffers::FlatBufferBuilder& b) {
    return msg::CreateSetSleepSchedule(b, b.CreateString("A12"), wakeup, sleep).Union();
  });
}

struct FlushCase {
  const char* name;
  std::function<void()> setUp;
  std::function<void()> run;
  Lines flushed;  // by the handler's own process, in order
};

// Makes gtest print a case by its name rather than as raw bytes.
void PrintTo(const FlushCase& c, std::ostream* os) { *os << c.name; }

void none() {}

class HandlerFlushTest : public DeviceTest, public ::testing::WithParamInterface<FlushCase> {};

TEST_P(HandlerFlushTest, FlushesWhatItChangedAndNothingMore) {
  const FlushCase& c = GetParam();
  c.setUp();
  Flushes flushes = traceFlushes(c.run);
  // The expected list, with its patterns replaced by the matching seen text, is compared to what
  // was seen. A failure then shows two lists that differ only where the handler diverged.
  EXPECT_EQ(flushes.own, matched(c.flushed, flushes.own));
  // Any flush or rename done by a child process fails the case.
  EXPECT_EQ(flushes.others, Lines{}) << "the shell commands flush nothing themselves";
}

// config.ini rewritten through /customer/config.in~.
const Lines kConfigRewrite = rewrite("/customer", "config.ini");

INSTANTIATE_TEST_SUITE_P(
    Handlers, HandlerFlushTest,
    ::testing::Values(
        FlushCase{"PlayModeCreatesThenRewritesTheConfiguration", none,
                  [] { setPlayModeMsgProcess(setPlayMode(1, 0, 10).payload()); },
                  kConfigRewrite + kConfigRewrite + kConfigRewrite},
        FlushCase{"PlayModeClock", [] { writeFile("/customer/config.ini", "[screen]\ndisplay_type=1\n"); },
                  [] { setPlayModeMsgProcess(setPlayMode(3).payload()); }, {"fsync /customer/config.ini"}},
        FlushCase{"PlaySync", [] { writeFile("/customer/config.ini", "[screen]\ndisplay_mode=1\n"); },
                  [] { playSyncMsgProcess(playSync(1700000000).payload()); }, kConfigRewrite},
        FlushCase{"BrightnessRewrite",
                  [] {
                    // Setting brightness 17 is expected to rewrite config.ini through its
                    // temporary copy. luma_config.ini is only read and gets no flush.
                    writeFile("/customer/config.ini", "[screen]\nluma_level=3\n");
                    writeFile("/customer/luma_config.ini", "[luma_17]\nLuma=60\n");
                  },
                  [] { setBrightnessMsgProcess(setBrightness(17).payload()); }, kConfigRewrite},
        FlushCase{"ColorTempSameLengthInPlace",
                  [] { writeFile("/customer/config.ini", "[screen]\ncolor_temper_level=3\n"); },
                  [] { setColorTempMsgProcess(setColorTemp(4).payload()); }, {"fsync /customer/config.ini"}},
        FlushCase{"VolumeCreatesItsFile", none, [] { setVolumeMsgProcess(setVolume(30).payload()); },
                  rewrite("/customer", "volume.ini")},
        FlushCase{"DownloadPictureModeThenTask", none,
                  [] { downloadPictureMsgProcess(downloadPicture("http://h/a.jpg", 7).payload(), ""); },
                  kConfigRewrite + kConfigRewrite +
                      Lines{"fsync /customer/picture_cache/.7_*.jpg.part",
                            "rename /customer/picture_cache/.7_*.jpg.part /customer/picture_cache/7_*.jpg",
                            "fsync /customer/picture_cache"}},
        FlushCase{"DownloadVideoTask", none,
                  [] { downloadVideoMsgProcess(downloadVideo("http://h/a.mp4", 2).payload(), ""); },
                  {"fsync /customer/video_cache/.2_*.mp4.part",
                   "rename /customer/video_cache/.2_*.mp4.part /customer/video_cache/2_*.mp4",
                   "fsync /customer/video_cache"}},
        FlushCase{"DownloadRemovesAStaleFragmentFirst",
                  [] { writeFile("/customer/video_cache/.2_1700000000000.mp4.part", "http://h/cut"); },
                  [] { downloadVideoMsgProcess(downloadVideo("http://h/a.mp4", 2).payload(), ""); },
                  {"fsync /customer/video_cache", "fsync /customer/video_cache/.2_*.mp4.part",
                   "rename /customer/video_cache/.2_*.mp4.part /customer/video_cache/2_*.mp4",
                   "fsync /customer/video_cache"}},
        FlushCase{"DeleteOnePicture",
                  [] {
                    // Slot 3 with its media file and one pending task. The deletion rewrites
                    // picture_config.ini, then flushes the picture and picture_cache directories
                    // after their removals.
                    writeFile("/customer/picture_config.ini", "[screen]\npicture_3_name=a.jpg\n");
                    writeFile("/customer/picture/a.jpg", "jpg");
                    writeFile("/customer/picture_cache/3_1.jpg", "task");
                  },
                  [] { delPictureMsgProcess(delPicture(3).payload()); },
                  rewrite("/customer", "picture_config.ini") +
                      Lines{"fsync /customer/picture", "fsync /customer/picture_cache"}},
        FlushCase{"DeleteAllPictures",
                  [] {
                    // alones_num=5 is expected to be changed in place with a single fsync. That
                    // flush comes before the cache directory flush and the two rewrites of the
                    // picture list.
                    writeFile("/customer/config.ini", "[screen]\nalones_num=5\n");
                    writeFile("/customer/picture_config.ini",
                              "[screen]\npicture_1_name=a.jpg\npicture_2_name=b.jpg\n");
                    writeFile("/customer/picture/a.jpg", "jpg");
                  },
                  [] { delPictureMsgProcess(delPicture(-1).payload()); },
                  Lines{"fsync /customer/config.ini", "fsync /customer/picture_cache"} +
                      rewrite("/customer", "picture_config.ini") + rewrite("/customer", "picture_config.ini") +
                      Lines{"fsync /customer/picture"}},
        FlushCase{"DeleteOneVideo",
                  [] { writeFile("/customer/video_config.ini", "[screen]\nvideo_4_name=c.mp4\n"); },
                  [] { delVideoMsgProcess(delVideo(4).payload()); },
                  rewrite("/customer", "video_config.ini") +
                      Lines{"fsync /customer/video", "fsync /customer/video_cache"}},
        FlushCase{"DeleteAllVideos",
                  [] {
                    // Two filled slots, for which the case expects two rewrites of
                    // video_config.ini before the directory flushes.
                    writeFile("/customer/video_config.ini", "[screen]\nvideo_1_name=a.mp4\nvideo_2_name=b.mp4\n");
                    writeFile("/customer/video/a.mp4", "mp4");
                  },
                  [] { delVideoMsgProcess(delVideo(-1).payload()); },
                  rewrite("/customer", "video_config.ini") + rewrite("/customer", "video_config.ini") +
                      Lines{"fsync /customer/video", "fsync /customer/video_cache"}},
        FlushCase{"DeleteAllVideosToThePlayer", [] { startPlayer("ssplayer"); },
                  [] { delVideoMsgProcess(delVideo(-1).payload()); }, {"fsync /customer/video_cache"}},
        FlushCase{"DeleteAllVideosRemovesAStaleFragment",
                  [] {
                    // With the player running, only the cache directory is flushed. The stale
                    // fragment adds a second flush compared with DeleteAllVideosToThePlayer.
                    startPlayer("ssplayer");
                    writeFile("/customer/video_cache/.2_1700000000000.mp4.part", "http://h/cut");
                  },
                  [] { delVideoMsgProcess(delVideo(-1).payload()); },
                  {"fsync /customer/video_cache", "fsync /customer/video_cache"}},
        FlushCase{"JoinNewGroup", none, [] { setScreenGroupIDAndNOMsgProcess(groupCommand(2, 7).payload()); },
                  rewrite("/customer", "groupId.ini") + rewrite("/customer", "groupId.ini") + kCronTables},
        FlushCase{"NewNumberInTheSameGroup",
                  [] { writeFile("/customer/groupId.ini", "[screen]\ngroupId=7\nscreenNumber=2\n"); },
                  [] { setScreenGroupIDAndNOMsgProcess(groupCommand(3, 7).payload()); },
                  {"fsync /customer/groupId.ini"}},
        FlushCase{"LeaveGroup",
                  [] { writeFile("/customer/groupId.ini", "[screen]\ngroupId=7\nscreenNumber=2\n"); },
                  [] { setScreenGroupIDAndNOMsgProcess(groupCommand(0, 0).payload()); },
                  rewrite("/customer", "groupId.ini") + rewrite("/customer", "groupId.ini") + kCronTables},
        FlushCase{"SleepSchedule", none,
                  [] { setSleepScheduleMsgProcess(sleepSchedule((7 << 8) | 30, (22 << 8) | 0).payload()); },
                  kCronTables}),
    [](const ::testing::TestParamInfo<FlushCase>& testInfo) { return testInfo.param.name; });

}  // namespace
