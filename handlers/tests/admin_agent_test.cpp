// The administration commands end to end: the real nimbusd on a sandboxed
// device, commands sent by the operator console through the device's broker.
#include <gtest/gtest.h>

#include <algorithm>

#include "device_sandbox.h"

namespace {

// Counts the lines that contain `text` anywhere, not only whole-line matches. The tests use it on
// both the programs log and the broker log.
size_t countLines(const std::vector<std::string>& lines, const std::string& text) {
  return std::count_if(lines.begin(), lines.end(),
                       [&](const std::string& l) { return l.find(text) != std::string::npos; });
}

// Each test gets a fresh sandbox. The device identity, software version and log configuration are
// written before the agent starts, so the agent reads them at startup.
class AdminAgentTest : public testing::Test {
 protected:
  void SetUp() override {
    // A12 is the screen id that every command below targets, and the suffix of the client name
    // pad_A12 seen in the broker log.
    box.writeFile("customer/screenId.ini", "[screen]\ndeviceId=A12\n");
    box.writeFile("software/version.ini", "[version]\nsversion=1.0.0.10\n");
    // The pattern "%p %m%n" makes each record one "PRIORITY message" line in nimbusd.log, which
    // CommandTextsCannotForgeLogLines reads back line by line.
    box.writeFile("software/mqtt/log4cpp.properties",
                  "log4cpp.rootCategory=INFO, file\n"
                  "log4cpp.appender.file=FileAppender\n"
                  "log4cpp.appender.file.fileName=/software/mqtt/nimbusd.log\n"
                  "log4cpp.appender.file.layout=PatternLayout\n"
                  "log4cpp.appender.file.layout.ConversionPattern=%p %m%n\n");
    box.start();
    // On failure the agent's output is printed, so a startup problem is visible.
    ASSERT_TRUE(box.startConnectedAgent()) << box.agentStdout() << box.agentStderr();
  }

  bool subscribed(const std::string& topic) {
    // Matches the broker log's subscription entry: a tab, the topic, then " (QoS 1)". It holds
    // only once the agent has subscribed at QoS 1.
    return box.waitForText(sandbox::DeviceSandbox::kBrokerLog, "\t" + topic + " (QoS 1)");
  }
  void send(const std::vector<std::string>& args) {
    std::vector<std::string> argv{"send"};
    argv.insert(argv.end(), args.begin(), args.end());
    // nimbusctl is run as "send ARGS". A nonzero status ends the current test at once through
    // ASSERT.
    sandbox::ExecResult r = box.nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }
  bool programStarted(const std::string& line) {
    // Polls through waitFor until any line of the programs log contains `line`.
    return sandbox::DeviceSandbox::waitFor([&] { return countLines(box.programsLog(), line) > 0; });
  }

  sandbox::DeviceSandbox box;
};

TEST_F(AdminAgentTest, JoiningAndLeavingAGroupMovesTheGroupSubscriptions) {
  send({"--screen", "A12", "setscreengroupidandno", "--no", "2", "--groupid", "7"});
  ASSERT_TRUE(box.waitForText("customer/groupId.ini", "groupId=7"));
  EXPECT_TRUE(programStarted("/software/stop_bluetooth.sh"));
  // This group topic must be subscribed before a broadcast to group 7 can reach the screen.
  ASSERT_TRUE(subscribed("7/group/lumora/cloud/broadcast[-flat]/kv30"));
  send({"--group", "7", "broadcast", "--filename", "to-group-7"});
  EXPECT_TRUE(box.waitForText(sandbox::DeviceSandbox::kAgentStdout, " filename = to-group-7\n"));

  send({"--screen", "A12", "setscreengroupidandno", "--no", "0", "--groupid", "0"});
  EXPECT_TRUE(programStarted("/software/restart_bluetooth.sh"));
  // Waiting for exactly 13 UNSUBSCRIBE entries from pad_A12, not just any entry, makes sure every
  // group topic is dropped before the next broadcast.
  ASSERT_TRUE(sandbox::DeviceSandbox::waitFor(
      [&] { return countLines(box.brokerLog(), "Received UNSUBSCRIBE from pad_A12") == 13; }));
  // Sent in this order, handled in this order: once the screen's own
  // broadcast is handled, a group broadcast would have been too.
  send({"--group", "7", "broadcast", "--filename", "after-leaving"});
  send({"--screen", "A12", "broadcast", "--filename", "to-screen"});
  ASSERT_TRUE(box.waitForText(sandbox::DeviceSandbox::kAgentStdout, " filename = to-screen\n"));
  // after-leaving was sent before to-screen, so its absence here shows the group broadcast was not
  // delivered.
  EXPECT_EQ(box.agentStdout().find("after-leaving"), std::string::npos);
  // Leaving keeps both keys but empties their values.
  EXPECT_EQ(box.readFile("customer/groupId.ini"), "[screen]\ngroupId=\nscreenNumber=\n");
}

TEST_F(AdminAgentTest, SleepScheduleRewritesTheCronTables) {
  send({"--screen", "A12", "setsleepschedule", "--wakeup", "07:30", "--sleep", "22:00"});
  ASSERT_TRUE(programStarted("/usr/sbin/crond restart"));
  // Both times appear eight hours earlier than in the command: 07:30 becomes "30 23" and 22:00
  // becomes "0 14".
  const std::string table = "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n";
  // Both cron table locations must hold the same two lines.
  EXPECT_EQ(box.readFile("etc/crontabs/root"), table);
  EXPECT_EQ(box.readFile("var/spool/cron/crontabs/root"), table);
}

TEST_F(AdminAgentTest, UpgradeHandsThePackageToTheLauncher) {
  const std::string url = "http://ota.example.com/fw/SStarOta.bin.gz";
  // The reply value is expected in ota_md5 beside the last path segment of the URL, as "HASH
  // NAME" with two spaces.
  send({"--screen", "A12", "upgrade", "--softver", "1.0.0.9", "--url", url, "--reply",
        "d41d8cd98f00b204e9800998ecf8427e"});
  ASSERT_TRUE(programStarted("/upgrade/ota_launcher"));
  EXPECT_EQ(box.readFile("upgrade/ota_md5"), "d41d8cd98f00b204e9800998ecf8427e  SStarOta.bin.gz\n");
  // The URL is stored as given, with one trailing newline.
  EXPECT_EQ(box.readFile("upgrade/ota_url"), url + "\n");
}

// Texts of a command cannot add lines of their own to the log or the
// console: each record stays one line, its control characters escaped, and
// a text without any is shown exactly as sent.
TEST_F(AdminAgentTest, CommandTextsCannotForgeLogLines) {
  // A newline in softver must come out as a backslash followed by n, not as a line break.
  send({"--screen", "A12", "upgrade", "--softver", "9\nERROR forged by softver", "--reason", "r"});
  send({"--screen", "A12", "broadcast", "--url", "http://h/a.jpg\nINFO forged by url\r", "--filename",
        "caf\xc3\xa9 \\x.jpg", "--reason", "\x1b[2J\x7f\x01\t"});
  // Seeing the filename line shows the broadcast has been handled, so the checks below read its
  // finished output.
  ASSERT_TRUE(box.waitForText(sandbox::DeviceSandbox::kAgentStdout, " filename = caf\xc3\xa9 \\x.jpg\n"))
      << box.agentStdout();

  const std::string out = box.agentStdout();
  EXPECT_NE(out.find("softver = 9\\nERROR forged by softver\n"), std::string::npos) << out;
  EXPECT_NE(out.find("\n url = http://h/a.jpg\\nINFO forged by url\\r\n filename = caf\xc3\xa9 \\x.jpg\n"),
            std::string::npos)
      << out;
  // Control bytes become \xHH with uppercase hex, and a tab becomes \t.
  EXPECT_NE(out.find("\n reason = \\x1B[2J\\x7F\\x01\\t\n"), std::string::npos) << out;
  const std::vector<std::string> log = box.lines("software/mqtt/nimbusd.log");
  EXPECT_EQ(countLines(log, "INFO softver = 9\\nERROR forged by softver"), 1u);
  // The whole broadcast record stays on one log line, and reply, which was not sent, shows as
  // (null).
  EXPECT_EQ(countLines(log,
                       "INFO type = 0, mode = 0, value = 0, url = http://h/a.jpg\\nINFO forged by url\\r, "
                       "filename = caf\xc3\xa9 \\x.jpg, reply = (null), reason = \\x1B[2J\\x7F\\x01\\t"),
            1u);
  // A line starting with a priority taken from a command text would mean a newline got through
  // unescaped.
  auto forged = [](const std::string& line) {
    return line.rfind("INFO forged", 0) == 0 || line.rfind("ERROR forged", 0) == 0;
  };
  for (const std::string& line : log) {
    // Every log line must start with a priority written by the layout, so no command text
    // continued onto a line of its own.
    EXPECT_TRUE(line.rfind("INFO ", 0) == 0 || line.rfind("ERROR ", 0) == 0) << "not a record: " << line;
    EXPECT_FALSE(forged(line)) << line;
  }
  for (const std::string& line : box.lines(sandbox::DeviceSandbox::kAgentStdout)) EXPECT_FALSE(forged(line)) << line;
}

}  // namespace
