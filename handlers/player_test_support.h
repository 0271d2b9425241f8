// Test support for the player-facing handlers, for test programs that run
// INSIDE a device sandbox (see player_sandbox_run): commands built with the
// generated builders and verified as the dispatch does, the device files
// reset and read, the players started and stopped, the local queues drained
// and read back, and the device programs' invocation log.
#ifndef NIMBUSD_HANDLERS_PLAYER_TEST_SUPPORT_H
#define NIMBUSD_HANDLERS_PLAYER_TEST_SUPPORT_H

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handlers/handlers.h"

namespace playertest {

namespace msg = lumora::cloud::msg;

// ---- commands

// A verified command message; payload() is what the dispatch hands over.
class Command {
 public:
  explicit Command(std::vector<uint8_t> bytes);
  const Payload* payload() const;

 private:
  std::vector<uint8_t> bytes_;
};

// A string field: absent, or the given bytes (which may hold NULs).
using Field = std::optional<std::string>;

Command setPlayMode(int64_t value, int32_t sn = 0, int64_t interval = 0, Field screenid = "s1");
Command playSync(int64_t value, Field screenid = "s1");
Command downloadPicture(Field url, int32_t num, Field name = "n.jpg", int64_t tmstamp = 99,
                        Field screenid = "s1");
Command downloadVideo(Field url, int32_t num, Field name = "n.mp4", int64_t tmstamp = 99,
                      Field screenid = "s1");
Command delPicture(int32_t num, Field screenid = "s1");
Command delVideo(int32_t num, Field screenid = "s1");
Command setBrightness(int64_t value, Field screenid = "s1");
Command setColorTemp(int64_t value, Field screenid = "s1");
Command turnOn(int64_t value, Field screenid = "s1");
Command setVolume(int64_t value, Field screenid = "s1");
// A payload whose tag names a table that is absent.
Command withoutTable(msg::Payloads type);

// ---- the device

// True inside the device sandbox (its host name and its programs log).
bool inDeviceSandbox();

// Empties /customer (then makes the four media and task directories),
// removes /mnt/picture and /mnt/video, stops the players, empties the
// programs log and the handlers' lists, removes the local queues, sets the
// PWM duty cycle file (when present) to "0".
void resetDevice();

// The whole file, or nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path);
// Writes the whole file, creating its parent directories.
void writeFile(const std::string& path, const std::string& content);
// Every regular file and directory under `root`, as paths, sorted.
std::set<std::string> listTree(const std::string& root);
// The names of the entries of a directory, sorted.
std::vector<std::string> listDir(const std::string& dir);

// Starts / stops a player process ("demo", "ssplayer").
void startPlayer(const std::string& name);
void stopPlayer(const std::string& name);
// Starts the players named in a blank-separated list, e.g. "demo ssplayer".
void startPlayers(const std::string& names);

// What the handlers' texts and started programs came to.
struct Effects {
  std::vector<std::string> demo;          // texts received on the demo queue
  std::vector<std::string> ssplayer;      // ... on the ssplayer queue
  std::vector<std::string> screenConfig;  // ... on the screen-configuration queue
  std::vector<std::string> programs;      // device programs started, sorted
};

// Drains lstMsg and lstScreenConfigMsg onto the three queues as the main
// loop does, reads every record back (checking type 1 and the 512-byte,
// zero-padded text), waits until every program started in the background
// has ended, and reads the programs log.
Effects collectEffects();

// Waits (bounded) until no process but the sandbox's own, this test and the
// players is alive.
void waitForBackgroundPrograms();

// ---- diagnostics

// Standard output written while `action` ran.
std::string stdoutOf(const std::function<void()>& action);

// Log lines ("INFO text" / "ERROR text") of the root category since the
// last call of clearLog(); the first call installs the capture.
std::vector<std::string> logLines();
void clearLog();

// The fixture of the handler tests: refuses to run outside the sandbox, and
// resets the device and the log before every test.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace playertest

#endif  // NIMBUSD_HANDLERS_PLAYER_TEST_SUPPORT_H
