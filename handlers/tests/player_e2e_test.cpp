// End to end: the real agent on a sandboxed device with its broker; one
// command of each player-facing family sent with nimbusctl, and its effect
// seen on the device files, the local queues and the programs log.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "agent/local_queues.h"
#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;

// Written as `deviceId` into `screenId.ini` and passed as `--screen` to each `send`, so the agent
// receives the commands sent to this id.
const char kScreen[] = "e2e-screen";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

class PlayerEndToEnd : public ::testing::Test {
 protected:
  // Each test gets a fresh sandbox; the screen id is written before `start` so that it is already
  // there once the device runs.
  void SetUp() override {
    device.emplace();
    device->writeFile("customer/screenId.ini", std::string("[screen]\ndeviceId=") + kScreen + "\n");
    device->start();
    // Creates the directories that the download and deletion handlers write into; a failure here
    // stops the test.
    ASSERT_EQ(device
                  ->shell("mkdir -p /customer/picture /customer/picture_cache "
                          "/customer/video /customer/video_cache")
                  .status,
              0);
  }

  // Starts the agent and waits until it is connected and subscribed.
  void startAgent() {
    // On failure, the agent's stdout and stderr are shown to explain why it did not connect.
    ASSERT_TRUE(device->startConnectedAgent()) << device->agentStdout() << device->agentStderr();
  }

  // Prefixes `send --screen <id>`; the caller passes the command name followed by flag and value
  // pairs.
  void send(const std::vector<std::string>& commandAndFields) {
    std::vector<std::string> argv = {"send", "--screen", kScreen};
    argv.insert(argv.end(), commandAndFields.begin(), commandAndFields.end());
    ExecResult result = device->nimbusctl(argv);
    // A failing ASSERT here returns only from `send`, so the calling test goes on with the failure
    // already recorded.
    ASSERT_EQ(result.status, 0) << result.out << result.err;
  }

  // Waits until `text` has arrived on the queue; every text read meanwhile
  // is kept in `received`.
  bool waitForQueueText(int projId, const std::string& text, std::vector<std::string>& received) {
    // The lambda is polled by `waitFor`; everything read from the queue accumulates in `received`,
    // so the caller can afterwards check that nothing else arrived.
    return DeviceSandbox::waitFor([&] {
      if (auto records = device->readQueue(projId)) {
        for (const auto& r : *records) {
          // Each record must have type 1, be 512 bytes long and be zero-filled after its text.
          EXPECT_EQ(r.mtype, 1);
          EXPECT_EQ(r.size, 512u);
          EXPECT_TRUE(r.tailZero);
          received.push_back(r.text);
        }
      }
      return std::find(received.begin(), received.end(), text) != received.end();
    });
  }

  bool waitForFileText(const std::string& path, const std::string& text) { return device->waitForText(path, text); }

  // Matches a whole line of the programs log, not a substring.
  bool waitForProgram(const std::string& line) {
    return DeviceSandbox::waitFor([&] {
      auto log = device->programsLog();
      return std::find(log.begin(), log.end(), line) != log.end();
    });
  }

  std::string diagnostics() { return device->agentStdout() + device->agentStderr(); }

  // Optional so that `SetUp` can build the sandbox in place with `emplace`.
  std::optional<DeviceSandbox> device;
};

TEST_F(PlayerEndToEnd, PlayModeReachesThePictureShow) {
  device->startPlayer("demo");
  startAgent();

  send({"setplaymode", "--value", "1", "--interval", "20"});

  // Waits for the file to hold the new loop time before comparing its whole text.
  EXPECT_TRUE(waitForFileText("customer/config.ini", "loop_time=20")) << diagnostics();
  EXPECT_EQ(device->readFile("customer/config.ini"), "[screen]\ndisplay_mode=1\ndisplay_type=1\nloop_time=20\n");
  std::vector<std::string> demo;
  EXPECT_TRUE(waitForQueueText(DEMO_QUEUE_PROJ, "reload mode", demo)) << diagnostics();
  // Exactly one text reached the picture player's queue.
  EXPECT_EQ(demo, std::vector<std::string>{"reload mode"});
}

TEST_F(PlayerEndToEnd, DownloadLeavesTheUrlForTheDownloader) {
  device->writeFile("customer/config.ini", "[screen]\ndisplay_mode=1\ndisplay_type=1\n");
  device->startPlayer("demo");
  startAgent();
  // The URL carries quotes and a shell command around a marker file path; it must be stored
  // unchanged and never run.
  const std::string url = "http://media.example/a.jpg'; touch /customer/pwned; echo '";

  send({"downloadpicture", "--url", url, "--num", "2"});

  // The downloader is started only after the task file is written, so it is listed below.
  ASSERT_TRUE(waitForProgram("/software/picture_downloader")) << diagnostics();
  ExecResult tasks = device->shell("ls /customer/picture_cache");
  ASSERT_EQ(tasks.status, 0);
  // The task file name must contain "2_", which comes from `--num 2`.
  ASSERT_TRUE(contains(tasks.out, "2_")) << tasks.out;
  // Takes the first name that `ls` lists as the task file.
  std::string task = tasks.out.substr(0, tasks.out.find('\n'));
  // The task file holds the URL byte for byte plus a line feed.
  EXPECT_EQ(device->readFile("customer/picture_cache/" + task), url + "\n");
  // The missing marker file shows that the URL's shell text was not executed.
  EXPECT_FALSE(device->exists("customer/pwned"));
  // A picture download leaves the play configuration untouched.
  EXPECT_EQ(device->readFile("customer/config.ini"), "[screen]\ndisplay_mode=1\ndisplay_type=1\n");
}

// Only the file named by picture 3's entry is removed, the entry is emptied, and the picture
// player is told to reload.
TEST_F(PlayerEndToEnd, PictureDeletionRemovesTheFileAndReloads) {
  device->writeFile("customer/picture_config.ini", "[screen]\npicture_3_name=a.jpg\n");
  device->writeFile("customer/picture/a.jpg", "a");
  device->writeFile("customer/picture/b.jpg", "b");
  device->startPlayer("demo");
  startAgent();

  send({"delpicture", "--num", "3"});

  std::vector<std::string> demo;
  EXPECT_TRUE(waitForQueueText(DEMO_QUEUE_PROJ, "reload config", demo)) << diagnostics();
  EXPECT_TRUE(waitForProgram("/software/picture_downloader")) << diagnostics();
  EXPECT_EQ(device->readFile("customer/picture_config.ini"), "[screen]\npicture_3_name=\n");
  EXPECT_FALSE(device->exists("customer/picture/a.jpg"));
  EXPECT_TRUE(device->exists("customer/picture/b.jpg"));
}

// Brightness goes to the PWM file, color temperature to the screen configuration queue and volume
// to the video player's queue.
TEST_F(PlayerEndToEnd, PanelControlsReachPwmAndScreenConfiguration) {
  device->writeFile("customer/luma_config.ini", "[luma_7]\nLuma=60\n");
  device->startPlayer("ssplayer");
  startAgent();

  send({"setbrightness", "--value", "7"});
  send({"setcolortemp", "--value", "3"});
  send({"setvolume", "--value", "30"});

  std::vector<std::string> screenConfig, ssplayer;
  // Reads the screen configuration queue until "reload colorTemper" arrives.
  EXPECT_TRUE(waitForQueueText(SCREEN_CONFIG_QUEUE_PROJ, "reload colorTemper", screenConfig)) << diagnostics();
  EXPECT_TRUE(waitForQueueText(SSPLAYER_QUEUE_PROJ, "set_volume:30", ssplayer)) << diagnostics();
  // The file read holds "200000" followed by ten zero bytes, so the expected string must include
  // them.
  EXPECT_EQ(device->readFile("sys/class/pwm/pwmchip0/pwm0/duty_cycle"), std::string("200000") + std::string(10, '\0'));
  // Brightness and color temperature levels are stored together in the same `[screen]` section.
  EXPECT_EQ(device->readFile("customer/config.ini"), "[screen]\nluma_level=7\ncolor_temper_level=3\n");
  EXPECT_EQ(device->readFile("customer/volume.ini"), "[volume]\nvalue=30\n");
}

}  // namespace
