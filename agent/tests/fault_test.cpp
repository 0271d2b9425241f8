// The real agent under faults on a sandboxed device: steps of the wall
// clock, a frozen broker, a cut network, kills in the middle of
// configuration writes and a full /customer. Each test runs the full
// program against the device's mosquitto and drives it with nimbusctl.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "device_sandbox.h"
#include "report_watch.h"

namespace {

namespace fs = std::filesystem;
namespace msg = lumora::cloud::msg;
using sandbox::DeviceSandbox;
using sandbox::DeviceSandboxOptions;
using sandbox::ExecResult;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// What the agent prints once its last screen topic is subscribed.
const char kReady[] = "subscribe setVolumeTopic topic success\n";
const char kReconnecting[] = "mqtt reconnecting...\n";
const std::string kHeartbeat = reportwatch::heartbeatTopic("A1");
const std::string kGroupStatus = reportwatch::groupStatusTopic("A1");
// The agent's CONNECT (MQTT 3.1) as the broker logs it.
const char kAgentConnect[] = "as pad_A1 (p1";
// The last group topic that the agent subscribes, in group 3.
const char kLastGroupTopic[] = "3/group/lumora/cloud/setvolume[-flat]/kv30 (QoS 1)";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

bool endsWith(const std::string& text, const std::string& end) {
  return text.size() >= end.size() && text.compare(text.size() - end.size(), end.size(), end) == 0;
}

// Test names from the cases' own names.
template <typename Case>
std::string caseName(const ::testing::TestParamInfo<Case>& test) {
  return test.param.name;
}

class AgentUnderFaults : public ::testing::Test {
 protected:
  void SetUp() override { makeDevice(DeviceSandboxOptions()); }

  void makeDevice(DeviceSandboxOptions options) {
    device.emplace(std::move(options));
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
    device->writeFile("customer/groupId.ini", "[screen]\ngroupId=3\nscreenNumber=1\n");
  }

  void startConnectedAgent(const std::vector<std::string>& environment = {}) {
    device->startAgent(DeviceSandbox::kAgentPath, {}, environment);
    ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, kReady))
        << device->agentStdout() << device->agentStderr();
  }

  // Lines of the broker's log that hold `part`.
  int brokerLines(const std::string& part) const {
    std::vector<std::string> log = device->brokerLog();
    return static_cast<int>(
        std::count_if(log.begin(), log.end(), [&](const std::string& line) { return contains(line, part); }));
  }

  // When the broker received the agent's publications on `topic`, in order
  // (mosquitto starts each log line with "YYYY-MM-DDTHH:MM:SS: ").
  std::vector<time_t> publishTimes(const std::string& topic) const {
    std::vector<time_t> times;
    for (const std::string& line : device->brokerLog()) {
      std::tm stamp{};
      if (contains(line, "Received PUBLISH from pad_A1 (") && contains(line, "'" + topic + "'") &&
          strptime(line.c_str(), "%Y-%m-%dT%H:%M:%S", &stamp) != nullptr)
        times.push_back(timegm(&stamp));
    }
    return times;
  }

  int publishes(const std::string& topic) const { return static_cast<int>(publishTimes(topic).size()); }

  bool agentPrinted(const std::string& text) const { return contains(device->agentStdout(), text); }

  // How many commands the agent has dispatched to their handlers.
  int dispatched() const {
    std::string out = device->agentStdout();
    int count = 0;
    for (size_t at = 0; (at = out.find("payload->type_type() == ", at)) != std::string::npos; ++at) ++count;
    return count;
  }

  // Sends a command to the screen A1 with the operator console.
  void send(const std::vector<std::string>& command) const {
    std::vector<std::string> args = {"send", "--screen", "A1"};
    args.insert(args.end(), command.begin(), command.end());
    ExecResult r = device->nimbusctl(args);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // A volume command is carried out.
  void expectVolumeCommandCarriedOut(int value) const {
    send({"setvolume", "--value", std::to_string(value)});
    EXPECT_TRUE(device->waitForText("customer/volume.ini", "value=" + std::to_string(value) + "\n"))
        << device->readFile("customer/volume.ini");
  }

  std::optional<DeviceSandbox> device;
};

// ------------------------------------------------------------ wall-clock steps

// The agent's wall clock is the real one moved by the offset in this file
// (libfaketime reads it on every reading of the clock, "+0", "-3600", ...);
// its monotonic clock stays the real one.
const char kClockOffsetFile[] = "sandbox/faketime";

std::vector<std::string> steppableClockEnvironment() {
  return {std::string("LD_PRELOAD=") + NIMBUSD_LIBFAKETIME,
          std::string("FAKETIME_TIMESTAMP_FILE=/opt/") + kClockOffsetFile, "FAKETIME_NO_CACHE=1",
          "FAKETIME_DONT_FAKE_MONOTONIC=1"};
}

struct ClockStep {
  const char* name;
  const char* offset;
  long seconds;
};

void PrintTo(const ClockStep& s, std::ostream* os) { *os << s.name; }

class ClockStepTest : public AgentUnderFaults, public ::testing::WithParamInterface<ClockStep> {};

// NTP correcting a screen's clock while it is connected: the session goes
// on, the next heartbeat comes 30 s after the last one (not an hour later,
// not at once), it reports the corrected time, and commands are carried out.
TEST_P(ClockStepTest, KeepsSessionReportCadenceAndCommands) {
  if (std::string(NIMBUSD_LIBFAKETIME).empty()) GTEST_SKIP() << "libfaketime is not installed";
  const ClockStep& step = GetParam();
  device->writeFile(kClockOffsetFile, "+0\n");
  device->start();
  ASSERT_EQ(device->shell(reportwatch::subscriberCommand("/opt/sandbox/reports.txt")).status, 0);
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "kv30/screen/cloud/# (QoS 1)"));
  startConnectedAgent(steppableClockEnvironment());
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return publishes(kHeartbeat) == 1; }));

  device->writeFile(kClockOffsetFile, std::string(step.offset) + "\n");
  expectVolumeCommandCarriedOut(17);
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return publishes(kHeartbeat) == 2; }, 60s))
      << "no heartbeat within 60 s of the step";

  std::vector<time_t> times = publishTimes(kHeartbeat);
  long gap = static_cast<long>(times[1] - times[0]);
  EXPECT_GE(gap, 25) << "heartbeat brought forward";
  EXPECT_LE(gap, 45) << "heartbeat held back";
  std::vector<reportwatch::Report> beats;
  ASSERT_TRUE(DeviceSandbox::waitFor([&] {
    beats = reportwatch::reportsOn(reportwatch::parseReports(device->readFile("sandbox/reports.txt")), kHeartbeat);
    return beats.size() == 2;
  }));
  ASSERT_TRUE(beats[0].payload() != nullptr && beats[1].payload() != nullptr);
  const msg::HeartBeat* first = beats[0].payload()->type_as_HeartBeat();
  const msg::HeartBeat* second = beats[1].payload()->type_as_HeartBeat();
  ASSERT_TRUE(first != nullptr && second != nullptr);
  EXPECT_NEAR((second->time() - first->time()) / 1000.0, gap + step.seconds, 5.0)
      << "the reported time follows the stepped wall clock";
  EXPECT_EQ(brokerLines(kAgentConnect), 1);
  EXPECT_FALSE(agentPrinted(kReconnecting));
}

INSTANTIATE_TEST_SUITE_P(Steps, ClockStepTest,
                         ::testing::Values(ClockStep{"OneHourBack", "-3600", -3600},
                                           ClockStep{"OneHourForward", "+3600", 3600}),
                         caseName<ClockStep>);

// ------------------------------------------------------------ outages

struct Outage {
  const char* name;
  std::function<void(const DeviceSandbox&)> begin;
  std::function<void(const DeviceSandbox&)> end;
  seconds atLeast;  // the outage lasts this long, and until the agent noticed it
};

void PrintTo(const Outage& o, std::ostream* os) { *os << o.name; }

class OutageTest : public AgentUnderFaults, public ::testing::WithParamInterface<Outage> {};

// The broker stops answering (frozen, or the network gone): the agent
// notices by its keep-alive without spinning, and once the broker is back
// it has either reconnected (subscriptions and group status again) or
// taken the Wi-Fi restart exit for the system to start it again. Either
// way commands are carried out afterwards.
TEST_P(OutageTest, IsNoticedWithoutBusyWaitingAndSurvived) {
  const Outage& outage = GetParam();
  device->start();
  startConnectedAgent();
  // From the first report on, the agent only pings until the next one is due.
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return publishes(kHeartbeat) == 1; }));
  const milliseconds cpuBefore = device->agentCpuTime().value_or(0ms);
  const auto begun = Clock::now();
  outage.begin(*device);

  bool noticed = DeviceSandbox::waitFor([&] { return agentPrinted(kReconnecting) || !device->agentRunning(); }, 40s);
  std::this_thread::sleep_until(begun + outage.atLeast);
  std::optional<milliseconds> cpuAfter = device->agentCpuTime();
  outage.end(*device);
  ASSERT_TRUE(noticed) << device->agentStdout();
  if (cpuAfter) {
    EXPECT_LT((*cpuAfter - cpuBefore).count(), 1000) << "busy while the broker was away";
  }

  auto reconnected = [&] { return brokerLines(kLastGroupTopic) == 2 && publishes(kGroupStatus) == 2; };
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return reconnected() || !device->agentRunning(); }, 30s))
      << device->agentStdout();
  if (device->agentRunning()) {
    std::cout << "outcome: reconnected\n";
    EXPECT_EQ(brokerLines(kAgentConnect), 2);
  } else {
    std::cout << "outcome: exit\n";
    EXPECT_EQ(device->waitForExit(), 255);
    EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
    startConnectedAgent();  // as the system does
  }
  expectVolumeCommandCarriedOut(23);
}

INSTANTIATE_TEST_SUITE_P(Outages, OutageTest,
                         ::testing::Values(
                             // Stopped for more than one and a half keep-alive intervals (10 s).
                             Outage{"FrozenBroker", [](const DeviceSandbox& d) { d.pauseBroker(); },
                                    [](const DeviceSandbox& d) { d.resumeBroker(); }, 16s},
                             Outage{"NetworkCut", [](const DeviceSandbox& d) { d.setNetwork(false); },
                                    [](const DeviceSandbox& d) { d.setNetwork(true); }, 30s}),
                         caseName<Outage>);

// ------------------------------------------------------------ a broker address that never answers

// Inside the device, 127.0.0.1:1884 swallows connection attempts as a
// firewall that drops them would: a listener that never accepts, its queue
// (listen(0)) filled by three pending connections, makes the kernel drop
// every further SYN.
const char kSilentListener[] =
    "import os, socket, time\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 1884)); s.listen(0)\n"
    "fill = []\n"
    "for i in range(3):\n"
    "    c = socket.socket(); c.setblocking(False)\n"
    "    try: c.connect(('127.0.0.1', 1884))\n"
    "    except BlockingIOError: pass\n"
    "    fill.append(c)\n"
    "open('/tmp/silent-ready', 'w').close()\n"
    "time.sleep(3600)\n";

class SilentBrokerTest : public AgentUnderFaults {
 protected:
  void SetUp() override {
    AgentUnderFaults::SetUp();
    device->writeFile("software/mqtt.ini", "[mqtt]\ncn_host=127.0.0.1\ncn_port=1884\n");
    device->writeFile("customer/silent.py", kSilentListener);
    device->start();
    ExecResult r = device->shell(
        "python3 /customer/silent.py >/dev/null 2>&1 & "
        "for i in $(seq 200); do [ -e /tmp/silent-ready ] && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(r.status, 0) << "the silent listener did not start";
  }
};

// The attempt ends at its bound of 10 s, far from the kernel's two minutes
// of SYN retries, and takes the connect-failure path.
TEST_F(SilentBrokerTest, ConnectionAttemptEndsAtItsBoundWithTheWifiRestart) {
  const auto begun = Clock::now();
  device->startAgent(DeviceSandbox::kAgentPath);
  std::optional<int> status = device->waitForExit(60s);
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begun);
  ASSERT_TRUE(status.has_value()) << "still connecting after 60 s:\n" << device->agentStdout();
  EXPECT_EQ(*status, 255);
  EXPECT_GE(took, 9s);
  EXPECT_TRUE(agentPrinted(
      "Connecting to 127.0.0.1:1884\nTCP: cannot reach 127.0.0.1:1884 (no answer within 10 s)\n"
      "rc from TCP connect is -1\nFailed to connect, return code -1\n"))
      << device->agentStdout();
  EXPECT_TRUE(contains(device->agentStderr(), "ERROR TCP: cannot reach 127.0.0.1:1884 (no answer within 10 s)"));
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
}

// A stop signal during the attempt ends it at once: the agent stops as on
// any stop, without the Wi-Fi restart.
TEST_F(SilentBrokerTest, StopSignalDuringTheAttemptStopsTheAgent) {
  device->startAgent(DeviceSandbox::kAgentPath);
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "Connecting to 127.0.0.1:1884\n"));
  std::this_thread::sleep_for(300ms);  // well into the attempt
  const auto signalled = Clock::now();
  ASSERT_TRUE(device->sendSignal(SIGTERM));
  std::optional<int> status = device->waitForExit(30s);
  ASSERT_TRUE(status.has_value()) << "still connecting 30 s after the stop signal";
  EXPECT_EQ(*status, 0);
  EXPECT_LT(std::chrono::duration_cast<milliseconds>(Clock::now() - signalled), 5s);
  EXPECT_TRUE(endsWith(device->agentStdout(), "Connecting to 127.0.0.1:1884\nStopping\n")) << device->agentStdout();
  EXPECT_EQ(device->readFile(DeviceSandbox::kProgramsLog).find("restart_wifi"), std::string::npos);
}

// ------------------------------------------------------------ a link that stalls part-way through a packet

// A scripted broker on 127.0.0.1:1883 inside the device, in place of
// mosquitto (whose own keep-alive check would drop a silent client before
// its link flows again): it answers CONNECT, SUBSCRIBE, QoS 1 PUBLISH and
// PINGREQ, writes one line per packet to /customer/broker.txt ("N TYPE" for
// connection N, with the topic of a PUBLISH) and "N malformed ..." for a
// byte stream that is no longer whole packets, then drops that connection.
const char kScriptedBroker[] =
    "import socket, struct, threading\n"
    "out = open('/customer/broker.txt', 'a', buffering=1)\n"
    "def serve(c, n):\n"
    "    f = c.makefile('rb')\n"
    "    while True:\n"
    "        h = f.read(1)\n"
    "        if not h: out.write('%d closed\\n' % n); return\n"
    "        t, length, mul = h[0] >> 4, 0, 1\n"
    "        for i in range(4):\n"
    "            b = f.read(1)\n"
    "            if not b: out.write('%d closed mid-packet\\n' % n); return\n"
    "            length += (b[0] & 127) * mul; mul *= 128\n"
    "            if b[0] < 128: break\n"
    "        if t in (12, 14) and length != 0 or t in (0, 15):\n"
    "            out.write('%d malformed %02X %d\\n' % (n, h[0], length)); c.close(); return\n"
    "        body = f.read(length)\n"
    "        if len(body) < length: out.write('%d closed mid-packet\\n' % n); return\n"
    "        if t == 1: out.write('%d CONNECT\\n' % n); c.sendall(b'\\x20\\x02\\x00\\x00')\n"
    "        elif t == 8: out.write('%d SUBSCRIBE\\n' % n); c.sendall(b'\\x90\\x03' + body[:2] + b'\\x01')\n"
    "        elif t == 10: c.sendall(b'\\xb0\\x02' + body[:2])\n"
    "        elif t == 12: out.write('%d PINGREQ\\n' % n); c.sendall(b'\\xd0\\x00')\n"
    "        elif t == 3:\n"
    "            tl = struct.unpack('>H', body[:2])[0]\n"
    "            out.write('%d PUBLISH %s\\n' % (n, body[2:2 + tl].decode()))\n"
    "            if h[0] & 6: c.sendall(b'\\x40\\x02' + body[2 + tl:4 + tl])\n"
    "        else: out.write('%d type %d\\n' % (n, t))\n"
    "s = socket.socket()\n"
    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
    "s.bind(('127.0.0.1', 1883)); s.listen(4)\n"
    "n = 0\n"
    "while True:\n"
    "    c, _ = s.accept(); n += 1\n"
    "    threading.Thread(target=serve, args=(c, n), daemon=True).start()\n";

// The agent's link to its broker stalls after the first byte of its next
// packet, as a link whose broker stops reading does once the buffers are
// full (stall_send.cpp, preloaded). Set just after a report, the next packet
// is the keep-alive PINGREQ, about 10 s later. The agent gives that session
// up and opens a new one; when the old link flows again, nothing follows its
// stale byte: the broker never sees a packet that is not whole.
TEST_F(AgentUnderFaults, LinkStalledMidPacketGetsANewSessionAndNothingFollowsTheStaleByte) {
  DeviceSandboxOptions options;
  // The stalling library is built for this machine: an agent run under
  // emulation (scripts/build-armhf) cannot preload it.
  if (access((options.agentDir + "/nimbusd.arm").c_str(), F_OK) == 0)
    GTEST_SKIP() << "the agent runs under emulation, where the host's preload library cannot reach it";
  options.readOnlyBinds.push_back({STALL_SEND_DIR, "/opt/stall"});
  makeDevice(options);
  device->writeFile("customer/broker.py", kScriptedBroker);
  device->start();
  device->stopBroker();
  ExecResult started = device->shell(
      "python3 /customer/broker.py >/customer/broker.err 2>&1 & "
      "for i in $(seq 200); do grep -q ':075B 00000000:0000 0A' /proc/net/tcp && exit 0; sleep 0.05; done; exit 1");
  ASSERT_EQ(started.status, 0) << "the scripted broker did not start";
  auto brokerSaw = [&](const std::string& line) { return contains(device->readFile("customer/broker.txt"), line); };

  startConnectedAgent({"LD_PRELOAD=/opt/stall/stall_send.so"});
  const std::string status = "1 PUBLISH " + reportwatch::statusTopic("A1") + "\n";
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerSaw(status); }));
  ASSERT_EQ(device->shell("echo 1 >/tmp/nimbusd-stall").status, 0);
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return device->shell("test -e /tmp/nimbusd-stalled").status == 0; }, 20s))
      << "the link never stalled";
  EXPECT_FALSE(agentPrinted("Error -1 from sending")) << "a report, not the ping, met the stall";

  // The old link flows again a few seconds later.
  std::this_thread::sleep_for(3s);
  ASSERT_EQ(device->shell("rm /tmp/nimbusd-stall").status, 0);
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return brokerSaw("2 CONNECT\n"); }, 30s))
      << "no new session:\n" << device->readFile("customer/broker.txt");
  std::this_thread::sleep_for(3s);  // time for anything that would follow the stale byte
  std::string seen = device->readFile("customer/broker.txt");
  EXPECT_FALSE(contains(seen, "malformed")) << "a packet followed the stale byte:\n" << seen;
  EXPECT_TRUE(contains(seen, "1 closed mid-packet\n")) << seen;
  EXPECT_EQ(device->readFile("customer/broker.err"), "");
  EXPECT_TRUE(device->agentRunning());
}

// ------------------------------------------------------------ configuration files under stress

// The device's configuration before a burst of commands.
const std::map<std::string, std::string> kInitialFiles = {
    {"customer/config.ini",
     "; screen settings\n[screen]\nluma_level=5\ncolor_temper_level=2\ndisplay_mode=1\n"
     "display_type=1\nloop_time=10\nalones_num=0\n\n[panel]\nwidth=1920\nheight=1080\n"},
    {"customer/luma_config.ini", "[luma_1]\nLuma=10\n[luma_5]\nLuma=50\n[luma_12]\nLuma=100\n"},
    {"customer/volume.ini", "[volume]\nvalue=30\n"},
    {"customer/groupId.ini", "[screen]\ngroupId=3\nscreenNumber=1\n"},
    {"customer/screenId.ini", "[screen]\ndeviceId=A1\n"},
    {"software/local.ini", "[local]\nlocal=1\n"},
};

// Every value that a key may hold during the burst: its first value and each
// value a burst command writes. Values of different widths make the engine
// rewrite the file through its temporary file.
const std::map<std::string, std::set<std::string>> kAllowedValues = {
    {"customer/config.ini screen.luma_level", {"5", "1", "12"}},
    {"customer/config.ini screen.color_temper_level", {"2", "0", "10"}},
    {"customer/config.ini screen.display_mode", {"1", "2"}},
    {"customer/config.ini screen.display_type", {"1", "2", "3", "4"}},
    {"customer/config.ini screen.loop_time", {"10", "5", "300"}},
    {"customer/config.ini screen.alones_num", {"0", "2", "17"}},
    {"customer/volume.ini volume.value", {"30", "5", "100"}},
    {"customer/groupId.ini screen.groupId", {"3", "12"}},
    {"customer/groupId.ini screen.screenNumber", {"1", "10"}},
};

// A random command of the burst, with values from kAllowedValues.
std::vector<std::string> randomCommand(std::mt19937& random) {
  auto pick = [&](std::vector<std::string> values) {
    return values[std::uniform_int_distribution<size_t>(0, values.size() - 1)(random)];
  };
  switch (std::uniform_int_distribution<int>(0, 6)(random)) {
    case 0:
      return {"setbrightness", "--value", pick({"1", "12"})};
    case 1:
      return {"setcolortemp", "--value", pick({"0", "10"})};
    case 2:
      return {"setplaymode", "--value", "1", "--interval", pick({"5", "300"})};
    case 3:
      return {"setplaymode", "--value", "2", "--sn", pick({"2", "17"})};
    case 4:
      return {"setplaymode", "--value", pick({"3", "4"})};
    case 5:
      return {"setvolume", "--value", pick({"5", "100"})};
    default:
      return {"setscreengroupidandno", "--groupid", pick({"3", "12"}), "--no", pick({"1", "10"})};
  }
}

// A shell script that sends the commands one after the other.
std::string burstScript(const std::vector<std::vector<std::string>>& commands) {
  std::string script;
  for (const auto& command : commands) {
    script += std::string(DeviceSandbox::kConsoleDir) + "/nimbusctl send --screen A1";
    for (const std::string& word : command) script += " " + word;
    script += " 2>/dev/null; ";
  }
  return script;
}

// Checks that every INI file of the device is whole: each line is blank, a
// comment, a section header or a key line; every key it had at first is
// there, holding a value it may hold; and no file is missing while its
// temporary copy ("~" as last character) exists.
void expectConfigurationWhole(const DeviceSandbox& device) {
  for (const auto& [path, initial] : kInitialFiles) {
    SCOPED_TRACE(path);
    std::string content = device.readFile(path);
    ASSERT_TRUE(device.exists(path)) << "file lost";
    EXPECT_TRUE(content.empty() || content.back() == '\n') << "cut: " << content;
    std::map<std::string, std::string> values;
    std::string section;
    std::istringstream lines(content);
    for (std::string line; std::getline(lines, line);) {
      if (line.empty() || line[0] == ';' || line[0] == '#') continue;
      if (line.front() == '[' && line.back() == ']') {
        section = line.substr(1, line.size() - 2);
        continue;
      }
      size_t equals = line.find('=');
      ASSERT_NE(equals, std::string::npos) << "unreadable line '" << line << "' in:\n" << content;
      values[section + "." + line.substr(0, equals)] = line.substr(equals + 1);
    }
    std::istringstream initialLines(initial);
    section.clear();
    for (std::string line; std::getline(initialLines, line);) {
      if (!line.empty() && line.front() == '[') section = line.substr(1, line.size() - 2);
      size_t equals = line.find('=');
      if (equals == std::string::npos) continue;
      std::string key = section + "." + line.substr(0, equals);
      ASSERT_EQ(values.count(key), 1u) << key << " lost from:\n" << content;
      auto allowed = kAllowedValues.find(path + " " + key);
      if (allowed == kAllowedValues.end()) {
        EXPECT_EQ(values[key], line.substr(equals + 1)) << key;
      } else {
        EXPECT_EQ(allowed->second.count(values[key]), 1u) << key << " = '" << values[key] << "'";
      }
    }
  }
  // The engine's temporary copy of "name.ini" is "name.in~".
  for (const char* dir : {"customer", "software"}) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(device.hostPath(dir))) names.insert(entry.path().filename());
    for (const std::string& name : names) {
      if (!endsWith(name, "~")) continue;
      std::string stem = name.substr(0, name.size() - 1);
      auto next = names.upper_bound(stem);
      bool realFile =
          next != names.end() && next->size() == name.size() && next->rfind(stem, 0) == 0 && !endsWith(*next, "~");
      EXPECT_TRUE(realFile) << "only the temporary file " << name << " is left";
    }
  }
}

// The number of files whose name ends in "~" (temporary copies of the INI
// engine) created since the last call, from the inotify descriptor `fd`.
int temporaryFilesCreated(int fd) {
  int count = 0;
  alignas(inotify_event) char buffer[4096];
  for (ssize_t n; (n = read(fd, buffer, sizeof buffer)) > 0;) {
    for (char* p = buffer; p < buffer + n;) {
      const auto* event = reinterpret_cast<const inotify_event*>(p);
      if (event->len > 0 && endsWith(event->name, "~")) ++count;
      p += sizeof(inotify_event) + event->len;
    }
  }
  return count;
}

// Waits until `count` temporary files have been created; false when
// `timeout` passed first.
bool waitForTemporaryFiles(int fd, int count, milliseconds timeout) {
  const auto deadline = Clock::now() + timeout;
  while ((count -= temporaryFilesCreated(fd)) > 0) {
    auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
    pollfd ready = {fd, POLLIN, 0};
    if (left <= 0 || poll(&ready, 1, static_cast<int>(left)) < 0) return false;
  }
  return true;
}

// Starts the burst inside in the background; DIR/sandbox/burst-done appears
// when it has been sent.
void startBurst(const DeviceSandbox& device, const std::vector<std::vector<std::string>>& commands) {
  if (device.exists("sandbox/burst-done")) device.removeFile("sandbox/burst-done");
  ExecResult r = device.shell("(" + burstScript(commands) + "touch /opt/sandbox/burst-done) >/dev/null 2>&1 &");
  ASSERT_EQ(r.status, 0) << r.err;
}

struct KillRun {
  const char* name;
  unsigned seed;
};

void PrintTo(const KillRun& k, std::ostream* os) { *os << k.name; }

class KillDuringBurstTest : public AgentUnderFaults, public ::testing::WithParamInterface<KillRun> {};

// Power cuts and kills strike at any moment. Ten times the agent is killed
// (SIGKILL) while it carries out a burst of configuration commands: at a
// random moment, or just after the INI engine created its temporary copy
// of a file. After each kill every configuration file is whole and holds
// old or new values; then the agent starts again and works.
TEST_P(KillDuringBurstTest, LeavesEveryConfigurationFileWhole) {
  for (const auto& [path, content] : kInitialFiles) device->writeFile(path, content);
  device->start();
  std::mt19937 random(GetParam().seed);
  int inotify = inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
  ASSERT_GE(inotify, 0);
  ASSERT_GE(inotify_add_watch(inotify, device->hostPath("customer").c_str(), IN_CREATE), 0);

  for (int k = 0; k < 10; ++k) {
    SCOPED_TRACE("kill " + std::to_string(k) + " of seed " + std::to_string(GetParam().seed));
    startConnectedAgent();
    std::vector<std::vector<std::string>> burst;
    for (int i = 0; i < 12; ++i) burst.push_back(randomCommand(random));
    bool atTemporaryFile = random() % 2 == 0;
    int temporaryFiles = std::uniform_int_distribution<int>(1, 4)(random);
    auto delay = std::chrono::microseconds(atTemporaryFile ? std::uniform_int_distribution<int>(0, 3000)(random)
                                                           : std::uniform_int_distribution<int>(0, 1500000)(random));

    temporaryFilesCreated(inotify);  // forget earlier ones
    startBurst(*device, burst);
    if (atTemporaryFile) waitForTemporaryFiles(inotify, temporaryFiles, 10s);
    std::this_thread::sleep_for(delay);
    ASSERT_TRUE(device->sendSignal(SIGKILL));
    EXPECT_EQ(device->waitForExit(), 128 + SIGKILL);
    ASSERT_TRUE(DeviceSandbox::waitFor([&] { return device->exists("sandbox/burst-done"); }, 30s));
    expectConfigurationWhole(*device);
    if (HasFatalFailure()) break;
  }
  close(inotify);

  startConnectedAgent();
  expectVolumeCommandCarriedOut(77);
  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7\n"));
}

// Fifty kills in all, in five runs that may go in parallel.
INSTANTIATE_TEST_SUITE_P(Seeds, KillDuringBurstTest,
                         ::testing::Values(KillRun{"Seed1", 1}, KillRun{"Seed2", 2}, KillRun{"Seed3", 3},
                                           KillRun{"Seed4", 4}, KillRun{"Seed5", 5}),
                         caseName<KillRun>);

// /customer full while a burst of commands comes: the agent runs on, no
// file is lost or cut and no temporary file is left; once there is space
// again, the next commands are carried out.
TEST_F(AgentUnderFaults, FullCustomerLosesNothingAndRecovers) {
  DeviceSandboxOptions options;
  options.customerSize = 256 * 1024;
  makeDevice(options);
  for (const auto& [path, content] : kInitialFiles) device->writeFile(path, content);
  device->start();
  startConnectedAgent();
  ExecResult fill = device->shell("dd if=/dev/zero of=/customer/filler bs=4k 2>&1; df -k /customer");
  ASSERT_TRUE(contains(fill.out, "No space left")) << fill.out;

  std::mt19937 random(7);
  std::vector<std::vector<std::string>> burst;
  for (int i = 0; i < 20; ++i) burst.push_back(randomCommand(random));
  ExecResult sent = device->shell(burstScript(burst), 60s);
  ASSERT_EQ(sent.status, 0) << sent.err;
  // Handlers run one after the other: once one more command has arrived,
  // the whole burst has been carried out.
  send({"setplaymode", "--value", "99"});  // no effect but its line
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return dispatched() == 21; }, 30s)) << device->agentStdout();
  EXPECT_TRUE(device->agentRunning());
  expectConfigurationWhole(*device);
  EXPECT_FALSE(contains(device->shell("ls -a /customer").out, "~\n")) << "a temporary file is left";

  ASSERT_EQ(device->shell("rm /customer/filler").status, 0);
  send({"setbrightness", "--value", "12"});
  send({"setscreengroupidandno", "--groupid", "12", "--no", "10"});
  expectVolumeCommandCarriedOut(5);
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=12\n"));
  EXPECT_TRUE(device->waitForText("customer/groupId.ini", "groupId=12\nscreenNumber=10\n"));
  EXPECT_TRUE(device->agentRunning());
}

}  // namespace
