// Both agent programs against a second, independent broker: RabbitMQ's MQTT
// plugin. One node serves every case (it takes about 16 s to start); each
// case gets a fresh device that joins the node's network namespace, so the
// agent reaches it under its built-in broker names on port 1883.
//
// The smoke cases: connection and every subscription, the four reports, one
// command of each family, and a restart of the broker.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "built_in_broker.h"
#include "agent_topics.h"
#include "device_sandbox.h"
#include "rabbitmq_broker.h"
#include "report_watch.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;
using sandbox::RabbitMqBroker;
namespace msg = lumora::cloud::msg;
using namespace std::chrono_literals;

const char kReportsFile[] = "sandbox/reports.txt";  // /opt/sandbox/reports.txt inside
const char kGroup[] = "5";
// Bound of the waits for the agent: generous, the machine may be busy.
constexpr std::chrono::milliseconds kWait{30000};

RabbitMqBroker* broker = nullptr;

class RabbitMqEnvironment : public testing::Environment {
 public:
  void SetUp() override {
    node_ = std::make_unique<RabbitMqBroker>();
    node_->start();
    broker = node_.get();
  }
  void TearDown() override {
    broker = nullptr;
    node_.reset();
  }

 private:
  std::unique_ptr<RabbitMqBroker> node_;
};

const testing::Environment* const environment = testing::AddGlobalTestEnvironment(new RabbitMqEnvironment);

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

struct Program {
  const char* name;
  bool basic;
};
void PrintTo(const Program& p, std::ostream* os) { *os << p.name; }

class RabbitMqSmoke : public testing::TestWithParam<Program> {
 protected:
  void SetUp() override {
    ASSERT_NE(broker, nullptr);
    ASSERT_TRUE(broker->running()) << broker->log();
    // Every case has its own screen: the broker outlives the devices.
    static int cases = 0;
    id_ = std::string("rmq") + std::to_string(++cases) + (basic() ? "b" : "f");
    device.emplace(broker->deviceOptions());
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=" + id_ + "\n");
    device->writeFile("customer/groupId.ini", std::string("[screen]\ngroupId=") + kGroup + "\nscreenNumber=3\n");
    device->writeFile("software/version.ini", "[version]\nsversion=1.0.0.10\ntversion=2.1\n");
    device->start();
    ASSERT_EQ(device
                  ->shell("mkdir -p /customer/picture /customer/picture_cache "
                          "/customer/video /customer/video_cache")
                  .status,
              0);
  }

  bool basic() const { return GetParam().basic; }

  void startAgent() { device->startAgent(std::string("/opt/nimbusd/") + GetParam().name); }

  // Starts the agent and waits until it has said that its last group topic
  // is subscribed.
  void startSubscribedAgent() {
    startAgent();
    const std::string last = agenttest::topics(kGroup, "group", agenttest::groupCommands(basic())).back();
    ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "subscribe topic " + last + "\n", kWait))
        << diagnostics();
    ASSERT_TRUE(DeviceSandbox::waitFor(
        [&] {
          std::string out = device->agentStdout();
          return contains(out.substr(out.find("subscribe topic " + last)), " success\n");
        },
        kWait))
        << diagnostics();
  }

  // Starts a subscriber of every report topic and waits until it receives.
  void watchReports() {
    ASSERT_EQ(device->shell(reportwatch::subscriberCommand("/opt/sandbox/reports.txt")).status, 0);
    awaitWatcher();
  }

  // Waits until the subscriber receives (again): it reconnects by itself
  // after the broker was away.
  void awaitWatcher() {
    const std::string probe = "kv30/screen/cloud/probe[-flat]/" + id_;
    const size_t before = reports(probe, 0).size();
    ASSERT_TRUE(DeviceSandbox::waitFor(
        [&] {
          publish(probe, {1});
          return DeviceSandbox::waitFor([&] { return reports(probe, 0).size() > before; }, 300ms);
        },
        30000ms));
  }

  // The messages received on `topic` so far, once there are `count` (or
  // after the default wait).
  std::vector<reportwatch::Report> reports(const std::string& topic, size_t count = 1) const {
    std::vector<reportwatch::Report> on;
    DeviceSandbox::waitFor(
        [&] {
          on = reportwatch::reportsOn(reportwatch::parseReports(device->readFile(kReportsFile)), topic);
          return on.size() >= count;
        },
        count == 0 ? std::chrono::milliseconds(0) : kWait);
    return on;
  }

  // Publishes each of `topics` once, with QoS 1, from inside the device.
  void publish(const std::vector<std::string>& topics, const std::vector<uint8_t>& payload) const {
    device->writeFile("sandbox/payload.bin", std::string(payload.begin(), payload.end()));
    std::string script = "set -e; for t in";
    for (const std::string& t : topics) script += " '" + t + "'";
    script +=
        "; do mosquitto_pub -V mqttv31 -u " NIMBUSD_USER " -P " NIMBUSD_PASSWORD " -q 1 -t \"$t\" "
        "-f /opt/sandbox/payload.bin; done";
    ExecResult r = device->shell(script);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void publish(const std::string& topic, const std::vector<uint8_t>& payload) const {
    publish(std::vector<std::string>{topic}, payload);
  }

  void send(const std::vector<std::string>& args) const {
    std::vector<std::string> argv = {"send"};
    argv.insert(argv.end(), args.begin(), args.end());
    ExecResult r = device->nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  void sendToScreen(std::vector<std::string> commandAndFields) const {
    commandAndFields.insert(commandAndFields.begin(), {"--screen", id_});
    send(commandAndFields);
  }

  bool programStarted(const std::string& line) const {
    return DeviceSandbox::waitFor(
        [&] {
          for (const std::string& l : device->programsLog())
            if (l == line) return true;
          return false;
        },
        kWait);
  }

  std::string diagnostics() const { return device->agentStdout() + device->agentStderr(); }

  std::string id_;
  std::optional<DeviceSandbox> device;
};

const Program kPrograms[] = {{"nimbusd", false}, {"nimbusd-basic", true}};
INSTANTIATE_TEST_SUITE_P(Programs, RabbitMqSmoke, testing::ValuesIn(kPrograms),
                         [](const auto& instance) { return std::string(instance.param.basic ? "basic" : "full"); });

TEST_P(RabbitMqSmoke, ConnectsReportsAndReceivesOnEveryTopic) {
  watchReports();
  startSubscribedAgent();
  EXPECT_TRUE(contains(device->agentStdout(), "\nConnected\n"));

  std::vector<reportwatch::Report> check = reports(reportwatch::checkUpgradeTopic(id_));
  std::vector<reportwatch::Report> group = reports(reportwatch::groupStatusTopic(id_));
  std::vector<reportwatch::Report> heartbeat = reports(reportwatch::heartbeatTopic(id_));
  std::vector<reportwatch::Report> status = reports(reportwatch::statusTopic(id_));
  ASSERT_EQ(check.size(), 1u);
  ASSERT_EQ(group.size(), 1u);
  ASSERT_EQ(heartbeat.size(), 1u);
  ASSERT_EQ(status.size(), 1u);
  ASSERT_NE(check[0].payload(), nullptr);
  const msg::CheckUpgrade* c = check[0].payload()->type_as_CheckUpgrade();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->deviceid()->str(), id_);
  EXPECT_EQ(c->sver()->str(), "1.0.0.10");
  ASSERT_NE(group[0].payload(), nullptr);
  const msg::ScreenGroupStatus* g = group[0].payload()->type_as_ScreenGroupStatus();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->groupId(), 5);
  EXPECT_EQ(g->NO(), 3);
  ASSERT_NE(heartbeat[0].payload(), nullptr);
  EXPECT_NE(heartbeat[0].payload()->type_as_HeartBeat(), nullptr);
  ASSERT_NE(status[0].payload(), nullptr);
  const msg::Status* s = status[0].payload()->type_as_Status();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->version()->str(), "1.0.0.10");

  // Every subscription holds at the broker: a message on each topic
  // arrives, with QoS 1.
  std::vector<std::string> all = agenttest::topics(id_, "screen", agenttest::screenCommands(basic()));
  std::vector<std::string> groupTopics = agenttest::topics(kGroup, "group", agenttest::groupCommands(basic()));
  all.insert(all.end(), groupTopics.begin(), groupTopics.end());
  publish(all, agenttest::tagOnly(0));
  for (const std::string& topic : all) {
    EXPECT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, topic + "\tMessage qos 1, retained 0, dup 0", kWait))
        << topic;
  }
}

TEST_P(RabbitMqSmoke, CarriesOutOneCommandOfEachFamily) {
  device->writeFile("customer/luma_config.ini", "[luma_7]\nLuma=60\n");
  device->writeFile("customer/picture_config.ini", "[screen]\npicture_3_name=a.jpg\n");
  device->writeFile("customer/picture/a.jpg", "a");
  device->startPlayer("demo");
  startSubscribedAgent();

  // Play mode and play sync.
  sendToScreen({"setplaymode", "--value", "1", "--interval", "20"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "loop_time=20", kWait)) << diagnostics();
  // Media download.
  sendToScreen({"downloadpicture", "--url", "http://media.example/b.jpg", "--num", "2"});
  EXPECT_TRUE(DeviceSandbox::waitFor(
      [&] { return contains(device->shell("cat /customer/picture_cache/2_*").out, "http://media.example/b.jpg"); },
      kWait))
      << diagnostics();
  // Media deletion.
  sendToScreen({"delpicture", "--num", "3"});
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return !device->exists("customer/picture/a.jpg"); }, kWait))
      << diagnostics();
  // Panel controls.
  sendToScreen({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("sys/class/pwm/pwmchip0/pwm0/duty_cycle", "200000", kWait)) << diagnostics();
  // Sleep schedule.
  sendToScreen({"setsleepschedule", "--wakeup", "07:30", "--sleep", "22:00"});
  EXPECT_TRUE(programStarted("/usr/sbin/crond restart")) << diagnostics();
  EXPECT_EQ(device->readFile("etc/crontabs/root"), "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n");
  // Firmware upgrade.
  sendToScreen({"upgrade", "--softver", "1.0.0.9", "--url", "http://ota.example.com/fw/SStarOta.bin.gz", "--reply",
                "d41d8cd98f00b204e9800998ecf8427e"});
  EXPECT_TRUE(programStarted("/upgrade/ota_launcher")) << diagnostics();
  // Group assignment: the group subscriptions move, and a broadcast to the
  // new group arrives through the broker.
  sendToScreen({"setscreengroupidandno", "--no", "2", "--groupid", "7"});
  EXPECT_TRUE(device->waitForText("customer/groupId.ini", "groupId=7", kWait)) << diagnostics();
  const std::string lastOfSeven = agenttest::topics("7", "group", agenttest::groupCommands(basic())).back();
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "subscribe topic " + lastOfSeven + "\n", kWait))
      << diagnostics();
  send({"--group", "7", "broadcast", "--filename", "to-group-7"});
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, " filename = to-group-7\n", kWait)) << diagnostics();
}

TEST_P(RabbitMqSmoke, ComesBackAfterABrokerRestart) {
  watchReports();
  startSubscribedAgent();
  ASSERT_EQ(reports(reportwatch::groupStatusTopic(id_)).size(), 1u);

  // The broker goes away: the agent takes its restart-Wi-Fi exit, and the
  // device's start-up scripts would start it again.
  broker->stop();
  EXPECT_EQ(device->waitForExit(kWait), 255) << diagnostics();
  EXPECT_TRUE(programStarted("/software/restart_wifi.sh"));
  broker->start();

  awaitWatcher();  // the subscriber lost its connection too
  startSubscribedAgent();
  EXPECT_EQ(reports(reportwatch::groupStatusTopic(id_), 2).size(), 2u);
  sendToScreen({"broadcast", "--filename", "after-restart"});
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, " filename = after-restart\n", kWait)) << diagnostics();
}

}  // namespace
