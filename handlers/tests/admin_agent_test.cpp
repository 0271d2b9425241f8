// The administration commands end to end: the real nimbusd on a sandboxed
// device, commands sent by the operator console through the device's broker.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_sandbox.h"

namespace {

size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

class AdminAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    box.writeFile("customer/screenId.ini", "[screen]\ndeviceId=A12\n");
    box.writeFile("software/version.ini", "[version]\nsversion=1.0.0.10\n");
    box.start();
    ASSERT_TRUE(box.startConnectedAgent()) << box.agentStdout() << box.agentStderr();
  }

  bool subscribed(const std::string& topic) {
    return box.waitForText(sandbox::DeviceSandbox::kBrokerLog, "\t" + topic + " (QoS 1)");
  }
  void send(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"send"};
    argv.insert(argv.end(), args.begin(), args.end());
    sandbox::ExecResult r = box.nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  bool programStarted(const std::string& line) {
    return sandbox::DeviceSandbox::waitFor([&] { return countLines(box.programsLog(), line) > 0; });
  }

  sandbox::DeviceSandbox box;
};

TEST_F(AdminAgentTest, JoiningAndLeavingAGroupMovesTheGroupSubscriptions) {
  send({"--screen", "A12", "setscreengroupidandno", "--no", "2", "--groupid", "7"});
  ASSERT_TRUE(box.waitForText("customer/groupId.ini", "groupId=7"));
  EXPECT_TRUE(programStarted("/software/stop_bluetooth.sh"));
  ASSERT_TRUE(subscribed("7/group/lumora/cloud/broadcast[-flat]/kv30"));
  send({"--group", "7", "broadcast", "--filename", "to-group-7"});
  EXPECT_TRUE(box.waitForText(sandbox::DeviceSandbox::kAgentStdout, " filename = to-group-7\n"));

  send({"--screen", "A12", "setscreengroupidandno", "--no", "0", "--groupid", "0"});
  EXPECT_TRUE(programStarted("/software/restart_bluetooth.sh"));
  ASSERT_TRUE(sandbox::DeviceSandbox::waitFor(
      [&] { return countLines(box.brokerLog(), "Received UNSUBSCRIBE from pad_A12") == 13; }));
  // Sent in this order, handled in this order: once the screen's own
  // broadcast is handled, a group broadcast would have been too.
  send({"--group", "7", "broadcast", "--filename", "after-leaving"});
  send({"--screen", "A12", "broadcast", "--filename", "to-screen"});
  ASSERT_TRUE(box.waitForText(sandbox::DeviceSandbox::kAgentStdout, " filename = to-screen\n"));
  EXPECT_EQ(box.agentStdout().find("after-leaving"), std::string::npos);
  EXPECT_EQ(box.readFile("customer/groupId.ini"), "[screen]\ngroupId=\nscreenNumber=\n");
}

TEST_F(AdminAgentTest, SleepScheduleRewritesTheCronTables) {
  send({"--screen", "A12", "setsleepschedule", "--wakeup", "07:30", "--sleep", "22:00"});
  ASSERT_TRUE(programStarted("/usr/sbin/crond restart"));
  const std::string table = "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n";
  EXPECT_EQ(box.readFile("etc/crontabs/root"), table);
  EXPECT_EQ(box.readFile("var/spool/cron/crontabs/root"), table);
}

TEST_F(AdminAgentTest, UpgradeHandsThePackageToTheLauncher) {
  const std::string url = "http://ota.example.com/fw/SStarOta.bin.gz";
  send({"--screen", "A12", "upgrade", "--softver", "1.0.0.9", "--url", url, "--reply",
        "d41d8cd98f00b204e9800998ecf8427e"});
  ASSERT_TRUE(programStarted("/upgrade/ota_launcher"));
  EXPECT_EQ(box.readFile("upgrade/ota_md5"), "d41d8cd98f00b204e9800998ecf8427e  SStarOta.bin.gz\n");
  EXPECT_EQ(box.readFile("upgrade/ota_url"), url + "\n");
}

}  // namespace
