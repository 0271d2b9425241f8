// Support of the test programs that run INSIDE the device sandbox (started
// by sandbox/run-inside): they call the agent's functions directly and
// look at the device's real files, processes, queues, programs log and
// console output.
//
// The library brings its own main(), which refuses to run the tests outside
// the sandbox (listing them is allowed). It is built once per program
// (nimbusd_device_inside_library in cmake/testing.cmake); compiled
// for the reduced program (NIMBUSD_BASIC) it leaves out what that program
// lacks: the video player's queue, setVolume() and delVideo().
//
// Helpers that set the device up throw std::runtime_error when they fail;
// helpers that observe return what they saw.
#ifndef NIMBUSD_TESTS_SANDBOX_DEVICE_INSIDE_H
#define NIMBUSD_TESTS_SANDBOX_DEVICE_INSIDE_H

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "handlers/handlers.h"
#include "sandbox_guard.h"

namespace devicetest {

namespace msg = lumora::cloud::msg;
using Lines = std::vector<std::string>;
using std::chrono::milliseconds;

// ---- commands

// A finished cloud message; payload() verifies it as the dispatch does (a
// failure is a test failure) and gives its root, valid while the Command lives.
class Command {
 public:
  explicit Command(std::vector<uint8_t> bytes);
  const Payload* payload() const;

 private:
  std::vector<uint8_t> bytes_;
};

// The message whose payload has tag `type` and the table made by
// `build(builder)` (a null offset: the tag without a table).
template <typename Build>
Command buildCommand(msg::Payloads type, Build build) {
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<void> table = build(builder);
  builder.Finish(msg::CreatePayload(builder, type, table));
  const uint8_t* bytes = builder.GetBufferPointer();
  return Command(std::vector<uint8_t>(bytes, bytes + builder.GetSize()));
}

// A payload whose tag names a table that is absent.
Command withoutTable(msg::Payloads type);

// A string field: absent, or the given bytes (which may hold NULs).
using Field = std::optional<std::string>;

// The player-facing commands, with the fields that their handlers read.
Command setPlayMode(int64_t value, int32_t sn = 0, int64_t interval = 0, Field screenid = "s1");
Command playSync(int64_t value, Field screenid = "s1");
Command downloadPicture(Field url, int32_t num, Field name = "n.jpg", int64_t tmstamp = 99, Field screenid = "s1");
Command downloadVideo(Field url, int32_t num, Field name = "n.mp4", int64_t tmstamp = 99, Field screenid = "s1");
Command delPicture(int32_t num, Field screenid = "s1");
Command setBrightness(int64_t value, Field screenid = "s1");
Command setColorTemp(int64_t value, Field screenid = "s1");
Command turnOn(int64_t value, Field screenid = "s1");
#ifndef NIMBUSD_BASIC
Command delVideo(int32_t num, Field screenid = "s1");
Command setVolume(int64_t value, Field screenid = "s1");
#endif

// ---- console output and log

// What a call printed on standard output (its own lines and those of the
// commands it ran, up to its return) and what it logged to the root
// category, one "PRIORITY text" line per entry.
struct Output {
  std::string printed;
  std::string logged;
  bool printedLine(const std::string& line) const;  // a whole line of `printed`
  bool loggedLine(const std::string& line) const;   // a whole line of `logged`
  Lines logLines() const;                           // the lines of `logged`
  std::string lastLogLine() const;                  // "" when nothing was logged
};

// Runs `call` with standard output and the root log category captured.
Output capture(const std::function<void()>& call);

// ---- files

// The whole file, or nullopt when it does not exist.
std::optional<std::string> readFile(const std::string& path);
bool fileExists(const std::string& path);
// Writes the whole file, creating its parent directories.
void writeFile(const std::string& path, const std::string& content);
// Removes the file if it exists.
void removeFile(const std::string& path);
// Every file and directory under `root`, as paths (empty when it is missing).
std::set<std::string> listTree(const std::string& root);
// The names of the entries of a directory, sorted (empty when it is missing).
Lines listDir(const std::string& dir);

// ---- waiting

inline constexpr milliseconds kWaitTimeout{5000};

// Polls `condition` every 20 ms until it holds (true) or `timeout` passes (false).
bool waitFor(const std::function<bool()>& condition, milliseconds timeout = kWaitTimeout);

// ---- device programs and players

// "PATH ARGS" of each device program started since the last clear, in order.
Lines programsLog();
// The same, once it holds `count` lines (programs started in the background
// log a little later), or after kWaitTimeout.
Lines programsLog(size_t count);
void clearProgramsLog();

// Starts a player, or any process called `name` (a copy of a real binary
// under that name, e.g. "demo", "ssplayer", "crond"); returns once it runs
// under its name. Starting a running one or stopping a stopped one does nothing.
void startPlayer(const std::string& name);
void stopPlayer(const std::string& name);
// Starts the players named in a blank-separated list, e.g. "demo ssplayer".
void startPlayers(const std::string& names);
// Whether a process of exactly this name runs (pgrep -x).
bool processRuns(const std::string& name);

// Waits (20 s at most, a test failure then) until no process is alive but
// the sandbox's own, its broker, this test and the players it started: the
// programs that the handlers started in the background have ended.
void waitForBackgroundPrograms();

// ---- the local queues, keyed ftok("/tmp", projId)

// One record received from a queue.
struct QueueRecord {
  long mtype = 0;
  size_t size = 0;        // bytes of the text field as received
  bool tailZero = false;  // every byte after the text's NUL is zero
  std::string text;       // up to the first NUL
};

// Receives every record waiting on the queue, without blocking; empty when
// the queue does not exist.
std::vector<QueueRecord> readQueue(int projId);
bool queueExists(int projId);
// Removes the queue if it exists.
void removeQueue(int projId);

// What the handlers' texts and started programs came to.
struct Effects {
  Lines demo;          // texts received on the demo queue
  Lines ssplayer;      // ... on the ssplayer queue (none in the reduced program)
  Lines screenConfig;  // ... on the screen-configuration queue
  Lines programs;      // device programs started, sorted
};

// Drains lstMsg and lstScreenConfigMsg onto the queues as the main loop
// does, reads every record back (a record that is not of type 1 with a
// 512-byte, zero-padded text is a test failure), waits for the background
// programs and reads the programs log.
Effects collectEffects();

// ---- the device as a whole

// inDeviceSandbox(): see sandbox_guard.h.

// Empties /customer (then makes the four media and task directories),
// removes /mnt/picture and /mnt/video, stops the players, empties the
// programs log and the handlers' lists, removes the local queues, sets the
// PWM duty cycle file (when present) to "0". Throws outside the sandbox.
void resetDevice();

// Fixture of the tests that need the device as resetDevice() leaves it.
class DeviceTest : public ::testing::Test {
 protected:
  void SetUp() override;
};

}  // namespace devicetest

#endif  // NIMBUSD_TESTS_SANDBOX_DEVICE_INSIDE_H
