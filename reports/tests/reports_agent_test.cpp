// The reports of the real nimbusd on a sandboxed device, read at its broker.
#include <gtest/gtest.h>

#include "built_in_broker.h"
#include "device_sandbox.h"
#include "report_watch.h"

namespace msg = lumora::cloud::msg;
using namespace reportwatch;

namespace {

const char kReportsFile[] = "sandbox/reports.txt";  // /opt/sandbox/reports.txt inside

class ReportsAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    box.writeFile("customer/screenId.ini", "[screen]\ndeviceId=A12\n");
    box.writeFile("customer/config.ini",
                  "[screen]\nlcd_width=1920\nlcd_height=1080\ndisplay_mode=1\nluma_level=5\n"
                  "color_temper_level=1\nloop_time=15\nlcd_type=3\n");
    box.writeFile("customer/volume.ini", "[volume]\nvalue=6\n");
    box.writeFile("customer/groupId.ini", "[screen]\ngroupId=4\nscreenNumber=9\n");
    box.writeFile("software/version.ini", "[version]\nsversion=3.0.0.1\ntversion=3.1\n");
    box.setWlanAddress("10.1.2.3");
    box.start();
    ASSERT_EQ(box.shell(subscriberCommand("/opt/sandbox/reports.txt")).status, 0);
    ASSERT_TRUE(
        box.waitForText(sandbox::DeviceSandbox::kBrokerLog, std::string("Received SUBSCRIBE from ") + kWatcherId));
  }

  // The reports on `topic` so far, once there are `count` (or after `timeout`).
  std::vector<Report> received(const std::string& topic, size_t count = 1,
                               sandbox::milliseconds timeout = sandbox::kDefaultTimeout) {
    std::vector<Report> reports;
    sandbox::DeviceSandbox::waitFor(
        [&] {
          reports = reportsOn(parseReports(box.readFile(kReportsFile)), topic);
          return reports.size() >= count;
        },
        timeout);
    return reports;
  }
  std::vector<std::string> flags(const std::string& topic) {
    std::string log;
    for (const std::string& line : box.brokerLog()) log += line + "\n";
    return publishFlags(log, topic);
  }

  sandbox::DeviceSandbox box;
};

TEST_F(ReportsAgentTest, StartUpPublishesAllFourReports) {
  box.startAgent();
  std::vector<Report> check = received(checkUpgradeTopic("A12"));
  std::vector<Report> group = received(groupStatusTopic("A12"));
  std::vector<Report> heartbeat = received(heartbeatTopic("A12"));
  std::vector<Report> status = received(statusTopic("A12"));
  ASSERT_EQ(check.size(), 1u);
  ASSERT_EQ(group.size(), 1u);
  ASSERT_EQ(heartbeat.size(), 1u);
  ASSERT_EQ(status.size(), 1u);

  const msg::CheckUpgrade* c = check[0].payload()->type_as_CheckUpgrade();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->deviceid()->str(), "A12");
  EXPECT_EQ(c->sver()->str(), "3.0.0.1");
  EXPECT_EQ(c->tver()->str(), "3.1");
  EXPECT_EQ(c->type(), 3);
  const msg::ScreenGroupStatus* g = group[0].payload()->type_as_ScreenGroupStatus();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->groupId(), 4);
  EXPECT_EQ(g->NO(), 9);
  ASSERT_NE(heartbeat[0].payload()->type_as_HeartBeat(), nullptr);
  const msg::Status* s = status[0].payload()->type_as_Status();
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->ip()->str(), "10.1.2.3");  // from the device's ifconfig after connecting
  EXPECT_EQ(s->version()->str(), "3.0.0.1");
  EXPECT_EQ(s->playmode(), 1);
  EXPECT_EQ(s->brightness(), 5);
  EXPECT_EQ(s->SN(), -1);
  EXPECT_EQ(s->carouseltime(), 15);
  EXPECT_EQ(s->volume(), 6);

  EXPECT_EQ(flags(checkUpgradeTopic("A12")), std::vector<std::string>{"d0, q1, r0"});
  EXPECT_EQ(flags(groupStatusTopic("A12")), std::vector<std::string>{"d0, q1, r0"});
  EXPECT_EQ(flags(heartbeatTopic("A12")), std::vector<std::string>{"d0, q0, r0"});
  EXPECT_EQ(flags(statusTopic("A12")), std::vector<std::string>{"d0, q0, r0"});
}

TEST_F(ReportsAgentTest, FailedUpgradeSuppressesTheUpgradeCheck) {
  box.writeFile("upgrade/ota_status", "failed\n");
  box.startAgent();
  // The check would have been published before the group status.
  ASSERT_EQ(received(groupStatusTopic("A12")).size(), 1u);
  EXPECT_TRUE(received(checkUpgradeTopic("A12"), 1, sandbox::milliseconds(0)).empty());
}

TEST_F(ReportsAgentTest, GroupStatusIsSentAgainAfterReconnection) {
  box.startAgent();
  ASSERT_EQ(received(groupStatusTopic("A12")).size(), 1u);
  box.writeFile("customer/groupId.ini", "[screen]\ngroupId=4\nscreenNumber=10\n");
  // A second client with the agent's id takes its session over: the agent
  // sees its connection closed and reconnects. When the agent's reconnection
  // takes the id back before that client has published, the client ends with
  // 7 (connection lost): the takeover has happened either way.
  const int takeover = box.exec({"mosquitto_pub", "-h", "127.0.0.1", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-i",
                                 "pad_A12", "-t", "takeover", "-m", "x"})
                           .status;
  ASSERT_TRUE(takeover == 0 || takeover == 7) << takeover;
  std::vector<Report> group = received(groupStatusTopic("A12"), 2);
  ASSERT_EQ(group.size(), 2u);
  EXPECT_EQ(group[1].payload()->type_as_ScreenGroupStatus()->NO(), 10);
  EXPECT_EQ(received(checkUpgradeTopic("A12")).size(), 1u);  // not repeated
}

// Slow: waits for the second pair, 30 s after the first.
TEST_F(ReportsAgentTest, HeartbeatAndStatusRepeatEvery30Seconds) {
  box.startAgent();
  std::vector<Report> heartbeats = received(heartbeatTopic("A12"), 2, sandbox::milliseconds(50000));
  ASSERT_EQ(heartbeats.size(), 2u);
  EXPECT_EQ(received(statusTopic("A12"), 2).size(), 2u);
  int64_t first = heartbeats[0].payload()->type_as_HeartBeat()->time();
  int64_t second = heartbeats[1].payload()->type_as_HeartBeat()->time();
  EXPECT_GE(second - first, 29000);
  EXPECT_LT(second - first, 45000);
}

}  // namespace
