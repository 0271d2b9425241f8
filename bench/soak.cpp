// soak: a long run of mixed commands through the broker to the real agent on
// a sandboxed device (run by bench/soak). Commands go out in windows; the
// next window is sent once the agent has received every command so far and
// its queue texts have arrived, so the pace is the one the agent sustains
// and the broker's queue never overflows. At the end every command's effect
// is checked, and the agent's resident memory and open descriptors after the
// first thousand commands and after the last are printed.
//
// Usage: soak [--count N] [--window W]      (10000 and 60 by default)
// Exit status: 0 every effect seen, 1 an effect missing, 2 a setup failure.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include <chrono>
#include <fstream>
#include <iostream>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

const char kScreen[] = "soak1";
const char kPublisher[] = "/opt/bench/soak-publisher";
const char kBatchFile[] = "sandbox/batch.txt";  // /opt/sandbox/batch.txt inside
constexpr int kKinds = 6;
constexpr auto kWindowTimeout = 120s;

struct Options {
  int count = 10000;
  int window = 60;
};

// The agent's resident memory and open descriptors.
struct Footprint {
  long rssKb = -1;
  int fds = -1;
};

// What the soak expects to see: per command kind, as sent.
struct Expected {
  std::set<std::string> broadcasts;  // file names
  int brightness = 0, lastBrightness = -1;
  int colorTemps = 0;
  std::vector<std::string> downloads;  // URLs
  int schedules = 0;
  std::string lastSchedule;          // the cron table of the last one
  std::vector<std::string> volumes;  // "set_volume:V" in order
};

// The agent's standard output, read as it grows.
class OutputTail {
 public:
  explicit OutputTail(std::string path) : path_(std::move(path)) {}
  // Reads what was added; counts arrivals and collects broadcast names.
  void poll() {
    std::ifstream in(path_, std::ios::binary);
    in.seekg(static_cast<std::streamoff>(offset_));
    std::ostringstream added;
    added << in.rdbuf();
    const std::string chunk = added.str();
    size_t end = chunk.rfind('\n');
    if (end == std::string::npos) return;
    offset_ += end + 1;
    std::istringstream lines(chunk.substr(0, end + 1));
    for (std::string line; std::getline(lines, line);) take(line);
  }
  int arrivals = 0;
  int brightness = 0;
  std::set<std::string> broadcasts;

 private:
  void take(const std::string& line) {
    if (line.find("\tMessage qos 1") != std::string::npos) ++arrivals;
    if (line == "payload->type_type() == lumora::cloud::msg::Payloads_SetBrightness") ++brightness;
    const std::string marker = " filename = ";
    size_t at = line.find(marker);
    if (at != std::string::npos) broadcasts.insert(line.substr(at + marker.size()));
  }
  std::string path_;
  size_t offset_ = 0;
};

std::string clockText(int minutes) {
  char text[8];
  snprintf(text, sizeof text, "%02d:%02d", minutes / 60 % 24, minutes % 60);
  return text;
}

// The i-th command as "nimbusctl send" arguments; records what it must do.
std::string command(int i, Expected& expected) {
  const std::string to = std::string("--screen ") + kScreen + " ";
  const int v = i / kKinds;
  switch (i % kKinds) {
    case 0:
      expected.broadcasts.insert("soak-" + std::to_string(i));
      return to + "broadcast --filename soak-" + std::to_string(i);
    case 1:
      ++expected.brightness;
      expected.lastBrightness = v % 10;
      return to + "setbrightness --value " + std::to_string(v % 10);
    case 2:
      ++expected.colorTemps;
      return to + "setcolortemp --value " + std::to_string(v % 5);
    case 3:
      expected.downloads.push_back("http://media.example/soak-" + std::to_string(i) + ".jpg");
      return to + "downloadpicture --url " + expected.downloads.back() + " --num " +
             std::to_string(i) + " --name soak.jpg";
    case 4: {
      ++expected.schedules;
      const int wake = v % 1440, sleep = (v + 600) % 1440;
      // The handler stores the times shifted from UTC+8 to the device's UTC.
      const int wakeUtc = (wake + 1440 - 480) % 1440, sleepUtc = (sleep + 1440 - 480) % 1440;
      expected.lastSchedule = std::to_string(wakeUtc % 60) + " " + std::to_string(wakeUtc / 60) +
                              " * * * /software/wakeup.sh\n" + std::to_string(sleepUtc % 60) + " " +
                              std::to_string(sleepUtc / 60) + " * * * /software/sleep.sh\n";
      return to + "setsleepschedule --wakeup " + clockText(wake) + " --sleep " + clockText(sleep);
    }
    default:
      expected.volumes.push_back("set_volume:" + std::to_string(v % 100));
      return to + "setvolume --value " + std::to_string(v % 100);
  }
}

Footprint footprint(const DeviceSandbox& device) {
  ExecResult r = device.shell(
      "p=$(pgrep -x nimbusd) || exit 1; sed -n 's/^VmRSS:[^0-9]*\\([0-9]*\\).*/\\1/p' "
      "/proc/$p/status;"
      "ls /proc/$p/fd | wc -l");
  Footprint f;
  if (r.status == 0) sscanf(r.out.c_str(), "%ld %d", &f.rssKb, &f.fds);
  return f;
}

// Texts received on each local queue so far.
struct QueueTexts {
  int colorTemps = 0;
  std::vector<std::string> volumes;
  int other = 0;
  void drain(const DeviceSandbox& device) {
    for (int projId : {66, 67, 68}) {
      for (const sandbox::QueueRecord& r :
           device.readQueue(projId).value_or(std::vector<sandbox::QueueRecord>{})) {
        if (r.text == "reload colorTemper")
          ++colorTemps;
        else if (r.text.rfind("set_volume:", 0) == 0)
          volumes.push_back(r.text);
        else
          ++other;
      }
    }
  }
};

// The URL in each download task file, by the command number that starts
// its name ("N_TIME.jpg"), read with one listing inside.
std::map<int, std::string> downloadTasks(const DeviceSandbox& device) {
  ExecResult r = device.shell(
      "cd /customer/picture_cache && for f in *_*; do printf '%s ' \"${f%%_*}\"; cat \"$f\"; done",
      60s);
  std::map<int, std::string> urls;
  std::istringstream lines(r.out);
  for (std::string line; std::getline(lines, line);) {
    size_t blank = line.find(' ');
    if (blank != std::string::npos) urls[atoi(line.c_str())] = line.substr(blank + 1);
  }
  return urls;
}

int countLines(const std::vector<std::string>& lines, const std::string& line) {
  int n = 0;
  for (const std::string& l : lines) n += l == line;
  return n;
}

// Compares one figure; prints it and says whether it matched.
bool check(const char* what, long seen, long expected) {
  printf("  %-44s %8ld of %ld%s\n", what, seen, expected, seen == expected ? "" : "   MISSING");
  return seen == expected;
}

int run(const Options& options) {
  sandbox::DeviceSandboxOptions boxOptions;
  boxOptions.readOnlyBinds.push_back({SOAK_PUBLISHER_DIR, "/opt/bench"});
  DeviceSandbox device(boxOptions);
  device.writeFile("customer/screenId.ini", std::string("[screen]\ndeviceId=") + kScreen + "\n");
  std::string luma;
  for (int level = 0; level < 10; level++)
    luma += "[luma_" + std::to_string(level) + "]\nLuma=" + std::to_string(10 * level) + "\n";
  device.writeFile("customer/luma_config.ini", luma);
  device.start();
  device.shell(
      "mkdir -p /customer/picture /customer/picture_cache /customer/video /customer/video_cache");
  device.startPlayer("demo");
  device.startPlayer("ssplayer");
  device.startAgent();
  if (!device.waitForText(DeviceSandbox::kBrokerLog,
                          std::string(kScreen) + "/screen/lumora/cloud/setvolume")) {
    std::cerr << "soak: the agent did not subscribe\n"
              << device.agentStdout() << device.agentStderr();
    return 2;
  }

  Expected expected;
  OutputTail out(device.hostPath(DeviceSandbox::kAgentStdout));
  QueueTexts queues;
  std::optional<Footprint> afterFirstThousand;
  const auto start = Clock::now();
  printf("soak: %d commands in windows of %d to %s\n", options.count, options.window, kScreen);
  for (int sent = 0; sent < options.count;) {
    std::string batch;
    const int end = std::min(options.count, sent + options.window);
    for (int i = sent; i < end; i++) batch += command(i, expected) + "\n";
    device.writeFile(kBatchFile, batch);
    ExecResult r = device.exec({kPublisher, "/opt/sandbox/batch.txt"}, 60s);
    if (r.status != 0) {
      std::cerr << "soak: publishing failed: " << r.err << "\n";
      return 2;
    }
    sent = end;
    const bool arrived = DeviceSandbox::waitFor(
        [&] {
          out.poll();
          queues.drain(device);
          return out.arrivals >= sent && queues.colorTemps >= expected.colorTemps &&
                 queues.volumes.size() >= expected.volumes.size();
        },
        kWindowTimeout);
    if (!arrived) {
      printf("soak: window ending at %d not carried out within %lld s\n", sent,
             static_cast<long long>(kWindowTimeout.count()));
      break;
    }
    if (!afterFirstThousand && sent >= 1000) afterFirstThousand = footprint(device);
    if (sent % 1000 < options.window)
      printf("  %6d sent, %6.1f s\n", sent,
             std::chrono::duration<double>(Clock::now() - start).count());
  }
  const double seconds = std::chrono::duration<double>(Clock::now() - start).count();
  DeviceSandbox::waitFor(
      [&] { return device.programsLog().size() >= static_cast<size_t>(expected.schedules); });
  const Footprint last = footprint(device);

  printf("\ncarried out %d commands in %.1f s: %.1f commands/s\n", out.arrivals, seconds,
         out.arrivals / seconds);
  bool ok = check("commands received by the agent", out.arrivals, options.count);
  int broadcastsSeen = 0;
  for (const std::string& name : expected.broadcasts) broadcastsSeen += out.broadcasts.count(name);
  ok &= check("broadcasts handled (by file name)", broadcastsSeen,
              static_cast<long>(expected.broadcasts.size()));
  ok &= check("brightness commands handled", out.brightness, expected.brightness);
  ok &= check("last brightness stored",
              device.readFile("customer/config.ini")
                      .find("luma_level=" + std::to_string(expected.lastBrightness) + "\n") !=
                  std::string::npos,
              1);
  ok &= check("colour temperature texts on the queue", queues.colorTemps, expected.colorTemps);
  const std::map<int, std::string> taskUrls = downloadTasks(device);
  int tasks = 0;
  for (size_t k = 0; k < expected.downloads.size(); k++) {
    auto task = taskUrls.find(static_cast<int>(k) * kKinds + 3);
    tasks += task != taskUrls.end() && task->second == expected.downloads[k];
  }
  ok &= check("download task files holding their URL", tasks,
              static_cast<long>(expected.downloads.size()));
  const std::vector<std::string> programs = device.programsLog();
  ok &= check("cron daemon restarts", countLines(programs, "/usr/sbin/crond restart"),
              expected.schedules);
  ok &= check("last cron table", device.readFile("etc/crontabs/root") == expected.lastSchedule, 1);
  ok &= check("volume texts on the queue, in order",
              queues.volumes == expected.volumes ? static_cast<long>(queues.volumes.size()) : -1,
              static_cast<long>(expected.volumes.size()));
  printf("  %-44s %8d\n", "other queue texts", queues.other);

  if (afterFirstThousand) {
    printf("\nagent footprint        after 1000   after %d\n", options.count);
    printf("  resident memory (kB) %10ld %10ld\n", afterFirstThousand->rssKb, last.rssKb);
    printf("  open descriptors     %10d %10d\n", afterFirstThousand->fds, last.fds);
    printf("  %s\n", afterFirstThousand->rssKb == last.rssKb && afterFirstThousand->fds == last.fds
                         ? "equal"
                         : "NOT equal");
  }
  if (!device.agentRunning()) {
    printf("the agent has ended\n");
    ok = false;
  }
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  Options options;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (strcmp(argv[i], "--count") == 0)
      options.count = atoi(argv[i + 1]);
    else if (strcmp(argv[i], "--window") == 0)
      options.window = atoi(argv[i + 1]);
  }
  if (options.count < 1 || options.window < 1 || argc % 2 == 0) {
    std::cerr << "usage: soak [--count N] [--window W]\n";
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  try {
    return run(options);
  } catch (const std::exception& e) {
    std::cerr << "soak: " << e.what() << "\n";
    return 2;
  }
}
