// The real agent programs on a sandboxed device with their broker: start-up,
// the broker session and its failure exits, the orderly stop, reconnection,
// subscriptions and the group poll, and the dispatch of inbound commands.
// Shared behaviour runs against both programs; their differences are cases.
#include <gtest/gtest.h>
#include <signal.h>

#include <algorithm>
#include <functional>
#include <thread>
#include <fstream>
#include <string>
#include <vector>

#include "built_in_broker.h"
#include "agent_topics.h"
#include "device_sandbox.h"
#include "tesela_generated.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;
namespace msg = lumora::cloud::msg;
using agenttest::groupCommands;
using agenttest::screenCommands;
using agenttest::tagOnly;
using agenttest::topics;

// The two built-in broker hosts, set at build time: the cases below expect kCnHost when no region
// file names region 2, and kOverseaHost for region 2.
const char kCnHost[] = NIMBUSD_HOSTNAME;
const char kOverseaHost[] = NIMBUSD_HOSTNAME_OVERSEA;

// Substring test used on whole output streams and on single log lines alike.
bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

// Counts lines that hold `part`, not occurrences: a line holding it twice counts once, so "exactly
// one connect line" checks are exact.
int countOf(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }));
}

// One program under test: its file name under /opt/nimbusd/ and whether it is the reduced build,
// which selects the expected differences in each test.
struct Program {
  const char* name;
  bool basic;
};
// gtest calls this to print the parameter in failure messages, so a failing case shows the program
// name.
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

// Every TEST_P runs twice, once per entry of kPrograms; each run gets a new sandbox device whose
// screen id is A1.
class AgentTest : public ::testing::TestWithParam<Program> {
 public:
  void SetUp() override {
    // The device sits in an optional so a test can emplace again for a fresh device; emplacing
    // destroys the previous one first.
    device.emplace();
    // A1 matches the client id pad_A1 that brokerTopics and the connect-line checks look for, and
    // the "--screen A1" that send uses.
    setDeviceId("A1");
  }

  bool basic() const { return GetParam().basic; }
  std::string program() const { return std::string("/opt/nimbusd/") + GetParam().name; }

  void setDeviceId(const std::string& id) const {
    // The value goes in as given, so a case that needs INI quoting (a '#') passes the quotes
    // itself.
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=" + id + "\n");
  }
  void setGroup(const std::string& value) const {
    // An empty value means the screen belongs to no group, so no group topics are subscribed.
    device->writeFile("customer/groupId.ini", "[screen]\ngroupId=" + value + "\n");
  }

  // Returns at once; tests that expect a refusal or failure call waitForExit themselves.
  void startAgent() { device->startAgent(program()); }

  // Starts the agent and waits until it is connected and subscribed.
  void startConnectedAgent() {
    // An ASSERT inside a void helper only returns from the helper; the failure is recorded and the
    // calling test goes on.
    ASSERT_TRUE(device->startConnectedAgent(program())) << device->agentStdout() << device->agentStderr();
  }

  // The topics the broker saw subscribed (or unsubscribed) by the agent,
  // in order, each with its QoS as logged ("T (QoS 1)" or "T").
  std::vector<std::string> brokerTopics(const std::string& what) const {
    // The broker log has a header line "Received SUBSCRIBE from pad_A1" and the topic with its QoS
    // on the next line, after a tab. Only that next line is read.
    std::vector<std::string> out;
    std::vector<std::string> log = device->brokerLog();
    // `i + 1 < size` keeps log[i + 1] in range and lets an empty log run no pass at all.
    for (size_t i = 0; i + 1 < log.size(); i++) {
      // "Received SUBSCRIBE" does not match "Received UNSUBSCRIBE", because the text after
      // "Received " differs, so the two kinds stay apart.
      if (!contains(log[i], "Received " + what + " from pad_A1")) continue;
      size_t tab = log[i + 1].find('\t');
      if (tab != std::string::npos) out.push_back(log[i + 1].substr(tab + 1));
    }
    return out;
  }

  // Publishes `payload` on `topic` inside, with QoS 1.
  void publish(const std::string& topic, const std::vector<uint8_t>& payload) const {
    // The counter gives each payload its own file, so an earlier publish's file is never
    // overwritten; it is mutable because publish is const.
    std::string name = "payload" + std::to_string(published_++) + ".bin";
    std::string content(payload.begin(), payload.end());
    // The file goes under customer/ and mosquitto_pub reads it at /customer/ inside, with -f, so
    // binary bytes such as zero arrive intact.
    device->writeFile("customer/" + name, content);
    // "-q 1" publishes with QoS 1, the same level the agent subscribes with.
    ExecResult r = device->exec(
        {"mosquitto_pub", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-q", "1", "-t", topic, "-f", "/customer/" + name});
    ASSERT_EQ(r.status, 0) << r.err;
  }

  // Sends a command to the screen A1 with the operator console.
  void send(const std::vector<std::string>& commandAndFields) const {
    // nimbusctl gets "send --screen A1" followed by the command name and its fields, for example
    // "setvolume --value 30".
    std::vector<std::string> argv = {"send", "--screen", "A1"};
    argv.insert(argv.end(), commandAndFields.begin(), commandAndFields.end());
    ExecResult r = device->nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Texts received so far on a local queue (empty when it does not exist).
  std::vector<std::string> queueTexts(int projId) const {
    std::vector<std::string> texts;
    // readQueue gives no value when the queue does not exist; that case leaves the result empty
    // instead of failing.
    if (auto records = device->readQueue(projId))
      for (const auto& r : *records) texts.push_back(r.text);
    return texts;
  }

  std::optional<DeviceSandbox> device;
  // Only the file-name counter for publish.
  mutable int published_ = 0;
};

// nimbusd is the full program and nimbusd-basic the reduced one.
const Program kPrograms[] = {{"nimbusd", false}, {"nimbusd-basic", true}};
// The name generator makes test names end in /full or /basic instead of a parameter index.
INSTANTIATE_TEST_SUITE_P(Programs, AgentTest, ::testing::ValuesIn(kPrograms),
                         [](const auto& testInfo) { return std::string(testInfo.param.basic ? "basic" : "full"); });

// ------------------------------------------------------------ start-up

TEST_P(AgentTest, ConnectsWithItsConnectOptionsAndStopsOnSigterm) {
  // The device (and its broker) must be started before any agent is launched.
  device->start();
  startConnectedAgent();
  std::vector<std::string> log = device->brokerLog();
  // In the broker's connect line, p1 is MQTT 3.1, c1 a clean session, k10 a keep-alive of 10
  // seconds and u the user name; a count of 1 also shows the agent connected only once.
  EXPECT_EQ(countOf(log, "as pad_A1 (p1, c1, k10, u'" NIMBUSD_USER "')."), 1) << "MQTT 3.1, clean, keep-alive 10";
  EXPECT_EQ(countOf(log, "No will message specified."), 1);
  std::string out = device->agentStdout();
  // "will flag 0" is printed directly before the first connection attempt, and the port is the
  // default 1883.
  EXPECT_TRUE(contains(out, "will flag 0\nConnecting to " + std::string(kCnHost) + ":1883\n")) << out;
  EXPECT_TRUE(contains(out, "\nConnected\n"));

  // SIGTERM reaches cfinish, which sets the stop flag; the main loop ends at the top of its next
  // pass, agent.stop runs and main returns 0.
  ASSERT_TRUE(device->sendSignal(SIGTERM));
  EXPECT_EQ(device->waitForExit(), 0);
  out = device->agentStdout();
  // The last 9 characters are exactly "Stopping\n", so nothing is printed after the stop message.
  EXPECT_EQ(out.substr(out.size() - 9), "Stopping\n");
  // A DISCONNECT in the broker log shows the stop ended the session in order, not by just dropping
  // the socket.
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "Received DISCONNECT from pad_A1"));
}

TEST_P(AgentTest, LogsThroughItsPropertiesFile) {
  // With the PatternLayout "%p %m%n", each log line is the priority, a space and the message, for
  // example "INFO Connected".
  device->writeFile("software/mqtt/log4cpp.properties",
                    "log4cpp.rootCategory=INFO, file\n"
                    "log4cpp.appender.file=FileAppender\n"
                    "log4cpp.appender.file.fileName=/software/mqtt/nimbusd.log\n"
                    "log4cpp.appender.file.layout=PatternLayout\n"
                    "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n");
  device->start();
  startConnectedAgent();
  std::vector<std::string> log = device->lines("software/mqtt/nimbusd.log");
  ASSERT_GE(log.size(), 3u);
  EXPECT_EQ(log[0], "INFO ------nimbusd start-------");
  EXPECT_EQ(log[1], "INFO Connecting to " + std::string(kCnHost) + ":1883");
  // Startup, the attempt and the connection are the first three log lines, in that order.
  EXPECT_EQ(log[2], "INFO Connected");
  // With the properties file in use, nothing at all goes to standard error.
  EXPECT_EQ(device->agentStderr(), "");
}

TEST_P(AgentTest, WithoutPropertiesFileLogsToStandardErrorAfterOneWarning) {
  device->start();
  startConnectedAgent();
  std::string err = device->agentStderr();
  // The warning is the very first text on standard error (position 0); after it, the root logger
  // writes its INFO lines there.
  EXPECT_EQ(err.find("nimbusd: cannot use /software/mqtt/log4cpp.properties"), 0u) << err;
  EXPECT_TRUE(contains(err, "INFO ------nimbusd start-------"));
  EXPECT_TRUE(contains(err, "INFO subscribe topic A1/screen/lumora/cloud/downloadpicture[-flat]/kv30"));
}

struct IdCase {
  const char* name;
  // When the content is empty, the case only removes the file.
  std::string fileContent;  // of /customer/screenId.ini; "" = no file
  const char* logged;       // logged reason, on standard error
};

TEST_P(AgentTest, UnusableDeviceIdStopsBeforeAnyConnection) {
  // 74 characters is one more than the longest id accepted (73, in LongestDeviceIdIsUsedWhole).
  const IdCase cases[] = {
      {"no file", "", "deviceId is empty!"},
      {"empty", "[screen]\ndeviceId=\n", "deviceId is empty!"},
      {"74 characters", "[screen]\ndeviceId=" + std::string(74, 'x') + "\n", "deviceId is too long"},
  };
  device->start();
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    // The file is removed first so each case starts from no file, and then written only when the
    // case has content.
    device->removeFile("customer/screenId.ini");
    if (!c.fileContent.empty()) device->writeFile("customer/screenId.ini", c.fileContent);
    startAgent();
    // prepare() fails, main returns -1, and the process exit status is 255 (-1 modulo 256).
    EXPECT_EQ(device->waitForExit(), 255);
    // A refusal is logged only; standard output stays empty.
    EXPECT_EQ(device->agentStdout(), "");
    EXPECT_TRUE(contains(device->agentStderr(), c.logged)) << device->agentStderr();
  }
  // Across all the cases the broker never saw a connection.
  EXPECT_EQ(countOf(device->brokerLog(), "New connection"), 0);
}

TEST_P(AgentTest, LongestDeviceIdIsUsedWhole) {
  // 73 characters is the longest id accepted; the client id becomes "pad_" followed by all 73 of
  // them, untruncated.
  std::string id(73, 'y');
  setDeviceId(id);
  device->start();
  startConnectedAgent();
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_" + id + " (p1"), 1);
}

// An id that holds a wildcard would reach other screens' topics ("+") or
// have every subscription refused, and a control character cannot be a
// topic either: the agent names the character and stops before connecting.
// ('#' and ';' start a comment in an INI value, so '#' arrives quoted; the
// INI engine trims control characters at either end of a value as blanks.)
TEST_P(AgentTest, DeviceIdWithAWildcardOrControlCharacterStopsBeforeConnecting) {
  struct BadId {
    const char* name;
    std::string value;     // as written after "deviceId="
    std::string printed;   // the line on standard output
  };
  // Each refusal line ends with the same tail, newline included.
  const std::string tail = ", which a topic cannot carry\n";
  // Control characters are printed as \x and two upper-case hex digits (tab 09, escape 1B).
  // "A\x01" "B" is split into two literals so the compiler does not read B as a third hex digit of
  // the escape.
  const BadId cases[] = {
      {"plus alone", "+", "deviceId holds '+'" + tail},
      {"plus inside", "AB+12", "deviceId holds '+'" + tail},
      {"hash alone", "\"#\"", "deviceId holds '#'" + tail},
      {"hash after a slash", "\"fleet/#\"", "deviceId holds '#'" + tail},
      {"tab", "A\tB", "deviceId holds the control character \\x09" + tail},
      {"escape", "A\x1b[2J", "deviceId holds the control character \\x1B" + tail},
      {"start of heading", "A\x01" "B", "deviceId holds the control character \\x01" + tail},
      {"delete", "A\x7f" "B", "deviceId holds the control character \\x7F" + tail},
  };
  device->start();
  for (const BadId& c : cases) {
    SCOPED_TRACE(c.name);
    setDeviceId(c.value);
    startAgent();
    // ASSERT stops the loop if the agent does not exit, so later cases never start a second agent
    // beside a running one.
    ASSERT_EQ(device->waitForExit(), 255) << device->agentStdout();
    EXPECT_EQ(device->agentStdout(), c.printed);
    // The same text, prefixed with its priority, reaches the log on standard error.
    std::string logged = "ERROR " + c.printed;
    EXPECT_TRUE(contains(device->agentStderr(), logged)) << device->agentStderr();
  }
  EXPECT_EQ(countOf(device->brokerLog(), "New connection"), 0);
  // A refused id is not treated as a connection failure, so the wifi restart script never runs.
  EXPECT_EQ(countOf(device->programsLog(), "restart_wifi"), 0);
}

TEST_P(AgentTest, DeviceIdWithASlashMakesDeeperTopics) {
  setDeviceId("fleet/7");
  device->start();
  startConnectedAgent();
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_fleet/7 (p1"), 1);
}

// ------------------------------------------------------------ failures

TEST_P(AgentTest, RefusedConnectionRunsTheWifiRestartAndExits) {
  device->start();
  // The standard broker is replaced by one on the same port that expects another password, so the
  // agent reaches it and is refused.
  device->stopBroker();
  device->startExtraBroker(1883, "another-password");
  startAgent();
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  // In MQTT 3.1, CONNACK return code 5 means not authorised; the agent prints it, exits 255 and
  // runs the wifi restart.
  EXPECT_TRUE(contains(out, "Failed to connect, return code 5\n")) << out;
  EXPECT_FALSE(contains(out, "Connected"));
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
}

TEST_P(AgentTest, NoBrokerRunsTheWifiRestartAndExits) {
  device->start();
  device->stopBroker();
  startAgent();
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  // With nothing listening on the port, both the TCP connect and the connection report -1.
  EXPECT_TRUE(contains(out, "rc from TCP connect is -1\nFailed to connect, return code -1\n")) << out;
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
}

TEST_P(AgentTest, UnknownRegionHasNoBroker) {
  // local=3 is a region that neither program maps to a broker.
  device->writeFile("software/local.ini", "[local]\nlocal=3\n");
  device->start();
  startAgent();
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  // The reduced program reports the TCP failure without trying to connect; the full one tries an
  // empty host on port -1.
  if (basic()) {
    // No connection is attempted at all.
    EXPECT_TRUE(contains(out, "will flag 0\nrc from TCP connect is -1\n")) << out;
    EXPECT_FALSE(contains(out, "Connecting to"));
  } else {
    EXPECT_TRUE(contains(out, "Connecting to :-1\nrc from TCP connect is ")) << out;
  }
  EXPECT_TRUE(contains(out, "Failed to connect, return code -1\n"));
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
  // Neither program reaches the broker.
  EXPECT_EQ(countOf(device->brokerLog(), "New connection"), 0);
}

// ------------------------------------------------------------ broker choice

struct BrokerCase {
  const char* name;
  const char* local;    // /software/local.ini, "" = none
  const char* mqttIni;  // /software/mqtt.ini, "" = none
  // The full program's expected target; the reduced program's is derived in the test.
  std::string full;     // "host:port" the full program connects to
};

TEST_P(AgentTest, BrokerHostAndPortFollowRegionAndSettings) {
  const std::string cn = kCnHost, en = kOverseaHost;
  // Region 1 uses cn_host and cn_port and ignores en_port; cn_port 0 falls back to 1883; region 2
  // ignores cn_host, and en_port 0 with no en_host gives the built-in overseas host on 1883.
  const BrokerCase cases[] = {
      {"no files", "", "", cn + ":1883"},
      {"region 1 settings", "[local]\nlocal=1\n", "[mqtt]\ncn_host=127.0.0.1\ncn_port=1884\nen_port=9\n",
       "127.0.0.1:1884"},
      {"cn_port 0", "", "[mqtt]\ncn_port=0\n", cn + ":1883"},
      {"region 2 built-in", "[local]\nlocal=2\n", "[mqtt]\ncn_host=127.0.0.9\nen_port=0\n", en + ":1883"},
      {"region 2 settings", "[local]\nlocal=2\n", "[mqtt]\nen_host=127.0.0.1\nen_port=1884\n", "127.0.0.1:1884"},
  };
  device->start();
  device->startExtraBroker(1884, NIMBUSD_PASSWORD);
  for (const BrokerCase& c : cases) {
    SCOPED_TRACE(c.name);
    // Both files are reset each case so one case's settings never leak into the next.
    device->removeFile("software/local.ini");
    device->removeFile("software/mqtt.ini");
    // *c.local is non-zero for a non-empty C string, so an empty field writes no file.
    if (*c.local) device->writeFile("software/local.ini", c.local);
    if (*c.mqttIni) device->writeFile("software/mqtt.ini", c.mqttIni);
    startAgent();
    // Every case must connect, even to a non-default broker, before it is stopped.
    ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "Connected\n")) << device->agentStdout();
    // The reduced program knows only the built-in brokers.
    std::string expected = c.full;
    // The reduced program ignores mqtt.ini: region 2 gives the overseas host and anything else the
    // other built-in host, always on 1883.
    if (basic()) expected = (contains(c.local, "local=2") ? en : cn) + ":1883";
    EXPECT_TRUE(contains(device->agentStdout(), "Connecting to " + expected + "\n")) << device->agentStdout();
    // Each case stops its agent and waits for exit 0 before the next case starts one.
    ASSERT_TRUE(device->sendSignal(SIGTERM));
    EXPECT_EQ(device->waitForExit(), 0);
  }
}

// ------------------------------------------------------------ reconnection

TEST_P(AgentTest, ReconnectsAndSubscribesAgainWhenTheSessionIsLost) {
  // A group is set so that both screen and group topics are subscribed before and after the
  // reconnection.
  setGroup("5");
  device->start();
  startConnectedAgent();
  // Another client with the agent's id makes the broker drop the agent.
  ExecResult r =
      device->exec({"mosquitto_pub", "-i", "pad_A1", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-t", "x", "-m", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "mqtt reconnecting...\n"));
  size_t screens = screenCommands(basic()).size(), groups = groupCommands(basic()).size();
  // Twice the full topic count means the whole set was subscribed once before and once after the
  // reconnection.
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerTopics("SUBSCRIBE").size() == 2 * (screens + groups); }))
      << device->agentStdout();
  std::vector<std::string> subscribed = brokerTopics("SUBSCRIBE");
  // The first half is compared with the second half: the same topics, in the same order and with
  // the same QoS, after the reconnection.
  EXPECT_TRUE(
      std::equal(subscribed.begin(), subscribed.begin() + screens + groups, subscribed.begin() + screens + groups));
  // Reconnected once, not in a loop.
  sleep(2);
  // The agent (MQTT 3.1, "p1") connected twice; the intruder speaks 3.1.1.
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_A1 (p1"), 2);
  // The agent is still running once it has reconnected.
  EXPECT_TRUE(device->agentRunning());
}

TEST_P(AgentTest, ExitsWhenTheBrokerStaysAway) {
  device->start();
  startConnectedAgent();
  // The broker goes away after the agent has connected; the agent tries to reconnect, fails, exits
  // 255 and runs the wifi restart.
  device->stopBroker();
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  EXPECT_TRUE(contains(out, "mqtt reconnecting...\nConnecting to ")) << out;
  EXPECT_TRUE(contains(out, "Failed to connect, return code -1\n"));
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/restart_wifi.sh"));
}

// ------------------------------------------------------------ subscriptions

TEST_P(AgentTest, SubscribesScreenThenGroupTopicsWithQos1) {
  // Group "0" is a group like any other: it is subscribed to, not treated as no group.
  setGroup("0");
  device->start();
  startConnectedAgent();
  std::vector<std::string> expected;
  // Expected order: every screen topic, then every group topic, each with QoS 1; EXPECT_EQ below
  // also fails on any extra subscription.
  for (const std::string& t : topics("A1", "screen", screenCommands(basic()))) expected.push_back(t + " (QoS 1)");
  for (const std::string& t : topics("0", "group", groupCommands(basic()))) expected.push_back(t + " (QoS 1)");
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerTopics("SUBSCRIBE").size() >= expected.size(); }));
  EXPECT_EQ(brokerTopics("SUBSCRIBE"), expected);
  std::string out = device->agentStdout();
  // The success line follows directly after the last group subscription.
  EXPECT_TRUE(contains(out,
                       "subscribe topic 0/group/lumora/cloud/upgrade[-flat]/kv30\n"
                       "subscribe upgrade group topic success\n"));
  EXPECT_TRUE(contains(out, "subscribe setScreenGroupIDAndNOFormat topic success\n"));
}

TEST_P(AgentTest, GroupChangesMoveTheGroupSubscriptions) {
  setGroup("5");
  device->start();
  startConnectedAgent();
  size_t screens = screenCommands(basic()).size(), groups = groupCommands(basic()).size();
  // The initial group 5 subscriptions complete before the file changes.
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerTopics("SUBSCRIBE").size() == screens + groups; }));

  // The agent notices the changed group file by itself, unsubscribes group 5's topics and
  // subscribes group 7's.
  setGroup("7");
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerTopics("UNSUBSCRIBE").size() == groups; }));
  EXPECT_EQ(brokerTopics("UNSUBSCRIBE"), topics("5", "group", groupCommands(basic())));
  // The last group command's topic for group 7 marks the end of the new subscriptions.
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "7/group/lumora/cloud/" + groupCommands(basic()).back()));

  // Emptying the group unsubscribes group 7 and subscribes nothing in its place.
  setGroup("");  // leaving the group: no group topics at all
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return brokerTopics("UNSUBSCRIBE").size() == 2 * groups; }));
  std::vector<std::string> unsubscribed = brokerTopics("UNSUBSCRIBE");
  EXPECT_EQ(std::vector<std::string>(unsubscribed.begin() + groups, unsubscribed.end()),
            topics("7", "group", groupCommands(basic())));
  sleep(2);
  // After two more seconds the last subscription is still group 7's last topic, so leaving the
  // group added none.
  std::vector<std::string> subscribed = brokerTopics("SUBSCRIBE");
  EXPECT_EQ(subscribed.back(), "7/group/lumora/cloud/" + groupCommands(basic()).back() + "[-flat]/kv30 (QoS 1)");
  EXPECT_TRUE(contains(device->agentStdout(), "unsubscribe upgrade group topic success\n"));

  // Nothing of either old group reaches the agent any more.
  std::string before = device->agentStdout();
  // Tag 17 is DownloadVideo in the dispatch table below.
  publish("7/group/lumora/cloud/downloadvideo[-flat]/kv30", tagOnly(17));
  publish("5/group/lumora/cloud/downloadvideo[-flat]/kv30", tagOnly(17));
  // The screen message, published last, is a marker: once it has arrived, no "/group/" arrival may
  // appear in the output since `before`.
  publish("A1/screen/lumora/cloud/broadcast[-flat]/kv30", tagOnly(13));
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "A1/screen/lumora/cloud/broadcast"));
  EXPECT_FALSE(contains(device->agentStdout().substr(before.size()), "/group/"));
}

// ------------------------------------------------------------ dispatch

TEST_P(AgentTest, DispatchesEachPayloadTypeToItsHandler) {
  struct Row {
    int tag;
    const char* name;  // "" = no handler
  };
  // Tags without a name have no handler and print "Invalid payload Type!"; tag 200 lies past every
  // listed value.
  const Row rows[] = {{0, ""},
                      {1, "SetPlayMode"},
                      {2, "SetScreenGroupIDAndNO"},
                      {3, "SetBrightness"},
                      {4, "SetColorTemp"},
                      {5, "TurnOn"},
                      {6, "SetSleepSchedule"},
                      {7, "PlaySync"},
                      {8, "DownloadPicture"},
                      {9, "DelPicture"},
                      {10, ""},
                      {11, ""},
                      {12, "Upgrade"},
                      {13, "Broadcast"},
                      {14, ""},
                      {15, ""},
                      {16, ""},
                      {17, "DownloadVideo"},
                      {18, "SetVolume"},
                      {19, "DelVideo"},
                      {20, ""},
                      {200, ""}};
  device->start();
  startConnectedAgent();
  // Every tag goes to the same topic: the handler follows the payload's type, not the topic it
  // arrived on.
  const std::string topic = "A1/screen/lumora/cloud/setbrightness[-flat]/kv30";
  for (const Row& row : rows) {
    SCOPED_TRACE(row.tag);
    std::string name = row.name;
    // The reduced program has no SetVolume or DelVideo handler, so tags 18 and 19 are invalid
    // there.
    if (basic() && (row.tag == 18 || row.tag == 19)) name = "";
    std::string before = device->agentStdout();
    publish(topic, tagOnly(row.tag));
    std::string arrival = topic + "\tMessage qos 1, retained 0, dup 0, packetid ";
    // For a handled tag, the expected text is the type line followed by that handler's null-table
    // line.
    std::string expected = name.empty() ? "Invalid payload Type!\n"
                                        : "payload->type_type() == lumora::cloud::msg::Payloads_" + name +
                                              "\ndp is null, type_as_" + name + " fail\n";
    // substr(before.size()) looks only at output printed since this row's publish.
    ASSERT_TRUE(DeviceSandbox::waitFor([&] { return contains(device->agentStdout().substr(before.size()), expected); }))
        << device->agentStdout().substr(before.size());
    EXPECT_TRUE(contains(device->agentStdout().substr(before.size()), arrival));
  }
  std::string before = device->agentStdout();
  // Three bytes cannot pass flatbuffers verification, so the agent rejects them before any
  // dispatch.
  publish(topic, {1, 2, 3});
  EXPECT_TRUE(DeviceSandbox::waitFor(
      [&] { return contains(device->agentStdout().substr(before.size()), "VerifyPayloads fail\n"); }));
}

TEST_P(AgentTest, GroupCommandsAreHandledLikeScreenCommands) {
  setGroup("5");
  device->start();
  startConnectedAgent();
  // The test waits for the group subscription first, because a message published earlier would
  // reach no subscriber.
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "5/group/lumora/cloud/broadcast[-flat]/kv30 (QoS 1)"));
  publish("5/group/lumora/cloud/broadcast[-flat]/kv30", tagOnly(13));
  publish("A1/screen/lumora/cloud/broadcast[-flat]/kv30", tagOnly(13));
  EXPECT_TRUE(DeviceSandbox::waitFor([&] {
    std::string out = device->agentStdout();
    return contains(out, "5/group/lumora/cloud/broadcast[-flat]/kv30\tMessage qos 1") &&
           contains(out, "A1/screen/lumora/cloud/broadcast[-flat]/kv30\tMessage qos 1");
  })) << device->agentStdout();
}

// ------------------------------------------------------------ the two programs

// One command and what it leaves on the device, for each program.
struct CommandCase {
  const char* name;
  // Runs after the cache directories are made and before the agent starts.
  std::string setup;                      // shell run inside before the agent starts
  std::vector<std::string> command;       // nimbusctl send arguments after --screen A1
  std::function<void(AgentTest&)> full;   // checks for nimbusd
  std::function<void(AgentTest&)> basic;  // checks for nimbusd-basic
};

// Declared ahead so the case lambdas can call it; it is defined after the test.
std::string configKey(AgentTest& t, const std::string& key);

TEST_P(AgentTest, EachProgramCarriesCommandsOutInItsOwnWay) {
  // The programs log lists the programs the agent ran; `has` matches a whole line exactly.
  auto programs = [](AgentTest& t) { return t.device->programsLog(); };
  auto has = [](const std::vector<std::string>& v, const std::string& x) {
    return std::find(v.begin(), v.end(), x) != v.end();
  };
  const CommandCase cases[] = {
      {"play mode 7",
       "",
       {"setplaymode", "--value", "7"},
       [&](AgentTest& t) {
         // The full program stores play mode 7 as display_type and restarts the player.
         EXPECT_EQ(configKey(t, "display_type"), "7");
         EXPECT_TRUE(has(programs(t), "/software/restart_ssplayer.sh"));
       },
       [&](AgentTest& t) {
         // The reduced program rejects mode 7 and leaves config.ini without the key.
         EXPECT_TRUE(contains(t.device->agentStdout(), "invalid playmode\n"));
         EXPECT_EQ(configKey(t, "display_type"), "");
       }},
      {"clock while the video player runs",
       "/opt/sandbox/bin/player start ssplayer",
       {"setplaymode", "--value", "3"},
       [&](AgentTest& t) {
         // While the video player runs, the full program sends "quit_video" on queue 68 before
         // starting the clock.
         EXPECT_EQ(t.queueTexts(68), std::vector<std::string>{"quit_video"});
         EXPECT_TRUE(has(programs(t), "/software/restart_clock.sh"));
       },
       [&](AgentTest& t) {
         // The reduced program sends nothing on queue 67 and only starts the clock.
         EXPECT_TRUE(t.queueTexts(67).empty());
         EXPECT_TRUE(has(programs(t), "/software/restart_clock.sh"));
       }},
      {"play sync in a video mode",
       "printf '[screen]\\ndisplay_mode=7\\n' > /customer/config.ini",
       {"playsync", "--value", "1765500000000"},
       [&](AgentTest& t) { EXPECT_TRUE(has(programs(t), "/software/video_launcher")); },
       [&](AgentTest& t) {
         // With display_mode 7 set, the reduced program restarts tesela and never starts the video
         // launcher.
         EXPECT_TRUE(has(programs(t), "/software/restart_tesela.sh"));
         EXPECT_FALSE(has(programs(t), "/software/video_launcher"));
       }},
      {"video download",
       "",
       {"downloadvideo", "--url", "http://h/v.mp4", "--num", "4"},
       [&](AgentTest& t) {
         // The full program saves the video in video_cache, with a name starting with the number,
         // and leaves display_type unset.
         EXPECT_EQ(configKey(t, "display_type"), "");
         EXPECT_TRUE(contains(t.device->shell("ls /customer/video_cache").out, "4_"));
       },
       [&](AgentTest& t) {
         // The reduced program sets display_type 1 and queues a ".video" task in picture_cache
         // instead.
         EXPECT_EQ(configKey(t, "display_type"), "1");
         std::string tasks = t.device->shell("ls /customer/picture_cache").out;
         EXPECT_TRUE(contains(tasks, "4_") && contains(tasks, ".video")) << tasks;
       }},
      {"delete all pictures",
       "",
       {"delpicture", "--num", "-1"},
       [&](AgentTest& t) { EXPECT_TRUE(has(programs(t), "/software/picture_downloader")); },
       [&](AgentTest& t) { EXPECT_FALSE(has(programs(t), "/software/picture_downloader")); }},
      {"volume while the video player runs",
       "/opt/sandbox/bin/player start ssplayer",
       {"setvolume", "--value", "30"},
       [&](AgentTest& t) {
         // The full program passes the volume to the running player on queue 68 and stores it in
         // volume.ini.
         EXPECT_EQ(t.queueTexts(68), std::vector<std::string>{"set_volume:30"});
         EXPECT_TRUE(contains(t.device->readFile("customer/volume.ini"), "value=30"));
       },
       [&](AgentTest& t) {
         // Not subscribed: the command never reaches the reduced program.
         EXPECT_FALSE(contains(t.device->agentStdout(), "setvolume[-flat]/kv30\t"));
         EXPECT_FALSE(t.device->exists("customer/volume.ini"));
       }},
  };
  for (const CommandCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh device for each case means one case's files, queues and programs log never reach the
    // next.
    device.emplace();  // a fresh device for every case
    // SetUp wrote the id to the device just replaced, so it is written again.
    setDeviceId("A1");
    device->start();
    // The cache directories exist before the agent starts; "true" keeps the shell command valid
    // when a case has no setup.
    ASSERT_EQ(device
                  ->shell("mkdir -p /customer/picture /customer/picture_cache /customer/video "
                          "/customer/video_cache; " +
                          (c.setup.empty() ? "true" : c.setup))
                  .status,
              0);
    startConnectedAgent();
    std::string before = device->agentStdout();
    send(c.command);
    // The command is handled (when the program takes it at all) and its
    // texts drained within one pass.
    DeviceSandbox::waitFor(
        [&] { return contains(device->agentStdout().substr(before.size()), "payload->type_type()"); },
        std::chrono::milliseconds(5000));
    // The wait above is not asserted: in the reduced volume case no type line ever appears, so it
    // just runs out after 5 seconds; two more seconds give each command time to finish.
    sleep(2);
    (basic() ? c.basic : c.full)(*this);
  }
}

// Finds the first "key=" and returns the rest of that line. For "[screen]\ndisplay_type=7\n": at
// is 9, the value starts at 22, end is 23, so it returns "7". "" means the key is absent.
std::string configKey(AgentTest& t, const std::string& key) {
  std::string config = t.device->readFile("customer/config.ini");
  size_t at = config.find(key + "=");
  if (at == std::string::npos) return "";
  size_t end = config.find('\n', at);
  // Without a trailing newline, end is npos and substr clamps the length, so the value runs to the
  // end of the file.
  return config.substr(at + key.size() + 1, end - at - key.size() - 1);
}

TEST_P(AgentTest, StatusReportCarriesTheVolumeOnlyInTheFullProgram) {
  // A stored volume of 6, for the full program's report to carry.
  device->writeFile("customer/volume.ini", "[volume]\nvalue=6\n");
  device->start();
  ExecResult sub;
  // The subscriber runs in its own thread: "-C 1" takes one message, "-W 10" gives up after 10
  // seconds, and "-F %x" prints the payload as hex.
  std::thread catcher([&] {
    sub = device->exec({"mosquitto_sub", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-C", "1", "-W", "10", "-t",
                        "kv30/screen/cloud/status[-flat]/A1", "-F", "%x"},
                       std::chrono::milliseconds(15000));
  });
  // The broker keeps no copy for a late subscriber, so the agent starts only after the subscriber
  // is in place.
  sleep(1);  // the subscriber is in place before the first report
  startAgent();
  catcher.join();
  ASSERT_EQ(sub.status, 0) << sub.err;
  // Only the first line of output is used: the one message, as hex text.
  std::string hex = sub.out.substr(0, sub.out.find('\n'));
  std::vector<uint8_t> bytes;
  // Two hex digits make each byte, for example "1c" gives 28.
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  flatbuffers::Verifier verifier(bytes.data(), bytes.size());
  // The buffer is verified before any field is read.
  ASSERT_TRUE(msg::VerifyPayloadBuffer(verifier));
  const msg::Status* status = msg::GetPayload(bytes.data())->type_as_Status();
  ASSERT_NE(status, nullptr);
  // Generated tables are FlatBuffers tables underneath: ask whether the field is there.
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(status);
  EXPECT_EQ(table->CheckField(msg::Status::VT_VOLUME), !basic());
  if (!basic()) {
    EXPECT_EQ(status->volume(), 6);
  }
  // Both programs report a carousel time of -1.
  EXPECT_EQ(status->carouseltime(), -1);
}

TEST_P(AgentTest, TurningTheScreenOffHoldsOnlyTheReducedProgram) {
  device->start();
  // Held, sleep.sh does not finish until it is released.
  device->holdProgram("sleep.sh", true);
  startConnectedAgent();
  // Value 2 turns the screen off, which runs sleep.sh.
  send({"turnon", "--value", "2"});
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kProgramsLog, "/software/sleep.sh"));
  std::string before = device->agentStdout();
  publish("A1/screen/lumora/cloud/broadcast[-flat]/kv30", tagOnly(13));
  const std::string arrival = "broadcast[-flat]/kv30\tMessage qos 1";
  // Within 3 seconds, the full program handles the broadcast while sleep.sh is still held; the
  // reduced one is still waiting for it.
  bool handled = DeviceSandbox::waitFor([&] { return contains(device->agentStdout().substr(before.size()), arrival); },
                                        std::chrono::milliseconds(3000));
  EXPECT_EQ(handled, !basic()) << "the reduced program waits for sleep.sh";
  device->holdProgram("sleep.sh", false);
  // Once sleep.sh is released, the reduced program handles the broadcast too.
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return contains(device->agentStdout().substr(before.size()), arrival); }));
}

}  // namespace
