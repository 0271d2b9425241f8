// The real agent's main loop answers at once: a command that arrives in the
// pause after a pass is carried out then, not when the pause ends, and the
// texts its handler leaves for the players are on their queues before the
// agent's read of the broker ends, not after the pass's own drain.
//
// Where a pass stands is seen from outside through the group poll: each pass
// opens /customer/groupId.ini once, then drains the player texts and pauses.
// The test watches that open with inotify and publishes from the host inside
// the device's network only (nsenter: no launcher in between), so that the
// command reaches the broker early in the pause that follows.
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_queues.h"
#include "built_in_broker.h"
#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using std::chrono::milliseconds;
using Clock = std::chrono::steady_clock;

const char kGroupFile[] = "customer/groupId.ini";
const char kDutyCycleFile[] = "sys/class/pwm/pwmchip0/pwm0/duty_cycle";
const char kCa[] = "/opt/pki/ca.pem";

// The pause after each pass: a command published in it used to wait this
// long, at the least, before anything read it.
const milliseconds kPause{500};
// The effect must come this much before the pause would have ended, so that
// the test's own delay in seeing the poll cannot hide a pause that sleeps.
const milliseconds kSeeingSlack{100};
// A try counts only when the broker had the command this soon after the
// group poll: then the agent has the rest of that time to carry it out.
const milliseconds kEarlyInThePause{200};
// Tries before giving up, when the host is too loaded to publish that soon.
const int kTries = 8;

long msBetween(Clock::time_point from, Clock::time_point to) {
  return static_cast<long>(std::chrono::duration_cast<milliseconds>(to - from).count());
}

struct Setup {
  const char* name;
  const char* program;
  bool tls;  // the agent's session runs over TLS (the test's publications stay plain)
};
void PrintTo(const Setup& s, std::ostream* os) { *os << s.name; }

// Opens of one file, as inotify reports them.
class OpenWatch {
 public:
  explicit OpenWatch(const std::string& path) : fd_(inotify_init1(IN_NONBLOCK | IN_CLOEXEC)) {
    if (fd_ >= 0) inotify_add_watch(fd_, path.c_str(), IN_OPEN);
  }
  ~OpenWatch() {
    if (fd_ >= 0) close(fd_);
  }
  OpenWatch(const OpenWatch&) = delete;
  OpenWatch& operator=(const OpenWatch&) = delete;

  bool ok() const { return fd_ >= 0; }

  // How many opens have been reported since the last call; none are left
  // pending.
  int drain() {
    int count = 0;
    alignas(struct inotify_event) char buf[4096];
    for (;;) {
      ssize_t n = read(fd_, buf, sizeof buf);
      if (n <= 0) return count;
      for (char* p = buf; p < buf + n;) {
        auto* event = reinterpret_cast<struct inotify_event*>(p);
        if (event->mask & IN_OPEN) count++;
        p += sizeof(struct inotify_event) + event->len;
      }
    }
  }

  // Blocks until the next open, at most `timeout`; its time, or nullopt.
  std::optional<Clock::time_point> next(milliseconds timeout) {
    Clock::time_point end = Clock::now() + timeout;
    while (Clock::now() < end) {
      struct pollfd p = {fd_, POLLIN, 0};
      int left = static_cast<int>(msBetween(Clock::now(), end));
      if (poll(&p, 1, left > 0 ? left : 0) > 0 && drain() > 0) return Clock::now();
    }
    return std::nullopt;
  }

 private:
  int fd_;
};

class MainLoopTest : public ::testing::TestWithParam<Setup> {
 public:
  static void TearDownTestSuite() {
    if (!pkiDir_.empty()) system(("rm -rf " + pkiDir_).c_str());
  }

  void SetUp() override {
    sandbox::DeviceSandboxOptions options;
    if (GetParam().tls) options.tlsDir = pki();
    consoleDir_ = options.consoleDir;
    device.emplace(options);
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
    device->writeFile(kGroupFile, "[screen]\ngroupId=-1\n");
    device->writeFile("customer/luma_config.ini", "[luma_3]\nLuma=30\n[luma_8]\nLuma=80\n");
    if (GetParam().tls) device->writeFile("software/mqtt.ini", std::string("[mqtt]\ncafile=") + kCa + "\n");
    device->start();
    device->startAgent(std::string("/opt/nimbusd/") + GetParam().program);
    // The first pass has begun once the status report is out: from then on
    // the group file is opened by the passes alone.
    ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "publish topic kv30/screen/cloud/status[-flat]/A1"))
        << diagnostics();
  }

  // Sends a command to screen A1 with the operator console, run on the host
  // inside the device's network; returns once the broker has acknowledged it.
  void sendNow(const std::vector<std::string>& commandAndFields) const {
    std::string cmd = "nsenter --net=/proc/" + std::to_string(device->initPid()) + "/ns/net -- " + consoleDir_ +
                      "/nimbusctl send --screen A1";
    for (const std::string& word : commandAndFields) cmd += " " + word;
    cmd += " >/dev/null 2>&1";
    ASSERT_EQ(system(cmd.c_str()), 0) << cmd;
  }

  // Waits for a pass's group poll, then sends the command: the time of the
  // poll, or nullopt when the broker did not have the command early in the
  // pause that followed (a loaded host; the caller tries again).
  std::optional<Clock::time_point> sendEarlyInThePause(OpenWatch& polls, const std::vector<std::string>& command) {
    polls.drain();
    std::optional<Clock::time_point> poll = polls.next(milliseconds(5000));
    EXPECT_TRUE(poll.has_value()) << "no group poll: " << diagnostics();
    if (!poll) return std::nullopt;
    sendNow(command);
    if (Clock::now() - *poll > kEarlyInThePause) return std::nullopt;
    return poll;
  }

  std::string duty() const { return device->readFile(kDutyCycleFile).substr(0, 6); }

  std::string diagnostics() const { return device->agentStdout() + device->agentStderr(); }

  std::optional<DeviceSandbox> device;

 private:
  // One PKI for the suite's TLS cases, made when the first needs it.
  static std::string pki() {
    if (pkiDir_.empty()) {
      char dir[] = "/tmp/nimbusd-pki.XXXXXX";
      if (mkdtemp(dir) == nullptr) throw std::runtime_error("mkdtemp");
      chmod(dir, 0755);  // the broker reads it as its own user
      std::string cmd = std::string(MAKE_TEST_PKI) + " " + dir + " --host " + NIMBUSD_HOSTNAME + " >/dev/null";
      if (system(cmd.c_str()) != 0) throw std::runtime_error("make-test-pki failed");
      pkiDir_ = dir;
    }
    return pkiDir_;
  }

  static std::string pkiDir_;
  std::string consoleDir_;
};

std::string MainLoopTest::pkiDir_;

const Setup kSetups[] = {{"full", "nimbusd", false}, {"basic", "nimbusd-basic", false}, {"full_tls", "nimbusd", true}};
INSTANTIATE_TEST_SUITE_P(Programs, MainLoopTest, ::testing::ValuesIn(kSetups),
                         [](const auto& testInfo) { return std::string(testInfo.param.name); });

// The brightness reaches the panel before the pause would have ended: the
// pause reads the broker. (A pause that only sleeps leaves the command
// unread for at least kPause after the poll.)
TEST_P(MainLoopTest, CommandArrivingInThePauseTakesEffectBeforeThePauseEnds) {
  OpenWatch polls(device->hostPath(kGroupFile));
  ASSERT_TRUE(polls.ok());
  const char* levels[] = {"3", "8"};
  const char* duties[] = {"350000", "100000"};  // 500000 - 5000 x Luma
  int counted = 0;
  for (int attempt = 0; attempt < kTries && counted == 0; attempt++) {
    int i = attempt % 2;
    std::optional<Clock::time_point> poll = sendEarlyInThePause(polls, {"setbrightness", "--value", levels[i]});
    if (!poll) {
      ASSERT_TRUE(DeviceSandbox::waitFor([&] { return duty() == duties[i]; })) << diagnostics();
      continue;
    }
    counted++;
    Clock::time_point end = Clock::now() + milliseconds(5000);
    while (duty() != duties[i] && Clock::now() < end) usleep(2000);
    ASSERT_EQ(duty(), duties[i]) << diagnostics();
    long afterPoll = msBetween(*poll, Clock::now());
    EXPECT_LT(afterPoll, (kPause - kSeeingSlack).count())
        << "the duty cycle was written " << afterPoll << " ms after the group poll";
  }
  EXPECT_EQ(counted, 1) << "the host never published early enough in a pause";
}

// The text of a colour-temperature change is on the screen-configuration
// queue before the next group poll: it left as the handler returned, while
// the read of the broker that delivered the command was still running.
// (Drained only by the pass, it arrives after that poll.)
TEST_P(MainLoopTest, TextQueuedByAHandlerLeavesBeforeTheReadEnds) {
  OpenWatch polls(device->hostPath(kGroupFile));
  ASSERT_TRUE(polls.ok());
  int counted = 0;
  for (int attempt = 0; attempt < kTries && counted == 0; attempt++) {
    std::optional<Clock::time_point> poll = sendEarlyInThePause(polls, {"setcolortemp", "--value", "2"});
    Clock::time_point sent = Clock::now();
    std::vector<std::string> texts;
    ASSERT_TRUE(DeviceSandbox::waitFor([&] {
      if (auto records = device->readQueue(SCREEN_CONFIG_QUEUE_PROJ))
        for (const auto& r : *records) texts.push_back(r.text);
      return !texts.empty();
    })) << diagnostics();
    int pollsSince = polls.drain();
    EXPECT_EQ(texts, std::vector<std::string>{"reload colorTemper"});
    if (!poll) continue;
    counted++;
    EXPECT_EQ(pollsSince, 0) << "the text came after " << pollsSince << " group poll(s), "
                             << msBetween(sent, Clock::now()) << " ms after the broker had the command";
  }
  EXPECT_EQ(counted, 1) << "the host never published early enough in a pause";
}

}  // namespace
