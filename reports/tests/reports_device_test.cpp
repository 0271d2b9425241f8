// The four reports on the device, each published through the agent's own
// client to the sandbox's broker and read back from a subscriber there.
#include <gtest/gtest.h>

#include "built_in_broker.h"
#include "device_inside.h"
#include "device/broker_client.h"
#include "device/clock.h"
#include "device/network.h"
#include "report_watch.h"
#include "reports/report_parts.h"
#include "reports/reports.h"

using namespace devicetest;
using namespace reportwatch;

namespace {

// A string field's text; "<absent>" when the field is absent.
std::string str(const flatbuffers::String* s) { return s ? s->str() : "<absent>"; }

// Every expected topic ends with this id, as in kv30/screen/cloud/heartbeat[-flat]/A12.
const char kDeviceId[] = "A12";
// One subscriber for the whole suite appends here, so each test reads only the part past its
// `seen` offset.
const char kReportsFile[] = "/tmp/reports.txt";
const char kBrokerLog[] = "/var/log/sandbox/broker.log";
const char kConfigFile[] = "/customer/config.ini";
const char kVolumeFile[] = "/customer/volume.ini";
const char kGroupFile[] = "/customer/groupId.ini";
const char kVersionFile[] = "/software/version.ini";
// Most values differ from one another, so a swapped field shows in the expectations. For example
// SN must be 4 (alones_num) and carouseltime 20 (loop_time).
const char kFullConfig[] =
    "[screen]\nlcd_width=1920\nlcd_height=1080\ndisplay_mode=7\nluma_level=3\n"
    "color_temper_level=2\nalones_num=4\nloop_time=20\nlcd_type=2\n";

class ReportPublishingTest : public testing::Test {
 protected:
  // Runs once for the suite. The wait for the broker to log the watcher's SUBSCRIBE ensures no
  // report from the first test is published before anyone listens.
  static void SetUpTestSuite() {
    ASSERT_EQ(system(subscriberCommand(kReportsFile).c_str()), 0);
    const std::string subscribed = std::string("Received SUBSCRIBE from ") + kWatcherId;
    ASSERT_TRUE(waitFor([&] { return readFile(kBrokerLog).value_or("").find(subscribed) != std::string::npos; }));
  }

  // The device files are written afresh for each test, because several tests overwrite or remove
  // them.
  void SetUp() override {
    writeFile(kConfigFile, kFullConfig);
    writeFile(kVolumeFile, "[volume]\nvalue=9\n");
    writeFile(kVersionFile, "[version]\nsversion=2.1.0.3\ntversion=7.0\n");
    writeFile(kGroupFile, "[screen]\ngroupId=7\nscreenNumber=2\n");
    writeFile("/opt/sandbox/wlan0-address", "192.168.7.23\n");
    // The address is read again after its file is written, here and after the file is emptied in
    // StatusGivesMinusOneForMissingKeys, so the status report carries the address just written.
    getLocalIpAddress();
    // Records how much the shared reports file already holds. received() parses only what comes
    // after it, which hides reports from earlier tests.
    seen = readFile(kReportsFile).value_or("").size();
    ASSERT_EQ(ipstack.connect("127.0.0.1", 1883), 0);
    MQTTPacket_connectData data = MQTTPacket_connectData_initializer;
    // In the Paho packet library, version 3 selects MQTT 3.1.
    data.MQTTVersion = 3;
    // The agent's own client id, as the agent test's takeover also uses it.
    data.clientID.cstring = const_cast<char*>("pad_A12");
    data.username.cstring = const_cast<char*>(NIMBUSD_USER);
    data.password.cstring = const_cast<char*>(NIMBUSD_PASSWORD);
    ASSERT_EQ(client.connect(data), MQTT::Result::Success);
  }

  void TearDown() override {
    // Checked because FailedPublicationIsPrintedAndLogged has already disconnected the client.
    if (client.isConnected()) client.disconnect();
    ipstack.disconnect();
  }

  // The reports on `topic` received since this test began, once there are `count`.
  std::vector<Report> received(const std::string& topic, size_t count = 1) {
    std::vector<Report> reports;
    // On timeout the partial list is returned, and the caller's size assertion reports the
    // shortfall.
    waitFor([&] {
      reports = reportsOn(parseReports(readFile(kReportsFile).value_or("").substr(seen)), topic);
      return reports.size() >= count;
    });
    return reports;
  }
  // How the broker received the last publication on `topic`: "dN, qN, rN".
  std::string lastPublishFlags(const std::string& topic) {
    std::vector<std::string> flags;
    waitFor([&] {
      flags = publishFlags(readFile(kBrokerLog).value_or(""), topic);
      return !flags.empty();
    });
    // The last entry is the newest publication on the topic, since the broker log also holds those
    // of earlier tests. An empty string after a timeout fails the comparison.
    return flags.empty() ? "" : flags.back();
  }
  // `keep` owns the bytes the returned table points into, so it must outlive every read of that
  // table.
  const msg::Status* status(std::vector<Report>& keep) {
    keep = received(statusTopic(kDeviceId));
    if (keep.empty() || keep[0].payload() == nullptr) return nullptr;
    return keep[0].payload()->type_as_Status();
  }

  BrokerNetwork ipstack;
  MqttClient client{ipstack, 5000};
  size_t seen = 0;
};

TEST_F(ReportPublishingTest, HeartbeatCarriesTheTimeWithQos0) {
  int64_t before = getTimestamp();
  Output out = capture([&] { uploadHeartBeat(client, kDeviceId); });
  // The heartbeat's time is taken while the report is built, so it must fall between `before` and
  // `after`.
  int64_t after = getTimestamp();

  std::vector<Report> reports = received(heartbeatTopic(kDeviceId));
  ASSERT_EQ(reports.size(), 1u);
  const msg::Payload* payload = reports[0].payload();
  ASSERT_NE(payload, nullptr);
  ASSERT_EQ(payload->type_type(), msg::Payloads_HeartBeat);
  const msg::HeartBeat* heartbeat = payload->type_as_HeartBeat();
  ASSERT_NE(heartbeat, nullptr);
  EXPECT_GE(heartbeat->time(), before);
  EXPECT_LE(heartbeat->time(), after);
  EXPECT_EQ(lastPublishFlags(heartbeatTopic(kDeviceId)), "d0, q0, r0");
  // The printed and logged payload length must equal the byte count the broker delivered.
  const std::string line =
      "publish topic kv30/screen/cloud/heartbeat[-flat]/A12, payloadlen = " + std::to_string(reports[0].bytes.size());
  EXPECT_EQ(out.printed, line + "\n");
  EXPECT_EQ(out.logged, "INFO " + line + "\n");
}

TEST_F(ReportPublishingTest, StatusCarriesEveryConfigValueWithQos0) {
  int64_t before = getTimestamp();
  Output out = capture([&] { uploadStatus(client, kDeviceId); });

  std::vector<Report> keep;
  const msg::Status* s = status(keep);
  ASSERT_NE(s, nullptr);
  // No player is started here, so the screen reads as off. StatusScreenOnTest covers the running
  // cases.
  EXPECT_EQ(s->status(), 0);
  EXPECT_GE(s->time(), before);
  EXPECT_EQ(str(s->version()), "2.1.0.3");
  EXPECT_EQ(str(s->ip()), "192.168.7.23");
  EXPECT_EQ(s->horizpixel(), 1920);
  EXPECT_EQ(s->vertpixel(), 1080);
  EXPECT_EQ(s->playmode(), 7);
  EXPECT_EQ(s->brightness(), 3);
  EXPECT_EQ(s->colortem(), 2);
  EXPECT_EQ(s->SN(), 4);
  EXPECT_EQ(s->carouseltime(), 20);
  EXPECT_EQ(s->volume(), 9);
  EXPECT_EQ(lastPublishFlags(statusTopic(kDeviceId)), "d0, q0, r0");

  const std::string size = std::to_string(keep[0].bytes.size());
  // Both texts are matched exactly, and the printed form breaks lines differently from the single
  // logged line, so any change in wording or order fails.
  EXPECT_EQ(out.printed,
            "version = 2.1.0.3, isScreenOn = 0, ipadd = 192.168.7.23, horizpixel = 1920, "
            "vertpixel = 1080, playmode = 7, luma_level = 3, color_temper_level = 2, SN = 4, "
            "carouseltime = 20\nvolume = 9\npayloadlen = " +
                size + "\npublish topic kv30/screen/cloud/status[-flat]/A12\n");
  EXPECT_EQ(out.logged, "INFO publish topic kv30/screen/cloud/status[-flat]/A12, payloadlen = " + size +
                            ", version = 2.1.0.3, isScreenOn = 0, ipadd = 192.168.7.23, horizpixel = 1920, "
                            "vertpixel = 1080, playmode = 7, luma_level = 3, color_temper_level = 2, SN = 4, "
                            "carouseltime = 20, volume = 9\n");
}

TEST_F(ReportPublishingTest, StatusGivesMinusOneForMissingKeys) {
  // Only lcd_width is left. Every other config key, the volume file and the version file are
  // missing, and the wlan0 address is empty.
  writeFile(kConfigFile, "[screen]\nlcd_width=800\n");
  removeFile(kVolumeFile);
  removeFile(kVersionFile);
  writeFile("/opt/sandbox/wlan0-address", "");
  getLocalIpAddress();
  Output out = capture([&] { uploadStatus(client, kDeviceId); });

  std::vector<Report> keep;
  const msg::Status* s = status(keep);
  ASSERT_TRUE(s && s->version());
  EXPECT_EQ(str(s->version()), "1.0.0.0");
  const flatbuffers::String* ip = s->ip();
  ASSERT_NE(ip, nullptr);  // present, and empty
  EXPECT_EQ(ip->str(), "");
  EXPECT_EQ(s->horizpixel(), 800);
  // Each field is widened to int64_t, so the 32-bit and 64-bit fields can be checked against -1 in
  // one loop.
  for (int64_t value : {int64_t{s->vertpixel()}, int64_t{s->playmode()}, int64_t{s->brightness()},
                        int64_t{s->colortem()}, int64_t{s->SN()}, s->carouseltime(), s->volume()})
    EXPECT_EQ(value, -1);
  EXPECT_TRUE(out.printedLine("sversion is empty"));
}

// One player scenario: the process names to start and the screen status the report must show for
// them.
struct PlayerCase {
  const char* name;
  std::vector<std::string> players;
  int status;
};
// Makes gtest print the case name instead of the struct's raw bytes.
void PrintTo(const PlayerCase& c, std::ostream* os) { *os << c.name; }

class StatusScreenOnTest : public ReportPublishingTest, public testing::WithParamInterface<PlayerCase> {
 protected:
  void TearDown() override {
    // Players are stopped before the base teardown, even when an assertion failed partway through.
    for (const std::string& p : GetParam().players) stopPlayer(p);
    ReportPublishingTest::TearDown();
  }
};

TEST_P(StatusScreenOnTest, StatusTellsWhetherAPlayerRuns) {
  for (const std::string& p : GetParam().players) startPlayer(p);
  Output out = capture([&] { uploadStatus(client, kDeviceId); });
  std::vector<Report> keep;
  const msg::Status* s = status(keep);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->status(), GetParam().status);
  // pgrep prints the ids it finds: with JpegPlayer running, ssplayer is not looked for.
  size_t pidLines = 0;
  // Counts the lines printed before the report's "version = " line. Each is one pid from pgrep, so
  // the count equals the status. In Both, only JpegPlayer's pid appears, because ssplayer is not
  // searched once JpegPlayer is found.
  for (char c : out.printed.substr(0, out.printed.find("version = "))) pidLines += c == '\n';
  EXPECT_EQ(pidLines, static_cast<size_t>(GetParam().status));
}

// The cases cover no player, each player alone, both players, and an unrelated "demo" process that
// must not count as a player.
INSTANTIATE_TEST_SUITE_P(StatusPlayers, StatusScreenOnTest,
                         testing::Values(PlayerCase{"None", {}, 0}, PlayerCase{"JpegPlayer", {"JpegPlayer"}, 1},
                                         PlayerCase{"SsplayerOnly", {"ssplayer"}, 1},
                                         PlayerCase{"Both", {"JpegPlayer", "ssplayer"}, 1},
                                         PlayerCase{"OnlyADemo", {"demo"}, 0}),
                         [](const testing::TestParamInfo<PlayerCase>& testInfo) {
                           // The case name becomes the test name suffix, such as
                           // StatusPlayers/StatusScreenOnTest.StatusTellsWhetherAPlayerRuns/Both.
                           return std::string(testInfo.param.name);
                         });

TEST_F(ReportPublishingTest, CheckUpgradeCarriesVersionsAndPanelTypeWithQos1) {
  int64_t before = getTimestamp();
  Output out = capture([&] { uploadCheckUpgrade(client, kDeviceId); });

  std::vector<Report> reports = received(checkUpgradeTopic(kDeviceId));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_NE(reports[0].payload(), nullptr);
  const msg::CheckUpgrade* c = reports[0].payload()->type_as_CheckUpgrade();
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(str(c->deviceid()), "A12");
  EXPECT_EQ(str(c->sver()), "2.1.0.3");
  EXPECT_EQ(str(c->tver()), "7.0");
  EXPECT_EQ(c->type(), 2);
  EXPECT_GE(c->time(), before);
  EXPECT_EQ(lastPublishFlags(checkUpgradeTopic(kDeviceId)), "d0, q1, r0");

  const std::string size = std::to_string(reports[0].bytes.size());
  const std::string time = std::to_string(c->time());
  // With QoS 1 the client adds its own two lines about awaiting the PUBACK after the topic line.
  EXPECT_EQ(out.printed,
            "deviceId = A12\nszSVersion = 2.1.0.3\nszTVersion = 7.0\ntype = 2\n"
            "tmstamp = " +
                time + "\npayloadlen = " + size +
                "\npublish topic kv30/screen/cloud/checkupgrade[-flat]/A12\n"
                "qos == QOS1\nwaitfor(PUBACK, timer) == PUBACK\n");
  // The logged line keeps uploadCheckUpgrade's joined pieces, for example
  // "szTVersion7.0type2tmstamp" followed by the time.
  EXPECT_EQ(out.logged, "INFO publish topic kv30/screen/cloud/checkupgrade[-flat]/A12, payloadlen = " + size +
                            ", deviceId = A12, szSVersion = 2.1.0.3, szTVersion7.0type2tmstamp" + time + "\n");
}

TEST_F(ReportPublishingTest, CheckUpgradeDefaults) {
  writeFile(kVersionFile, "[version]\nsversion=\n");
  writeFile(kConfigFile, "[screen]\nlcd_width=800\n");
  Output out = capture([&] { uploadCheckUpgrade(client, kDeviceId); });

  std::vector<Report> reports = received(checkUpgradeTopic(kDeviceId));
  ASSERT_EQ(reports.size(), 1u);
  const msg::CheckUpgrade* c = reports[0].payload()->type_as_CheckUpgrade();
  ASSERT_TRUE(c && c->sver() && c->tver());
  EXPECT_EQ(str(c->sver()), "1.0.0.0");
  EXPECT_EQ(str(c->tver()), "1.0.0.0");
  EXPECT_EQ(c->type(), -1);
  EXPECT_TRUE(out.printedLine("sversion is empty"));
  EXPECT_TRUE(out.printedLine("tversion is empty"));
}

TEST_F(ReportPublishingTest, GroupStatusCarriesMembershipWithQos1) {
  Output out = capture([&] { uploadScreenGroupStatus(client, kDeviceId); });

  std::vector<Report> reports = received(groupStatusTopic(kDeviceId));
  ASSERT_EQ(reports.size(), 1u);
  ASSERT_NE(reports[0].payload(), nullptr);
  const msg::ScreenGroupStatus* g = reports[0].payload()->type_as_ScreenGroupStatus();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(str(g->screenid()), "A12");
  EXPECT_EQ(g->NO(), 2);
  EXPECT_EQ(g->groupId(), 7);
  EXPECT_EQ(lastPublishFlags(groupStatusTopic(kDeviceId)), "d0, q1, r0");

  const std::string size = std::to_string(reports[0].bytes.size());
  // The membership line is printed twice, once before and once after the topic line.
  EXPECT_EQ(out.printed, "screenid = A12, NO = 2, groupId = 7\npayloadlen = " + size +
                             "\npublish topic kv30/screen/cloud/screengroupstatus[-flat]/A12\n"
                             "screenid = A12, NO = 2, groupId = 7\n"
                             "qos == QOS1\nwaitfor(PUBACK, timer) == PUBACK\n");
  EXPECT_EQ(out.logged, "INFO publish topic kv30/screen/cloud/screengroupstatus[-flat]/A12, payloadlen = " + size +
                            ", screenid = A12, NO = 2, groupId = 7\n");
}

TEST_F(ReportPublishingTest, GroupStatusOutsideAnyGroup) {
  // Keys that are present but empty give -1 for both the group id and the screen number.
  writeFile(kGroupFile, "[screen]\ngroupId=\nscreenNumber=\n");
  capture([&] { uploadScreenGroupStatus(client, kDeviceId); });
  std::vector<Report> reports = received(groupStatusTopic(kDeviceId));
  ASSERT_EQ(reports.size(), 1u);
  const msg::ScreenGroupStatus* g = reports[0].payload()->type_as_ScreenGroupStatus();
  ASSERT_NE(g, nullptr);
  EXPECT_EQ(g->NO(), -1);
  EXPECT_EQ(g->groupId(), -1);
}

TEST_F(ReportPublishingTest, FailedPublicationIsPrintedAndLogged) {
  // With the client disconnected, every report, QoS 0 or 1, takes sendReport's failure path and
  // prints and logs code -1 with the same wording.
  client.disconnect();
  for (auto report : {uploadHeartBeat, uploadStatus, uploadCheckUpgrade, uploadScreenGroupStatus}) {
    Output out = capture([&] { report(client, kDeviceId); });
    EXPECT_TRUE(out.printedLine("mqtt is not connected"));
    EXPECT_TRUE(out.printedLine("Error -1 from sending QoS 1 message"));
    EXPECT_TRUE(out.loggedLine("ERROR Error -1 from sending QoS 1 message"));
  }
}

}  // namespace
