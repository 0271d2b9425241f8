// The start-up script and the supervisor on a sandboxed device with its
// broker, both run by busybox sh as on the screen: start, restart after a
// kill with back-off, the growing jittered delays of a broker outage, the
// orderly stop, and one agent however often "start" is called.
//
// Delays are shortened through /etc/default/nimbusd; the checks read the
// supervisor's log of starts (its recorded waits and times), not the wall
// clock.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <fstream>
#include <iostream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::DeviceSandboxOptions;
using sandbox::ExecResult;
using std::chrono::milliseconds;

constexpr const char* kStartsLog = "sandbox/starts.log";   // DIR-relative
constexpr const char* kOutput = "sandbox/supervisor.out";  // DIR-relative
constexpr const char* kPidFile = "/run/nimbusd.pid";
constexpr const char* kAgentPidFile = "/run/nimbusd-agent.pid";
constexpr milliseconds kLong{60000};

// One line of the starts log: "start UPTIME EPOCH WAIT DELAY PID" or
// "exit UPTIME EPOCH STATUS RAN".
struct Event {
  std::string kind;
  double uptime = 0;
  double wait = 0;   // start: seconds waited before it
  double delay = 0;  // start: the base delay the wait was drawn from
  std::string pid;   // start: the agent's
  int status = 0;    // exit
};

std::vector<Event> parseEvents(const std::vector<std::string>& lines) {
  std::vector<Event> events;
  for (const std::string& line : lines) {
    std::istringstream in(line);
    Event e;
    double epoch = 0;
    in >> e.kind >> e.uptime >> epoch;
    if (e.kind == "start") {
      in >> e.wait >> e.delay >> e.pid;
    } else {
      in >> e.status;
    }
    events.push_back(e);
  }
  return events;
}

std::vector<Event> startsOf(const std::vector<Event>& events) {
  std::vector<Event> starts;
  std::copy_if(events.begin(), events.end(), std::back_inserter(starts),
               [](const Event& e) { return e.kind == "start"; });
  return starts;
}

class SupervisorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    DeviceSandboxOptions options;
    options.readOnlyBinds = {{std::string(DEPLOY_DIR) + "/init.d/nimbusd", "/etc/init.d/nimbusd"}};
    device.emplace(options);
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
    std::ifstream supervisor(std::string(DEPLOY_DIR) + "/nimbusd-supervisor");
    std::ostringstream text;
    text << supervisor.rdbuf();
    device->writeFile("software/mqtt/nimbusd-supervisor", text.str(), 0755);
  }

  void TearDown() override {
    if (HasFailure()) {
      std::cerr << "starts log:\n"
                << device->readFile(kStartsLog) << "supervisor output:\n"
                << device->readFile(kOutput) << "processes:\n"
                << device->exec({"ps", "-eo", "pid,args"}).out;
    }
  }

  // Starts the device; the init script will run with these delays.
  void startDevice(const std::string& minDelay, const std::string& maxDelay,
                   const std::string& resetAfter) {
    settings = {"NIMBUSD_PROGRAM=" + std::string(DeviceSandbox::kAgentPath),
                "NIMBUSD_SHELL=busybox sh",
                "NIMBUSD_OUTPUT=/opt/sandbox/supervisor.out",
                "NIMBUSD_STARTS_LOG=/opt/sandbox/starts.log",
                std::string("NIMBUSD_PIDFILE=") + kPidFile,
                std::string("NIMBUSD_AGENT_PIDFILE=") + kAgentPidFile,
                "NIMBUSD_MIN_DELAY=" + minDelay,
                "NIMBUSD_MAX_DELAY=" + maxDelay,
                "NIMBUSD_RESET_AFTER=" + resetAfter};
    device->start();
  }

  // Replaces (or adds) the setting NAME=value.
  void set(const std::string& name, const std::string& value) {
    auto same = [&](const std::string& s) { return s.rfind(name + "=", 0) == 0; };
    settings.erase(std::remove_if(settings.begin(), settings.end(), same), settings.end());
    settings.push_back(name + "=" + value);
  }

  // The supervisor's diagnostics so far, one line each.
  std::vector<std::string> said() const { return device->lines(kOutput); }

  // A command line running `script` by busybox sh with the settings.
  std::string withSettings(const std::string& script) const {
    std::string line = "env";
    for (const std::string& s : settings) line += " '" + s + "'";
    return line + " busybox sh " + script;
  }
  std::string initCommand(const std::string& command) const {
    return withSettings("/etc/init.d/nimbusd " + command);
  }

  ExecResult initScript(const std::string& command) const {
    return device->shell(initCommand(command), kLong);
  }

  std::vector<Event> events() const { return parseEvents(device->lines(kStartsLog)); }

  bool waitForStarts(std::size_t count) const {
    return DeviceSandbox::waitFor([&] { return startsOf(events()).size() >= count; }, kLong);
  }

  // Connections of the agent as the broker logged them.
  int connections() const {
    int n = 0;
    for (const std::string& line : device->brokerLog()) {
      if (line.find("New client connected") != std::string::npos &&
          line.find(" as pad_A1") != std::string::npos)
        n++;
    }
    return n;
  }
  bool waitForConnections(int count) const {
    return DeviceSandbox::waitFor([&] { return connections() >= count; }, kLong);
  }

  // Command lines of the supervisors and agents running inside.
  // The command lines of the supervisors and agents running on the device. A
  // child that an agent has forked for a command, caught before its exec,
  // still shows the agent's command line: it is not counted.
  std::vector<std::string> ours() const {
    struct Process {
      std::string pid, ppid, args;
    };
    std::vector<Process> matching;
    std::istringstream in(device->exec({"ps", "-eo", "pid=,ppid=,args="}).out);
    for (std::string line; std::getline(in, line);) {
      std::istringstream fields(line);
      Process p;
      fields >> p.pid >> p.ppid;
      std::getline(fields >> std::ws, p.args);
      if (p.args.find("nimbusd-supervisor") != std::string::npos ||
          p.args.find(DeviceSandbox::kAgentPath) != std::string::npos) {
        matching.push_back(p);
      }
    }
    std::vector<std::string> found;
    for (const Process& p : matching) {
      bool forkedByAnAgent = std::any_of(matching.begin(), matching.end(), [&](const Process& parent) {
        return parent.pid == p.ppid && parent.args == p.args;
      });
      if (!forkedByAnAgent) found.push_back(p.args);
    }
    return found;
  }
  int count(const std::string& part) const {
    std::vector<std::string> all = ours();
    return static_cast<int>(std::count_if(all.begin(), all.end(), [&](const std::string& l) {
      return l.find(part) != std::string::npos;
    }));
  }

  // The running agent's pid, from its pid file (which the supervisor writes
  // just after the launch: the agent may have connected already).
  std::string agentPid() const {
    std::string pid;
    DeviceSandbox::waitFor([&] {
      pid = device->exec({"cat", kAgentPidFile}).out;
      pid = pid.substr(0, pid.find('\n'));
      return !pid.empty();
    });
    return pid;
  }

  void stopAndExpectNothingLeft() {
    ExecResult stop = initScript("stop");
    EXPECT_EQ(stop.status, 0) << stop.out << stop.err;
    EXPECT_EQ(ours(), std::vector<std::string>{});
    EXPECT_NE(device->exec({"test", "-e", kPidFile}).status, 0) << "stale supervisor pid file";
    EXPECT_NE(device->exec({"test", "-e", kAgentPidFile}).status, 0) << "stale agent pid file";
    EXPECT_EQ(initScript("status").status, 3);
  }

  std::optional<DeviceSandbox> device;

  std::vector<std::string> settings;
};

TEST_F(SupervisorTest, StartsTheAgentAndStartsItAgainAfterAKill) {
  startDevice("1", "8", "60");
  ExecResult start = initScript("start");
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  ASSERT_TRUE(waitForConnections(1));
  ExecResult status = initScript("status");
  EXPECT_EQ(status.status, 0);
  EXPECT_NE(status.out.find("nimbusd is running (supervisor pid"), std::string::npos) << status.out;

  std::string first = agentPid();
  ASSERT_EQ(device->exec({"kill", "-9", first}).status, 0);
  ASSERT_TRUE(waitForConnections(2));
  ASSERT_TRUE(waitForStarts(2));  // the supervisor records a start after launching it

  std::vector<Event> all = events();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(all[1].kind, "exit");
  EXPECT_EQ(all[1].status, 128 + SIGKILL);
  std::vector<Event> starts = startsOf(all);
  EXPECT_EQ(starts[0].wait, 0);
  // The first restart draws its wait from [min/2, min].
  EXPECT_EQ(starts[1].delay, 1);
  EXPECT_GE(starts[1].wait, 0.5);
  EXPECT_LE(starts[1].wait, 1.0);
  EXPECT_GE(starts[1].uptime - all[1].uptime, starts[1].wait - 0.05);
  EXPECT_NE(agentPid(), first);

  stopAndExpectNothingLeft();
  // The agent had its orderly stop: it said goodbye to the broker.
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "Received DISCONNECT from pad_A1"));
}

TEST_F(SupervisorTest, BrokerOutageGrowsJitteredDelaysUntilTheBrokerReturns) {
  startDevice("0.4", "1.6", "5");
  ASSERT_EQ(initScript("start").status, 0);
  ASSERT_TRUE(waitForConnections(1));

  device->stopBroker();
  // Starts after the outage: bases 0.4, 0.8, 1.6, 1.6 (capped).
  ASSERT_TRUE(waitForStarts(6));
  device->startBroker();
  ASSERT_TRUE(waitForConnections(2));

  std::vector<Event> all = events();
  std::vector<Event> starts = startsOf(all);
  const double bases[] = {0.4, 0.8, 1.6, 1.6, 1.6};
  std::vector<double> ratios;
  for (std::size_t i = 1; i < 6; i++) {
    SCOPED_TRACE("start " + std::to_string(i));
    EXPECT_DOUBLE_EQ(starts[i].delay, bases[i - 1]);
    EXPECT_GE(starts[i].wait, starts[i].delay / 2 - 0.01);
    EXPECT_LE(starts[i].wait, starts[i].delay + 0.01);
    EXPECT_GT(starts[i].uptime - starts[i - 1].uptime, starts[i].wait - 0.05);
    ratios.push_back(starts[i].wait / starts[i].delay);
  }
  // Jitter: the waits are not a fixed fraction of their delays.
  EXPECT_GT(*std::max_element(ratios.begin(), ratios.end()) -
                *std::min_element(ratios.begin(), ratios.end()),
            0.01);
  // Each run ended with the agent's status -1, the first one too.
  for (const Event& e : all) {
    if (e.kind == "exit") {
      EXPECT_EQ(e.status, 255);
    }
  }

  // A run longer than NIMBUSD_RESET_AFTER brings the delay back to the minimum.
  const std::string connected = agentPid();
  auto startOfConnected = [&] {
    std::vector<Event> now = startsOf(events());
    return std::find_if(now.begin(), now.end(),
                        [&](const Event& e) { return e.pid == connected; }) -
           now.begin();
  };
  // (the supervisor records a start after launching the agent)
  ASSERT_TRUE(DeviceSandbox::waitFor([&] {
    return static_cast<std::size_t>(startOfConnected()) < startsOf(events()).size();
  })) << "no start of agent "
      << connected;
  const std::size_t index = startOfConnected();
  const double startedAt = startsOf(events())[index].uptime;
  ASSERT_TRUE(DeviceSandbox::waitFor(
      [&] {
        return std::stod(device->exec({"cat", "/proc/uptime"}).out) - startedAt > 5.5;
      },
      kLong));
  ASSERT_EQ(device->exec({"kill", "-9", connected}).status, 0);
  ASSERT_TRUE(waitForStarts(index + 2));
  EXPECT_DOUBLE_EQ(startsOf(events())[index + 1].delay, 0.4);

  stopAndExpectNothingLeft();
}

TEST_F(SupervisorTest, StopDuringTheWaitEndsTheSupervisorAtOnce) {
  startDevice("60", "60", "60");
  device->stopBroker();
  ASSERT_EQ(initScript("start").status, 0);
  // The agent cannot connect and exits; the supervisor waits 30 to 60 s.
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return events().size() >= 2; }, kLong));
  ExecResult stop = initScript("stop");
  EXPECT_EQ(stop.out.find("killing"), std::string::npos) << stop.out;
  EXPECT_EQ(stop.err.find("killing"), std::string::npos) << stop.err;
  EXPECT_EQ(startsOf(events()).size(), 1u);
  stopAndExpectNothingLeft();
}

TEST_F(SupervisorTest, StartTwiceGivesOneAgentAndStopEndsAnOrphan) {
  startDevice("1", "8", "60");
  // Two at once, then a third.
  ExecResult both =
      device->shell(initCommand("start") + " & " + initCommand("start") + "; wait", kLong);
  ASSERT_EQ(both.status, 0) << both.out << both.err;
  ExecResult again = initScript("start");
  EXPECT_NE(again.out.find("already running"), std::string::npos) << again.out;
  ASSERT_TRUE(waitForConnections(1));
  // The supervisor itself refuses to run twice (fleets start it without the script).
  ExecResult second = device->shell(withSettings("/software/mqtt/nimbusd-supervisor"), kLong);
  EXPECT_EQ(second.status, 1);
  EXPECT_NE(second.err.find("already running"), std::string::npos) << second.err;
  EXPECT_EQ(count("nimbusd-supervisor"), 1);
  EXPECT_EQ(count(DeviceSandbox::kAgentPath), 1);
  EXPECT_EQ(startsOf(events()).size(), 1u);

  // A supervisor killed outright leaves its agent running: stop ends it too.
  std::string supervisor = device->exec({"cat", kPidFile}).out;
  ASSERT_EQ(device->exec({"kill", "-9", supervisor.substr(0, supervisor.find('\n'))}).status, 0);
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return count("nimbusd-supervisor") == 0; }));
  EXPECT_EQ(count(DeviceSandbox::kAgentPath), 1);
  stopAndExpectNothingLeft();
}

// The waits the supervisor announced after lines holding `part`.
std::vector<double> waitsAfter(const std::vector<std::string>& lines, const std::string& part) {
  std::vector<double> waits;
  const std::string again = "; starting it again in ";
  for (const std::string& line : lines) {
    size_t at = line.find(again);
    if (line.find(part) != std::string::npos && at != std::string::npos)
      waits.push_back(std::stod(line.substr(at + again.size())));
  }
  return waits;
}

TEST_F(SupervisorTest, AProgramThatCannotRunIsNamedAndTriedAgainUntilItCan) {
  const std::string program = "/software/mqtt/nimbusd";
  startDevice("0.4", "1.6", "60");
  set("NIMBUSD_PROGRAM", program);
  ASSERT_EQ(initScript("start").status, 0);

  // Missing: said in words, with the growing back-off (bases 0.4, 0.8, 1.6).
  const std::string missing = "nimbusd-supervisor: cannot start the agent: " + program + " does not exist";
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return waitsAfter(said(), missing).size() >= 3; }, kLong))
      << device->readFile(kOutput);
  std::vector<double> waits = waitsAfter(said(), missing);
  const double bases[] = {0.4, 0.8, 1.6};
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE("wait " + std::to_string(i));
    EXPECT_GE(waits[i], bases[i] / 2 - 0.01);
    EXPECT_LE(waits[i], bases[i] + 0.01);
  }
  EXPECT_EQ(events().size(), 0u) << "no start is recorded for a program that did not start";

  // There, but not executable: a launcher of the device's agent (under
  // emulation the agent is itself a script beside its program).
  device->writeFile("software/mqtt/nimbusd", "#!/bin/sh\nexec /opt/nimbusd/nimbusd \"$@\"\n", 0644);
  const std::string notExecutable = "cannot start the agent: " + program + " is not executable";
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return !waitsAfter(said(), notExecutable).empty(); }, kLong))
      << device->readFile(kOutput);

  // Once it can run, the same supervisor starts it.
  ASSERT_EQ(device->exec({"chmod", "755", program}).status, 0);
  ASSERT_TRUE(waitForConnections(1)) << device->readFile(kOutput);
  ASSERT_TRUE(waitForStarts(1));  // recorded after the launch
  EXPECT_EQ(startsOf(events()).size(), 1u);
  stopAndExpectNothingLeft();
}

// PATH and the umask are the supervisor's own, whatever its caller had: the
// agent's shell commands and the modes of its files depend on them.
TEST_F(SupervisorTest, TheAgentRunsWithTheSupervisorsPathAndUmask) {
  startDevice("1", "8", "60");
  const std::string probe = "/software/mqtt/probe";
  device->writeFile("software/mqtt/probe",
                    "#!/bin/sh\n{ echo \"PATH=$PATH\"; umask; } >/customer/probe.out\nexec sleep 600\n", 0755);
  set("NIMBUSD_PROGRAM", probe);
  ExecResult start = device->shell("umask 077; PATH=/opt/tools:/customer:$PATH " + initCommand("start"), kLong);
  ASSERT_EQ(start.status, 0) << start.out << start.err;
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return device->lines("customer/probe.out").size() == 2; }, kLong));
  EXPECT_EQ(device->lines("customer/probe.out"),
            (std::vector<std::string>{"PATH=/usr/sbin:/usr/bin:/sbin:/bin", "0022"}));
  EXPECT_EQ(device->exec({"stat", "-c", "%a", kAgentPidFile}).out, "644\n");
  EXPECT_EQ(initScript("stop").status, 0);
}

// Someone who may write the pid files' directory places symbolic links at
// their names, pointing at a file of root's: the supervisor replaces the
// links and leaves the file alone.
TEST_F(SupervisorTest, PidFilesReplaceSymbolicLinksInsteadOfWritingThroughThem) {
  startDevice("1", "8", "60");
  device->writeFile("customer/precious", "precious\n");
  ASSERT_EQ(device->shell(std::string("ln -s /customer/precious ") + kPidFile + " && ln -s /customer/precious " +
                          kAgentPidFile + " && ln -s /customer/precious /opt/sandbox/starts.log")
                .status,
            0);
  ASSERT_EQ(initScript("start").status, 0);
  ASSERT_TRUE(waitForConnections(1));
  EXPECT_EQ(device->readFile("customer/precious"), "precious\n");
  ASSERT_TRUE(waitForStarts(1));
  for (const char* file : {kPidFile, kAgentPidFile}) {
    SCOPED_TRACE(file);
    EXPECT_EQ(device->exec({"test", "-L", file}).status, 1) << "still a link";
    EXPECT_TRUE(DeviceSandbox::waitFor([&] {
      return std::string(file) == kAgentPidFile ? agentPid() == startsOf(events())[0].pid
                                                  : device->exec({"cat", file}).out ==
                                                        device->exec({"pgrep", "-f", "nimbusd-supervisor"}).out;
    }));
  }
  std::vector<std::string> lines = said();
  EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                          [](const std::string& l) {
                            return l.find("is a symbolic link (to /customer/precious); replacing it") !=
                                   std::string::npos;
                          }),
            2);
  stopAndExpectNothingLeft();
}

// The pid files' directory is made when it is missing; where it cannot be,
// the supervisor says why and the start-up script says where to read it.
TEST_F(SupervisorTest, AMissingPidDirectoryIsCreatedOrNamedWithItsReason) {
  startDevice("1", "8", "60");
  set("NIMBUSD_PIDFILE", "/run/nimbusd/supervisor.pid");
  set("NIMBUSD_AGENT_PIDFILE", "/run/nimbusd/agent.pid");
  ExecResult start = initScript("start");
  ASSERT_EQ(start.status, 0) << start.out << start.err << device->readFile(kOutput);
  ASSERT_TRUE(waitForConnections(1));
  EXPECT_EQ(device->exec({"stat", "-c", "%a", "/run/nimbusd"}).out, "755\n");
  EXPECT_EQ(initScript("stop").status, 0);
  EXPECT_EQ(ours(), std::vector<std::string>{});

  set("NIMBUSD_PIDFILE", "/usr/nimbusd/supervisor.pid");  // /usr is read-only
  start = initScript("start");
  EXPECT_EQ(start.status, 1);
  EXPECT_NE(start.err.find("nimbusd: the supervisor did not start (exit status 1; see /opt/sandbox/supervisor.out)"),
            std::string::npos)
      << start.err;
  EXPECT_NE(device->readFile(kOutput).find("nimbusd-supervisor: cannot create the directory /usr/nimbusd for the "
                                           "pid file /usr/nimbusd/supervisor.pid: Read-only file system"),
            std::string::npos)
      << device->readFile(kOutput);
  EXPECT_EQ(ours(), std::vector<std::string>{});
}

}  // namespace
