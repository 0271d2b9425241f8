// Screen group assignment on the device: membership file, cron tables, crond,
// bluetooth scripts and the number display.
#include <gtest/gtest.h>

#include "config/ini_file.h"
#include "device_inside.h"
#include "handlers/handlers.h"

using namespace devicetest;

namespace {

const char kGroupFile[] = "/customer/groupId.ini";
const char kConfigFile[] = "/customer/config.ini";
const char kCronTable[] = "/etc/crontabs/root";
const char kSpoolCronTable[] = "/var/spool/cron/crontabs/root";
// Put into both cron tables before each test, so a cleared schedule can be told apart from a kept
// one.
const char kOldSchedule[] = "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n";
// The exact shell line expected on the console and in the log when the schedule is cleared. It
// overwrites each table with one empty line and kills crond.
const char kClearingCommand[] =
    "echo \"\" > /etc/crontabs/root; echo \"\" > /var/spool/cron/crontabs/root;kill -9 $(pidof crond);";

Command groupCommand(int64_t NO, int groupId, const char* screenid = "A12") {
  return buildCommand(msg::Payloads_SetScreenGroupIDAndNO, [&](flatbuffers::FlatBufferBuilder& b) {
    // A null screenid leaves the string field out of the message instead of sending an empty
    // string.
    auto id = screenid ? b.CreateString(screenid) : flatbuffers::Offset<flatbuffers::String>();
    return msg::CreateSetScreenGroupIDAndNO(b, id, NO, groupId).Union();
  });
}

class GroupAssignmentTest : public testing::Test {
 protected:
  void SetUp() override {
    // Each test starts from the same state: no membership file, picture mode 2, the old schedule
    // in both tables, crond running and an empty programs log.
    removeFile(kGroupFile);
    writeFile(kConfigFile, "[screen]\ndisplay_type=2\ndisplay_mode=2\n");
    writeFile(kCronTable, kOldSchedule);
    writeFile(kSpoolCronTable, kOldSchedule);
    startPlayer("crond");
    clearProgramsLog();
  }
  // Stops crond after each test, whether or not the handler already killed it.
  void TearDown() override { stopPlayer("crond"); }

  void storeMembership(int groupId, int number) {
    writeFile(kGroupFile,
              "[screen]\ngroupId=" + std::to_string(groupId) + "\nscreenNumber=" + std::to_string(number) + "\n");
  }
  Output send(int64_t NO, int groupId, const char* screenid = "A12") {
    Command command = groupCommand(NO, groupId, screenid);
    return capture([&] { setScreenGroupIDAndNOMsgProcess(command.payload()); });
  }
  void expectScheduleCleared(const Output& out) {
    EXPECT_EQ(readFile(kCronTable), "\n");
    EXPECT_EQ(readFile(kSpoolCronTable), "\n");
    // crond's exit after the kill is polled, not expected at once.
    EXPECT_TRUE(waitFor([] { return !processRuns("crond"); }));
    EXPECT_TRUE(out.printedLine(kClearingCommand));
    EXPECT_TRUE(out.loggedLine(std::string("INFO ") + kClearingCommand));
  }
  void expectScheduleKept() {
    EXPECT_EQ(readFile(kCronTable), kOldSchedule);
    EXPECT_EQ(readFile(kSpoolCronTable), kOldSchedule);
    EXPECT_TRUE(processRuns("crond"));
  }
};

struct JoinCase {
  const char* name;
  // With -1 in storedGroup no membership file is written, and storedNumber is unused.
  int storedGroup, storedNumber;  // -1: no membership stored
  int64_t NO;
  int groupId;
  int expectedNumber;
  // True for a first join and for a change of group. A new number in the same group keeps the
  // schedule.
  bool scheduleCleared;
};
void PrintTo(const JoinCase& c, std::ostream* os) { *os << c.name; }

class GroupJoinTest : public GroupAssignmentTest, public testing::WithParamInterface<JoinCase> {};

TEST_P(GroupJoinTest, StoresMembershipAndStopsBluetooth) {
  const JoinCase& c = GetParam();
  if (c.storedGroup != -1) storeMembership(c.storedGroup, c.storedNumber);
  Output out = send(c.NO, c.groupId);

  // ini_getl returns the default -1 when the key is missing.
  EXPECT_EQ(ini_getl("screen", "groupId", -1, kGroupFile), c.groupId);
  EXPECT_EQ(ini_getl("screen", "screenNumber", -1, kGroupFile), c.expectedNumber);
  if (c.scheduleCleared)
    expectScheduleCleared(out);
  else
    expectScheduleKept();
  // programsLog(1) waits for one recorded program, and the stop script must be the only one in
  // every case.
  EXPECT_EQ(programsLog(1), std::vector<std::string>{"/software/stop_bluetooth.sh"});
  EXPECT_TRUE(out.printedLine("NO = " + std::to_string(c.expectedNumber)));
  EXPECT_TRUE(out.printedLine("groupId = " + std::to_string(c.groupId)));
  EXPECT_TRUE(
      out.loggedLine("INFO NO = " + std::to_string(c.expectedNumber) + ", groupId = " + std::to_string(c.groupId)));
  // The screen id is logged at ERROR priority even when the command succeeds.
  EXPECT_TRUE(out.loggedLine("ERROR screenid = A12"));
}

// In NumberFromLow32Bits, NO = 2^32 + 2 stores number 2, so only the low 32 bits count. Against
// stored number 5 this is a number change, which keeps the schedule.
INSTANTIATE_TEST_SUITE_P(
    GroupMembership, GroupJoinTest,
    testing::Values(JoinCase{"FirstJoin", -1, -1, 2, 7, 2, true}, JoinCase{"SameGroupAndNumber", 7, 2, 2, 7, 2, false},
                    JoinCase{"NumberOnly", 7, 2, 3, 7, 3, false}, JoinCase{"OtherGroup", 7, 2, 2, 8, 2, true},
                    JoinCase{"NumberFromLow32Bits", 7, 5, (int64_t{1} << 32) + 2, 7, 2, false}),
    [](const testing::TestParamInfo<JoinCase>& testInfo) { return std::string(testInfo.param.name); });

TEST_F(GroupAssignmentTest, RejoinWritesNothing) {
  storeMembership(7, 2);
  // Rejoining with the same group and number must leave the file's content unchanged.
  const std::optional<std::string> before = readFile(kGroupFile);
  send(2, 7);
  EXPECT_EQ(readFile(kGroupFile), before);
}

struct LeaveCase {
  const char* name;
  int64_t NO;
  int groupId;
};
void PrintTo(const LeaveCase& c, std::ostream* os) { *os << c.name; }

class GroupLeaveTest : public GroupAssignmentTest, public testing::WithParamInterface<LeaveCase> {};

TEST_P(GroupLeaveTest, ClearsMembershipScheduleAndRestartsBluetooth) {
  storeMembership(7, 2);
  // Every leave case starts as group 7, number 2.
  Output out = send(GetParam().NO, GetParam().groupId);

  // Both keys stay with empty values, so ini_getl falls back to its default.
  EXPECT_EQ(readFile(kGroupFile), "[screen]\ngroupId=\nscreenNumber=\n");
  EXPECT_EQ(ini_getl("screen", "groupId", -1, kGroupFile), -1);
  expectScheduleCleared(out);
  EXPECT_EQ(programsLog(1), std::vector<std::string>{"/software/restart_bluetooth.sh"});
  // The picture mode stays as it was.
  EXPECT_EQ(readFile(kConfigFile), "[screen]\ndisplay_type=2\ndisplay_mode=2\n");
}

// NO or groupId at zero or below means leaving. NO 0xFFFFFFFF has -1 in its low 32 bits, so it
// counts as negative.
INSTANTIATE_TEST_SUITE_P(GroupMembership, GroupLeaveTest,
                         testing::Values(LeaveCase{"NumberZero", 0, 5}, LeaveCase{"GroupZero", 4, 0},
                                         LeaveCase{"BothNegative", -1, -1},
                                         LeaveCase{"NegativeLow32Bits", int64_t{0xFFFFFFFF}, 7}),
                         [](const testing::TestParamInfo<LeaveCase>& testInfo) {
                           return std::string(testInfo.param.name);
                         });

TEST_F(GroupAssignmentTest, LeavingEndsTheNumberDisplay) {
  storeMembership(7, 2);
  // With display_type 5 stored, leaving is expected to set both display_mode and display_type to
  // 1.
  writeFile(kConfigFile, "[screen]\ndisplay_type=5\ndisplay_mode=2\n");
  send(0, 0);
  EXPECT_EQ(ini_getl("screen", "display_mode", -1, kConfigFile), 1);
  EXPECT_EQ(ini_getl("screen", "display_type", -1, kConfigFile), 1);
}

TEST_F(GroupAssignmentTest, NoScreenIdNoScreenIdLine) {
  // Without a screenid nothing about it is printed or logged, yet the membership is still stored.
  Output out = send(2, 7, nullptr);
  EXPECT_EQ(out.printed.find("screenid"), std::string::npos);
  EXPECT_EQ(out.logged.find("screenid"), std::string::npos);
  EXPECT_EQ(ini_getl("screen", "groupId", -1, kGroupFile), 7);
}

}  // namespace
