// Proves the device sandbox sound: the device tree is the test's directory,
// the host stays out of sight, and the broker, the device programs, ifconfig,
// the players, the queue tool and the test executor run-inside behave as the
// agent's tests rely on.
#include "built_in_broker.h"
#include "device_sandbox.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <vector>

// Handed to posix_spawn so that programs started on the host inherit this process's environment.
extern char** environ;

namespace {

using sandbox::DeviceSandbox;
using sandbox::DeviceSandboxOptions;
using sandbox::ExecResult;
using namespace std::chrono_literals;

// The agent's built-in login; the sandbox's broker accepts only this pair.
const char* const kUser = NIMBUSD_USER;
const char* const kPassword = NIMBUSD_PASSWORD;

// Both streams in one string for failure messages, stdout first.
std::string output(const ExecResult& result) { return result.out + result.err; }

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool anyLineContains(const std::vector<std::string>& lines, const std::string& part) {
  return std::any_of(lines.begin(), lines.end(), [&](const std::string& line) { return contains(line, part); });
}

// True while host process `pid` exists and has not ended (zombies have ended).
bool hostProcessAlive(pid_t pid) {
  // A pid that no longer exists leaves the file unopened and the text empty, which counts as
  // ended.
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::ostringstream contents;
  contents << stat.rdbuf();
  std::string text = contents.str();
  std::size_t close = text.rfind(") ");
  // The state letter follows the last ") ", because the command name in parentheses may itself
  // contain ") ". For "123 (sh) S 1 ..." it is 'S', which counts as alive.
  return close != std::string::npos && text.size() > close + 2 && text[close + 2] != 'Z';
}

// Keys of the System V queues listed in a /proc/sysvipc/msg text.
std::set<std::string> queueKeys(const std::string& sysvipcMsg) {
  std::set<std::string> keys;
  std::istringstream lines(sysvipcMsg);
  std::string line;
  std::getline(lines, line);  // header
  while (std::getline(lines, line)) {
    std::istringstream fields(line);
    long key = 0;
    // The key column is signed decimal. Printing it as unsigned with 0x%08x gives the form that
    // sandbox-queue key and ipcs print, so -1 becomes 0xffffffff. A line that does not start with
    // a number is skipped.
    if (fields >> key) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%08x", static_cast<unsigned>(key));
      keys.insert(hex);
    }
  }
  return keys;
}

// Read fresh on each call, so the isolation test can compare the host's queues before and after
// the device runs.
std::string hostQueueTable() {
  std::ifstream in("/proc/sysvipc/msg");
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

// Runs argv on the host (no shell) and returns its status and merged output.
ExecResult runOnHost(const std::vector<std::string>& argv) {
  // Unlike box.exec, this runs on the host, for the launcher and run-inside themselves.
  ExecResult result;
  int pipeFds[2];
  if (pipe2(pipeFds, O_CLOEXEC) != 0) return result;  // only the dup2 copies reach argv
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // stdout and stderr share the one pipe, so out holds them interleaved and err stays empty.
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  // The child reads /dev/null, so a program that reads its input sees end of file and cannot hang
  // on the test's stdin.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  std::vector<char*> args;
  for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
  args.push_back(nullptr);
  pid_t pid = 0;
  // posix_spawn does not search PATH, so argv[0] must be a path such as the launcher's.
  int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent's write end must be closed before reading; otherwise read would never see end of
  // file.
  close(pipeFds[1]);
  if (spawned != 0) {
    close(pipeFds[0]);
    return result;
  }
  // The detached launcher ("start") keeps no copy of this pipe open: its
  // output goes to DIR/launcher.log, so end of file comes when argv ends.
  char buffer[4096];
  // Output is read to end of file before waitpid, so a child that fills the pipe cannot block on
  // its write.
  ssize_t n = 0;
  while ((n = read(pipeFds[0], buffer, sizeof buffer)) > 0) result.out.append(buffer, n);
  close(pipeFds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  // A death by signal is reported the shell's way, so SIGKILL (9) gives 137.
  result.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
  return result;
}

// mosquitto_pub inside, as MQTT 3.1 with keep-alive 10 like the agent.
ExecResult publish(const DeviceSandbox& box, const std::string& clientId, const std::string& user,
                   const std::string& password) {
  std::vector<std::string> argv = {"mosquitto_pub", "-V", "mqttv31", "-h", "127.0.0.1",   "-i",
                                   clientId,        "-k", "10",      "-t", "probe/topic", "-m",
                                   "hello"};
  // With an empty user no -u or -P is passed, so the client connects anonymously.
  if (!user.empty()) argv.insert(argv.end(), {"-u", user, "-P", password});
  return box.exec(argv);
}

// ---------------------------------------------------------------- device tree

TEST(DeviceTree, EachDevicePathIsBackedByTheTestDirectory) {
  DeviceSandbox box;
  box.writeFile("mnt/video/.keep", "");  // a test that wants /mnt creates it
  box.start();
  const std::vector<std::string> files = {
      "/customer/probe.ini",
      "/software/mqtt/probe",
      "/upgrade/ota_status",
      "/etc/crontabs/root",
      "/var/spool/cron/crontabs/root",
      "/mnt/video/probe.mp4",
      "/sys/class/pwm/pwmchip0/pwm0/duty_cycle",
  };
  // Each path is written from inside and read from the host, then written from the host and read
  // from inside, so both directions go through the same file.
  for (const std::string& file : files) {
    SCOPED_TRACE(file);
    ExecResult written = box.shell("echo inside > " + file);
    ASSERT_EQ(written.status, 0) << output(written);
    EXPECT_EQ(box.readFile(file), "inside\n");
    box.writeFile(file, "outside\n");
    EXPECT_EQ(box.exec({"cat", file}).out, "outside\n");
  }
}

TEST(DeviceTree, FreshDeviceHasTheExpectedShape) {
  DeviceSandbox box;
  box.start();
  struct Case {
    const char* what;
    const char* check;  // shell test that must succeed inside
  };
  // The first case relies on no DIR/mnt having been created before start(), unlike the previous
  // test.
  const Case cases[] = {
      {"no /mnt unless DIR/mnt exists", "test ! -e /mnt/picture && test ! -e /mnt/video && test ! -e /mnt"},
      {"/software/mqtt exists", "test -d /software/mqtt"},
      {"/etc is 0755 (tcp-wrappers)", "test \"$(stat -c %a /etc)\" = 755"},
      {"/tmp is a fresh 1777 tmpfs", "test \"$(stat -c %a /tmp)\" = 1777 && test -z \"$(ls -A /tmp)\""},
      {"/usr is read-only", "! touch /usr/probe 2>/dev/null"},
      {"the duty cycle is a plain file", "test -f /sys/class/pwm/pwmchip0/pwm0/duty_cycle"},
      {"the fake crond is in /usr/sbin", "test -x /usr/sbin/crond"},
      {"the queue tool is on PATH", "command -v sandbox-queue"},
      {"the shell tools of the agent are there",
       "for t in sh ps grep wc awk cut pgrep pidof kill rm echo; do command -v $t || exit 1; done"},
      {"and work in a pipeline",
       "test \"$(echo 'inet addr:1.2.3.4' | awk '/inet addr/ {print $2}' | cut -f2 -d ':')\" = 1.2.3.4"},
  };
  // Each check runs through the shell, and status 0 means the property holds.
  for (const Case& c : cases) {
    ExecResult result = box.shell(c.check);
    EXPECT_EQ(result.status, 0) << c.what << ": " << output(result);
  }
}

TEST(DeviceTree, OptionsLeaveOutTheBrokerAndThePwm) {
  DeviceSandboxOptions options;
  options.broker = false;
  options.pwm = false;
  DeviceSandbox box(options);
  box.start();
  // With pwm off there is no /sys/class/pwm, so writing the duty cycle fails. With broker off no
  // mosquitto runs, and even the right login cannot publish.
  EXPECT_EQ(box.shell("test ! -e /sys/class/pwm").status, 0);
  EXPECT_NE(box.shell("echo 5 > /sys/class/pwm/pwmchip0/pwm0/duty_cycle").status, 0);
  EXPECT_NE(box.exec({"pgrep", "mosquitto"}).status, 0);
  EXPECT_NE(publish(box, "probe", kUser, kPassword).status, 0);
}

// ---------------------------------------------------------------- isolation

// A /customer of its own: a copy of DIR/customer at start, seen by the
// file helpers while the device runs, and full at its size.
TEST(DeviceTree, ASizedCustomerStartsAsACopyAndFillsUp) {
  DeviceSandboxOptions options;
  options.customerSize = 64 * 1024;
  DeviceSandbox box(options);
  box.writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
  box.start();
  EXPECT_EQ(box.shell("cat /customer/screenId.ini").out, "[screen]\ndeviceId=A1\n");
  box.writeFile("customer/from-host", "x");
  EXPECT_EQ(box.shell("cat /customer/from-host").out, "x");
  // dd without a count writes until the 64 KiB filesystem is full, so its output must report no
  // space.
  ExecResult fill = box.shell("dd if=/dev/zero of=/customer/filler bs=4k 2>&1");
  EXPECT_TRUE(contains(output(fill), "No space left")) << output(fill);
  // The filler is visible through the sandbox's file helpers, yet DIR/customer never gets it: the
  // device's /customer starts as a copy and is not the directory itself.
  EXPECT_TRUE(box.exists("customer/filler"));
  EXPECT_FALSE(std::filesystem::exists(box.dir() + "/customer/filler")) << "the copy's origin changed";
}

TEST(Isolation, HostFilesProcessesNetworkAndQueuesStayOutOfSight) {
  // Taken before the device exists, so a queue with the same key that was already on the host is
  // not blamed on the device.
  const std::string hostKeysBefore = hostQueueTable();
  DeviceSandbox box;
  box.start();

  // DIR lives in the host's /tmp: neither is visible inside.
  EXPECT_EQ(box.exec({"test", "-e", box.dir()}).status, 1);

  // The test executable's own command name, which a shared process namespace would list inside.
  std::ifstream selfComm("/proc/self/comm");
  std::string testComm;
  std::getline(selfComm, testComm);
  ExecResult processes = box.exec({"ps", "-e", "-o", "comm="});
  EXPECT_FALSE(contains(processes.out, testComm)) << processes.out;
  // Inside, pid 1 is bwrap, the sandbox's own init.
  EXPECT_EQ(box.exec({"cat", "/proc/1/comm"}).out, "bwrap\n");

  ExecResult links = box.exec({"ip", "-o", "link"});
  // Exactly one line: the loopback and no other interface.
  EXPECT_EQ(std::count(links.out.begin(), links.out.end(), '\n'), 1) << links.out;
  EXPECT_TRUE(contains(links.out, " lo: ")) << links.out;

  EXPECT_TRUE(queueKeys(box.exec({"cat", "/proc/sysvipc/msg"}).out).empty());
  box.createQueue(67);
  // The trailing newline is stripped so that the key compares equal to queueKeys' 0x%08x form.
  std::string insideKey = box.exec({"sandbox-queue", "key", "67"}).out;
  insideKey.erase(insideKey.find_last_not_of('\n') + 1);
  EXPECT_EQ(queueKeys(box.exec({"cat", "/proc/sysvipc/msg"}).out), std::set<std::string>{insideKey});
  // Checked only when the key was absent on the host before; otherwise the host table would list
  // it anyway.
  if (queueKeys(hostKeysBefore).count(insideKey) == 0) {
    EXPECT_EQ(queueKeys(hostQueueTable()).count(insideKey), 0u) << "queue " << insideKey << " appeared on the host";
  }
}

// ---------------------------------------------------------------- broker

TEST(Broker, AcceptsOnlyTheDeviceCredentials) {
  DeviceSandbox box;
  box.start();
  struct Case {
    const char* clientId;
    const char* user;
    const char* password;
    bool accepted;
  };
  // One accepted login and three refused ones: a wrong password, an unknown user and no
  // credentials at all.
  const Case cases[] = {
      {"probe-right", kUser, kPassword, true},
      {"probe-wrong-password", kUser, "morvane-kq7316", false},
      {"probe-other-user", "someone", kPassword, false},
      {"probe-anonymous", "", "", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.clientId);
    ExecResult result = publish(box, c.clientId, c.user, c.password);
    if (c.accepted) {
      EXPECT_EQ(result.status, 0) << output(result);
      // The CONNECT fields as the broker logs them: MQTT 3.1, clean session, keep-alive, user.
      EXPECT_TRUE(
          box.waitForText(DeviceSandbox::kBrokerLog, std::string("as ") + c.clientId + " (p1, c1, k10, u'" NIMBUSD_USER "')."));
    } else {
      EXPECT_NE(result.status, 0);
      EXPECT_TRUE(contains(result.err, "not authorised")) << output(result);  // CONNACK 5
    }
  }
  // Each refused case must be answered with CONNACK return code 5, so exactly three such lines
  // appear in the log.
  const std::vector<std::string> log = box.brokerLog();
  EXPECT_EQ(
      std::count_if(log.begin(), log.end(),
                    [](const std::string& line) { return contains(line, "Sending CONNACK to 127.0.0.1 (0, 5)"); }),
      3);
}

TEST(Broker, LogsSubscriptionsAndUnsubscriptions) {
  DeviceSandbox box;
  box.start();
  // -E makes mosquitto_sub exit once its subscription is acknowledged, so the call returns without
  // waiting for messages.
  ExecResult subscribed = box.exec({"mosquitto_sub", "-V", "mqttv31", "-h", "127.0.0.1", "-i", "probe-sub", "-u", kUser,
                                    "-P", kPassword, "-q", "1", "-t", "dev1/screen/probe", "-E"});
  ASSERT_EQ(subscribed.status, 0) << output(subscribed);
  // -c asks for a persistent session and -U sends an UNSUBSCRIBE for dev1/screen/probe; -E again
  // ends the client after the acknowledgement.
  ExecResult unsubscribed = box.exec({"mosquitto_sub", "-h", "127.0.0.1", "-i", "probe-unsub", "-u", kUser, "-P",
                                      kPassword, "-c", "-U", "dev1/screen/probe", "-E", "-t", "other"});
  ASSERT_EQ(unsubscribed.status, 0) << output(unsubscribed);
  EXPECT_TRUE(box.waitForText(DeviceSandbox::kBrokerLog, "Received SUBSCRIBE from probe-sub"));
  // The broker logs each topic of a SUBSCRIBE on a line of its own, after a tab and followed by
  // its QoS.
  EXPECT_TRUE(box.waitForText(DeviceSandbox::kBrokerLog, "\tdev1/screen/probe (QoS 1)"));
  EXPECT_TRUE(box.waitForText(DeviceSandbox::kBrokerLog, "Received UNSUBSCRIBE from probe-unsub"));
}

TEST(Broker, StopsAndStartsInsideARunningDevice) {
  DeviceSandbox box;
  box.start();
  box.stopBroker();
  ExecResult refused = publish(box, "probe-down", kUser, kPassword);
  EXPECT_NE(refused.status, 0);
  // With the broker stopped nothing listens on the port, so the connection is refused at once
  // instead of timing out.
  EXPECT_TRUE(contains(output(refused), "refused")) << output(refused);
  box.startBroker();
  EXPECT_EQ(publish(box, "probe-up", kUser, kPassword).status, 0);
}

// A frozen broker and a cut network both leave a client waiting, until the
// broker is thawed or the network is back.
TEST(Broker, PausedOrCutOffAnswersNothingUntilBack) {
  DeviceSandbox box;
  box.start();
  const std::vector<std::string> probe = {"mosquitto_pub", "-h", "127.0.0.1",   "-u", kUser,  "-P",
                                          kPassword,       "-t", "probe/topic", "-m", "hello"};
  // A paused broker keeps its socket, so the client gets no answer and is stopped at the 1.5 s
  // limit.
  box.pauseBroker();
  EXPECT_TRUE(box.exec(probe, 1500ms).timedOut);
  box.resumeBroker();
  EXPECT_EQ(box.exec(probe).status, 0);
  box.setNetwork(false);
  ExecResult cut = box.exec(probe, 1500ms);
  // A cut network may either hang or fail at once, so either outcome passes.
  EXPECT_TRUE(cut.timedOut || cut.status != 0);
  box.setNetwork(true);
  EXPECT_EQ(box.exec(probe).status, 0);
}

TEST(Broker, BuiltInBrokerNamesResolveToLoopback) {
  DeviceSandbox box;
  box.start();
  // The agent's look-up: getaddrinfo without flags for a TCP stream, first IPv4 entry.
  // (Not getent ahosts: its AI_ADDRCONFIG finds no IPv4 on a loopback-only device.)
  const std::string firstIpv4 =
      "import socket, sys\n"
      "answers = socket.getaddrinfo(sys.argv[1], None, 0, socket.SOCK_STREAM, socket.IPPROTO_TCP)\n"
      "print(next(a[4][0] for a in answers if a[0] == socket.AF_INET))\n";
  // The default brokerHosts are the agent's built-in broker names. Exactly two are expected, and
  // localhost is checked along with them.
  std::vector<std::string> names = DeviceSandboxOptions().brokerHosts;
  ASSERT_EQ(names.size(), 2u);
  names.push_back("localhost");
  for (const std::string& name : names) {
    ExecResult result = box.exec({"python3", "-c", firstIpv4, name});
    EXPECT_EQ(result.out, "127.0.0.1\n") << name << ": " << output(result);
  }
  // A name the device does not know must fail to resolve, so the names above do not resolve
  // through a catch-all.
  EXPECT_NE(box.exec({"python3", "-c", firstIpv4, "example.invalid"}).status, 0);
}

// ---------------------------------------------------------------- device programs

TEST(DevicePrograms, RecordEveryInvocation) {
  DeviceSandbox box;
  box.start();
  // Started the way the agent starts them: through the shell, in the background.
  const std::vector<std::string> invocations = {
      "/software/restart_wifi.sh",
      "/software/restart_tesela.sh",
      "/software/restart_clock.sh",
      "/software/restart_calender.sh",
      "/software/restart_show_number.sh",
      "/software/restart_ssplayer.sh",
      "/software/wakeup.sh",
      "/software/sleep.sh",
      "/software/stop_bluetooth.sh",
      "/software/restart_bluetooth.sh",
      "/software/video_launcher",
      "/software/picture_downloader",
      "/upgrade/ota_launcher",
      "/usr/sbin/crond restart",
  };
  // The trailing & puts the program in the background, so the shell returns at once. The log is
  // then polled until every invocation has written its line.
  for (const std::string& invocation : invocations) {
    ASSERT_EQ(box.shell(invocation + " &").status, 0) << invocation;
  }
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return box.programsLog().size() == invocations.size(); }))
      << box.readFile(DeviceSandbox::kProgramsLog);
  std::vector<std::string> logged = box.programsLog();
  // Compared as multisets, because background programs may log in any order.
  EXPECT_EQ(std::multiset<std::string>(logged.begin(), logged.end()),
            std::multiset<std::string>(invocations.begin(), invocations.end()));
}

TEST(DevicePrograms, AProgramTheTestSuppliedIsKept) {
  DeviceSandbox box;
  // A script the test writes before start() is run as it is, and it writes nothing to the programs
  // log.
  box.writeFile("software/wakeup.sh", "#!/bin/sh\necho own wakeup\n", 0755);
  box.start();
  EXPECT_EQ(box.exec({"/software/wakeup.sh"}).out, "own wakeup\n");
  EXPECT_TRUE(box.programsLog().empty());
}

TEST(DevicePrograms, AHeldProgramWaitsUntilReleased) {
  DeviceSandbox box;
  // The hold is set before start(), so sleep.sh blocks from its first call.
  box.holdProgram("sleep.sh", true);
  box.start();
  // touch runs only after sleep.sh returns, so /tmp/sleep-done marks the release.
  ASSERT_EQ(box.shell("(/software/sleep.sh; touch /tmp/sleep-done) >/dev/null 2>&1 &").status, 0);
  ASSERT_TRUE(box.waitForText(DeviceSandbox::kProgramsLog, "/software/sleep.sh"));
  // Checked only after the log line shows that the program was entered, so the missing marker
  // means it is still held.
  EXPECT_EQ(box.exec({"test", "-e", "/tmp/sleep-done"}).status, 1);
  box.holdProgram("sleep.sh", false);
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return box.exec({"test", "-e", "/tmp/sleep-done"}).status == 0; }));
}

TEST(DevicePrograms, IfconfigPrintsTheBusyboxFormWithTheSetAddress) {
  DeviceSandbox box;
  box.start();
  const std::string agentPipeline = "ifconfig wlan0 | awk '/inet addr/ {print $2}' | cut -f2 -d ':'";
  struct Case {
    const char* address;  // nullptr: the default
    const char* expected;
  };
  // The first case keeps the default address. The empty one makes the pipeline print nothing and
  // removes the "inet addr:" line from the raw output.
  const Case cases[] = {{nullptr, "192.168.7.23"}, {"10.20.30.40", "10.20.30.40"}, {"", ""}};
  for (const Case& c : cases) {
    if (c.address != nullptr) box.setWlanAddress(c.address);
    const std::string expected = c.expected;
    SCOPED_TRACE(expected);
    // cut ends the address with a newline, and there is none when awk found no matching line.
    EXPECT_EQ(box.shell(agentPipeline).out, expected.empty() ? "" : expected + "\n");
    ExecResult raw = box.exec({"ifconfig", "wlan0"});
    EXPECT_EQ(contains(raw.out, "inet addr:" + expected + "  Bcast:"), !expected.empty()) << raw.out;
  }
  // Only wlan0 is known, so ifconfig for any other interface fails.
  EXPECT_NE(box.exec({"ifconfig", "eth0"}).status, 0);
}

// ---------------------------------------------------------------- players

TEST(Players, EveryProcessCheckSeesAPlayerExactlyWhileItRuns) {
  DeviceSandbox box;
  box.start();
  const std::vector<std::string> players = {"demo", "ssplayer", "JpegPlayer"};
  // The three checks the agent uses, each answering "running" with status 0.
  auto checks = [&](const std::string& name) {
    // The ps pipeline counts the lines that name the player, leaving out grep itself. test turns a
    // count above zero into status 0, like the other two checks.
    return std::vector<std::pair<std::string, ExecResult>>{
        {"pgrep", box.exec({"pgrep", name})},
        {"pidof", box.exec({"pidof", name})},
        {"ps -ef | grep", box.shell("test $(ps -ef | grep " + name + " | grep -v grep | wc -l) -gt 0")},
    };
  };
  auto expectSeen = [&](const std::string& name, bool seen) {
    for (const auto& [check, result] : checks(name)) {
      EXPECT_EQ(result.status == 0, seen) << check << " " << name << ": " << output(result);
    }
  };
  // Before any player starts, all three checks must report all three players absent.
  for (const std::string& name : players) expectSeen(name, false);
  for (const std::string& name : players) {
    SCOPED_TRACE(name);
    box.startPlayer(name);
    // While one player runs, only it is seen, so starting ssplayer must not make demo or
    // JpegPlayer visible.
    for (const std::string& other : players) expectSeen(other, other == name);
    box.stopPlayer(name);
    expectSeen(name, false);
  }
}

// ---------------------------------------------------------------- queue tool

TEST(QueueTool, RoundTripsRecordsAndReportsAMissingQueue) {
  DeviceSandbox box;
  box.start();
  // Before createQueue the queue does not exist, and readQueue gives nullopt rather than an empty
  // list.
  EXPECT_EQ(box.readQueue(68), std::nullopt);
  box.createQueue(68);
  ASSERT_EQ(box.exec({"sandbox-queue", "send", "68", "quit_video"}).status, 0);
  // The optional last argument sets mtype 7; the first send used the default, 1.
  ASSERT_EQ(box.exec({"sandbox-queue", "send", "68", "set_volume:30", "7"}).status, 0);

  std::optional<std::vector<sandbox::QueueRecord>> records = box.readQueue(68);
  ASSERT_TRUE(records.has_value());
  ASSERT_EQ(records->size(), 2u);
  EXPECT_EQ((*records)[0].mtype, 1);
  // Every record carries the full 512-byte text field, zero after the text.
  EXPECT_EQ((*records)[0].size, 512u);
  EXPECT_TRUE((*records)[0].tailZero);
  EXPECT_EQ((*records)[0].text, "quit_video");
  EXPECT_EQ((*records)[1].mtype, 7);
  EXPECT_EQ((*records)[1].text, "set_volume:30");
  records = box.readQueue(68);
  ASSERT_TRUE(records.has_value());
  EXPECT_TRUE(records->empty()) << "read drains the queue";

  box.removeQueue(68);
  EXPECT_EQ(box.readQueue(68), std::nullopt);
  // Removing a queue that is already gone throws.
  EXPECT_THROW(box.removeQueue(68), std::runtime_error);
}

// ---------------------------------------------------------------- commands and lifecycle

TEST(Exec, PassesStatusAndStreamsThrough) {
  DeviceSandbox box;
  box.start();
  struct Case {
    std::vector<std::string> argv;
    int status;
    const char* out;
    const char* err;
  };
  // The cases are a plain exit with both streams, the working directory /, a shell that kills
  // itself (128 + 15 = 143) and a missing program (127, its stderr not compared).
  const Case cases[] = {
      {{"sh", "-c", "echo out; echo err >&2; exit 7"}, 7, "out\n", "err\n"},
      {{"pwd"}, 0, "/\n", ""},
      {{"sh", "-c", "kill -TERM $$"}, 128 + SIGTERM, "", ""},
      {{"/no/such/program"}, 127, "", nullptr},
  };
  for (const Case& c : cases) {
    ExecResult result = box.exec(c.argv);
    SCOPED_TRACE(c.argv.back());
    EXPECT_EQ(result.status, c.status);
    EXPECT_EQ(result.out, c.out);
    if (c.err != nullptr) {
      EXPECT_EQ(result.err, c.err);
    }
  }
  // sleep 60 with a 200 ms limit must be stopped and reported as timed out.
  ExecResult stuck = box.exec({"sleep", "60"}, 200ms);
  EXPECT_TRUE(stuck.timedOut);
  // The command stopped at its time-out is gone; only the sandbox's pid 2 sleeps.
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return box.exec({"pgrep", "-x", "sleep"}).out == "2\n"; }));
}

TEST(Lifecycle, AgentProcessIsStartedSignalledAndCollected) {
  struct Case {
    const char* script;
    int signal;  // 0: none
    int status;
    const char* out;
    const char* err;
  };
  const Case cases[] = {
      {"echo started; trap 'echo Stopping; exit 0' TERM; while :; do sleep 0.05; done", SIGTERM, 0,
       "started\nStopping\n", ""},
      {"echo started; echo failed >&2; exit 255", 0, 255, "started\n", "failed\n"},
      {"echo started; while :; do sleep 0.05; done", SIGKILL, 128 + SIGKILL, "started\n", ""},
  };
  DeviceSandbox box;
  box.start();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.script);
    // Each case starts a new agent in the same device after the previous one was collected.
    box.startAgent("/bin/sh", {"-c", c.script});
    ASSERT_TRUE(box.waitForText(DeviceSandbox::kAgentStdout, "started\n"));
    if (c.signal != 0) {
      // Still running after 50 ms: waitForExit with a limit gives nullopt rather than a status.
      EXPECT_EQ(box.waitForExit(50ms), std::nullopt);
      EXPECT_TRUE(box.sendSignal(c.signal));
    }
    // The trap turns SIGTERM into exit 0, so that case gives 0, while SIGKILL gives 128 + 9 = 137.
    EXPECT_EQ(box.waitForExit(), c.status);
    EXPECT_FALSE(box.agentRunning());
    EXPECT_EQ(box.agentStdout(), c.out);
    EXPECT_EQ(box.agentStderr(), c.err);
  }
  // No agent is left to signal, so sendSignal reports false.
  EXPECT_FALSE(box.sendSignal(SIGTERM));
}

TEST(Lifecycle, AgentGetsItsEnvironmentAndItsProcessorTimeIsMeasured) {
  DeviceSandbox box;
  box.start();
  EXPECT_EQ(box.agentCpuTime(), std::nullopt);
  box.startAgent("/bin/sh",
                 {"-c",
                  "echo $GREETING; n=0; while [ $n -lt 50000 ]; do n=$((n+1)); done; "
                  "echo busy; sleep 60"},
                 {"GREETING=hello"});
  // A long wait, because the 50000-step loop may be slow in a loaded sandbox.
  ASSERT_TRUE(box.waitForText(DeviceSandbox::kAgentStdout, "busy\n", 60s));
  EXPECT_EQ(box.agentStdout(), "hello\nbusy\n");
  std::optional<std::chrono::milliseconds> used = box.agentCpuTime();
  ASSERT_TRUE(used);
  EXPECT_GT(used->count(), 0);
}

TEST(Lifecycle, DestructionEndsTheDeviceAndRemovesItsDirectory) {
  std::string dir;
  pid_t init = 0;
  {
    DeviceSandbox box;
    box.start();
    box.startPlayer("demo");
    box.startAgent("/bin/sh", {"-c", "while :; do sleep 1; done"});
    dir = box.dir();
    init = box.initPid();
    ASSERT_TRUE(hostProcessAlive(init));
  }
  // With a player and an agent still running inside, the destructor has removed DIR and ended the
  // sandbox's init.
  EXPECT_FALSE(std::filesystem::exists(dir));
  EXPECT_FALSE(hostProcessAlive(init));
}

TEST(Lifecycle, TheDeviceDiesWithTheProcessThatStartedIt) {
  // The child reports "PID DIR" through this pipe; the parent reads it after the child has gone.
  int report[2];
  ASSERT_EQ(pipe(report), 0);
  pid_t child = fork();
  ASSERT_NE(child, -1);
  if (child == 0) {
    // A stand-in for a test process that crashes: it never cleans up.
    close(report[0]);
    try {
      DeviceSandbox box;
      box.start();
      std::string line = std::to_string(box.initPid()) + " " + box.dir() + "\n";
      // A short write or any exception makes the child exit 1 without a report, so the parse below
      // fails.
      if (write(report[1], line.data(), line.size()) != static_cast<ssize_t>(line.size())) _exit(1);
    } catch (...) {
      _exit(1);
    }
    raise(SIGKILL);
  }
  close(report[1]);
  std::string line;
  char buffer[512];
  ssize_t n = 0;
  while ((n = read(report[0], buffer, sizeof buffer)) > 0) line.append(buffer, n);
  close(report[0]);
  // Reaped so that the child does not linger as a zombie.
  waitpid(child, nullptr, 0);

  std::istringstream fields(line);
  pid_t init = 0;
  std::string dir;
  ASSERT_TRUE(fields >> init >> dir) << "the child did not start its device";
  // Polled, because the init ends only once the sandbox notices that its starter is gone. DIR is
  // then removed by the test itself.
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return !hostProcessAlive(init); }));
  std::filesystem::remove_all(dir);
}

TEST(Sandboxes, TwoRunSideBySideWithoutSharing) {
  DeviceSandbox first;
  DeviceSandbox second;
  first.start();
  second.start();
  EXPECT_EQ(publish(first, "only-in-first", kUser, kPassword).status, 0);
  EXPECT_EQ(publish(second, "only-in-second", kUser, kPassword).status, 0);
  // The trailing space stops a client id from matching as the prefix of a longer one.
  EXPECT_TRUE(first.waitForText(DeviceSandbox::kBrokerLog, "as only-in-first "));
  EXPECT_TRUE(second.waitForText(DeviceSandbox::kBrokerLog, "as only-in-second "));
  EXPECT_FALSE(anyLineContains(first.brokerLog(), "only-in-second"));
  EXPECT_FALSE(anyLineContains(second.brokerLog(), "only-in-first"));

  first.createQueue(67);
  first.startPlayer("ssplayer");
  ASSERT_EQ(first.shell("echo first > /customer/screenId.ini").status, 0);
  // The queue, the player and the /customer write in the first device must leave the second
  // untouched.
  EXPECT_EQ(second.readQueue(67), std::nullopt);
  EXPECT_NE(second.exec({"pgrep", "ssplayer"}).status, 0);
  EXPECT_FALSE(second.exists("customer/screenId.ini"));
}

// A fleet's device: another device's network (its loopback broker), but
// files, processes and queues of its own.
TEST(Sandboxes, ADeviceJoinsAnothersNetworkOnly) {
  DeviceSandbox hub;
  hub.start();
  const std::string launcher = DeviceSandbox::launcherPath();
  const std::string dir = hub.dir() + "/screen";
  // Declared after hub, so its destructor runs first and stops the screen device before the hub
  // whose namespace it joined.
  struct StopOnExit {
    std::vector<std::string> stop;
    ~StopOnExit() { runOnHost(stop); }
  } guard{{launcher, "stop", dir}};
  // --no-broker gives the screen no mosquitto, and --net-of joins the hub's network namespace.
  ExecResult started = runOnHost({launcher, "start", dir, "--no-broker", "--net-of", hub.dir()});
  ASSERT_EQ(started.status, 0) << started.out;
  const auto inScreen = [&](const std::vector<std::string>& argv) {
    std::vector<std::string> all = {launcher, "exec", dir, "--"};
    all.insert(all.end(), argv.begin(), argv.end());
    return runOnHost(all);
  };

  ExecResult published = inScreen({"mosquitto_pub", "-h", "127.0.0.1", "-i", "from-screen", "-u", kUser, "-P",
                                   kPassword, "-t", "probe/topic", "-m", "hello"});
  EXPECT_EQ(published.status, 0) << published.out;
  EXPECT_TRUE(hub.waitForText(DeviceSandbox::kBrokerLog, "as from-screen "));

  hub.createQueue(67);
  hub.startPlayer("ssplayer");
  ASSERT_EQ(hub.shell("echo hub > /customer/screenId.ini").status, 0);
  EXPECT_NE(inScreen({"pgrep", "ssplayer"}).status, 0);
  EXPECT_NE(inScreen({"pgrep", "mosquitto"}).status, 0);
  // ipcs -q prints each key as 0x…; none appears, so the hub's queue 67 is not shared.
  EXPECT_FALSE(contains(inScreen({"ipcs", "-q"}).out, "0x"));
  EXPECT_NE(inScreen({"cat", "/customer/screenId.ini"}).status, 0);

  // --net-of naming a directory where no device runs must fail with this message.
  ExecResult orphan = runOnHost({launcher, "start", dir + "2", "--no-broker", "--net-of", hub.dir() + "/none"});
  EXPECT_NE(orphan.status, 0);
  EXPECT_TRUE(contains(orphan.out, "--net-of: no device runs in")) << orphan.out;
}

// ---------------------------------------------------------------- the launcher by hand

TEST(Launcher, StartExecStopFromAShell) {
  const std::string launcher = DeviceSandbox::launcherPath();
  ExecResult help = runOnHost({launcher, "--help"});
  EXPECT_EQ(help.status, 0);
  EXPECT_TRUE(contains(help.out, "start DIR")) << help.out;

  DeviceSandbox holder;  // only for its directory; it is never started
  const std::string dir = holder.dir() + "/device";
  struct StopOnExit {
    std::vector<std::string> stop;
    ~StopOnExit() { runOnHost(stop); }
  } guard{{launcher, "stop", dir}};

  // --broker-host adds a name that must resolve inside, checked with getent below.
  ExecResult started =
      runOnHost({launcher, "start", dir, "--env", DeviceSandbox::envFilePath(), "--broker-host", "broker.test"});
  ASSERT_EQ(started.status, 0) << started.out;
  // start prints the device's DIR and a ready exec command line for it.
  EXPECT_TRUE(contains(started.out, "DIR=" + dir)) << started.out;
  EXPECT_TRUE(contains(started.out, "exec " + dir + " -- ")) << started.out;

  EXPECT_EQ(runOnHost({launcher, "exec", dir, "--", "cat", "/etc/hostname"}).out, "nimbus-device\n");
  EXPECT_EQ(runOnHost({launcher, "exec", dir, "--", "sh", "-c", "exit 7"}).status, 7);
  EXPECT_EQ(runOnHost({launcher, "exec", dir, "--", "getent", "hosts", "broker.test"}).status, 0);
  EXPECT_EQ(runOnHost({launcher, "player", dir, "start", "demo"}).status, 0);
  EXPECT_EQ(runOnHost({launcher, "exec", dir, "--", "pidof", "demo"}).status, 0);
  EXPECT_EQ(runOnHost({launcher, "broker", dir, "restart"}).status, 0);
  EXPECT_EQ(runOnHost({launcher, "status", dir}).status, 0);

  // Read before stop, after which the init must no longer exist on the host.
  std::ifstream pidFile(dir + "/sandbox/run/sandbox.pid");
  pid_t init = 0;
  pidFile >> init;
  ExecResult stopped = runOnHost({launcher, "stop", dir});
  EXPECT_EQ(stopped.status, 0) << stopped.out;
  // status exits non-zero once the device is stopped.
  EXPECT_NE(runOnHost({launcher, "status", dir}).status, 0);
  EXPECT_FALSE(hostProcessAlive(init));
  EXPECT_NE(runOnHost({launcher, "exec", dir, "--", "true"}).status, 0);
}

// ---------------------------------------------------------------- run-inside

std::string runInsidePath() {
  // run-inside sits in the launcher's directory.
  return std::filesystem::path(DeviceSandbox::launcherPath()).parent_path() / "run-inside";
}

// A program for run-inside in a directory of its own, and a TMPDIR for its
// device directories, both under `base`.
struct InsideProgram {
  std::string path;
  std::string tmp;
  InsideProgram(const std::string& base, const std::string& script) : path(base + "/bin/probe"), tmp(base + "/tmp") {
    std::filesystem::create_directories(base + "/bin");
    std::filesystem::create_directories(tmp);
    std::ofstream(path) << script;
    // Made executable so that run-inside can start it directly.
    std::filesystem::permissions(path, std::filesystem::perms(0755));
  }
  // run-inside OPTIONS... PROGRAM ARGS..., with TMPDIR set.
  std::vector<std::string> command(const std::vector<std::string>& options,
                                   const std::vector<std::string>& args = {}) const {
    // /usr/bin/env sets TMPDIR for run-inside alone, so its device directories land under tmp,
    // where the tests can watch them.
    std::vector<std::string> argv = {"/usr/bin/env", "TMPDIR=" + tmp, runInsidePath()};
    argv.insert(argv.end(), options.begin(), options.end());
    argv.push_back(path);
    argv.insert(argv.end(), args.begin(), args.end());
    return argv;
  }
};

TEST(RunInside, RunsTheProgramOnAFreshDeviceAndRemovesIt) {
  DeviceSandbox holder;  // only for its directory; it is never started
  InsideProgram probe(holder.dir(), R"(#!/bin/sh
echo "$(hostname) $*"
ls -A /mnt
test -d /mnt && echo "empty /mnt"
test -e /sys/class/pwm || echo "no pwm"
touch "${0%/*}/written" 2>/dev/null || echo "read-only"
pgrep -x mosquitto >/dev/null || echo "no broker"
exit 7
)");
  // The "a b" argument stays one argument, and $* prints it joined with c.
  ExecResult result = runOnHost(probe.command({"--no-broker", "--no-pwm"}, {"a b", "c"}));
  EXPECT_EQ(result.status, 7) << result.out;
  // Hostname and arguments, an empty listing of /mnt, then an empty /mnt exists, no PWM, the
  // program's directory read-only and no broker.
  EXPECT_EQ(result.out, "nimbus-device a b c\nempty /mnt\nno pwm\nread-only\nno broker\n");
  // The program's exit status 7 is passed on, and the device directory is gone afterwards.
  EXPECT_TRUE(std::filesystem::is_empty(probe.tmp));
}

TEST(RunInside, TheDeviceDiesWithItEvenWhenItIsKilled) {
  for (int signal : {SIGTERM, SIGKILL}) {
    SCOPED_TRACE(signal);
    DeviceSandbox holder;
    InsideProgram probe(holder.dir(), "#!/bin/sh\nexec sleep 600\n");
    std::vector<std::string> argv = probe.command({"--no-broker"});
    std::vector<char*> args;
    for (const std::string& arg : argv) args.push_back(const_cast<char*>(arg.c_str()));
    args.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The wrapper's stdout goes to /dev/null; its stderr stays the test's.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    pid_t wrapper = 0;
    ASSERT_EQ(posix_spawn(&wrapper, args[0], &actions, nullptr, args.data(), environ), 0);
    posix_spawn_file_actions_destroy(&actions);

    // The device is ready once its launcher has written its own pid file.
    pid_t init = 0;
    // Polls TMPDIR for a device whose launcher.pid exists, then reads that device's sandbox.pid.
    ASSERT_TRUE(DeviceSandbox::waitFor([&] {
      for (const auto& dir : std::filesystem::directory_iterator(probe.tmp)) {
        if (!std::filesystem::exists(dir.path() / "sandbox/run/launcher.pid")) continue;
        std::ifstream(dir.path() / "sandbox/run/sandbox.pid") >> init;
      }
      return init > 0;
    }));
    // The signal goes to run-inside itself, not to the device. In both cases the device's init
    // must end.
    kill(wrapper, signal);
    waitpid(wrapper, nullptr, 0);
    EXPECT_TRUE(DeviceSandbox::waitFor([&] { return !hostProcessAlive(init); }));
    // Cleanup is checked only after SIGTERM; a process killed with SIGKILL runs no code of its
    // own, and holder's destructor removes whatever is left.
    if (signal == SIGTERM) {
      EXPECT_TRUE(std::filesystem::is_empty(probe.tmp));  // cleaned up
    }
  }
}

}  // namespace
