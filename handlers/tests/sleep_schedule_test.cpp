// Sleep schedule on the device: the two cron tables and crond, for each
// region and across the US daylight-saving boundaries.
#include <gtest/gtest.h>
#include <time.h>

#include "device_inside.h"
#include "handlers/handlers.h"
#include "handlers/sleep_schedule.h"
#include "handlers/test_hooks.h"

using namespace devicetest;

namespace {

// Region file that setRegion writes as an INI "[local]" section with a "local" key; removing it is
// expected to behave like region 1.
const char kLocalFile[] = "/software/local.ini";
const char kCronTable[] = "/etc/crontabs/root";
const char kSpoolCronTable[] = "/var/spool/cron/crontabs/root";

// Time seen by the handler once fixedClock is installed; SetUp sets a July default and each table
// case overwrites it before sending.
time_t fixedNow;
// Same contract as time(): also stores the value through a non-null pointer, so the handler can
// call it either way.
time_t fixedClock(time_t* t) {
  if (t) *t = fixedNow;
  return fixedNow;
}

// Builds a UTC instant with timegm, so the result does not depend on the test machine's time zone;
// month is 1-based here and shifted to tm_mon's 0-based range.
time_t utc(int year, int month, int day, int hour, int minute) {
  struct tm t = {};
  t.tm_year = year - 1900;
  t.tm_mon = month - 1;
  t.tm_mday = day;
  t.tm_hour = hour;
  t.tm_min = minute;
  return timegm(&t);
}

// Packs hour into the high byte and minute into the low byte: hhmm(7, 30) = 7 * 256 + 30 = 1822
// and hhmm(22, 0) = 5632, the raw values the handler prints.
int hhmm(int hour, int minute) { return hour << 8 | minute; }

// A null screenid leaves the string field out of the table rather than sending an empty string.
Command scheduleCommand(int64_t wakeuptime, int64_t sleeptime, const char* screenid = "A12") {
  return buildCommand(msg::Payloads_SetSleepSchedule, [&](flatbuffers::FlatBufferBuilder& b) {
    auto id = screenid ? b.CreateString(screenid) : flatbuffers::Offset<flatbuffers::String>();
    return msg::CreateSetSleepSchedule(b, id, wakeuptime, sleeptime).Union();
  });
}

class SleepScheduleTest : public testing::Test {
 protected:
  // The tables start as "old\n" so each test can see they were replaced. crond runs first so its
  // kill is observable. The programs log is cleared so only the handler's commands remain.
  void SetUp() override {
    HandlersTestHelper::SetSleepScheduleClock(fixedClock);
    fixedNow = utc(2024, 7, 15, 12, 0);
    writeFile(kCronTable, "old\n");
    writeFile(kSpoolCronTable, "old\n");
    startPlayer("crond");
    clearProgramsLog();
  }
  // Stops crond and passes nullptr to the hook, so later suites do not inherit the fixed clock.
  void TearDown() override {
    stopPlayer("crond");
    HandlersTestHelper::SetSleepScheduleClock(nullptr);
  }
  void setRegion(int region) { writeFile(kLocalFile, "[local]\nlocal=" + std::to_string(region) + "\n"); }
  // Builds the command and captures what the handler prints and logs.
  Output send(int64_t wakeuptime, int64_t sleeptime, const char* screenid = "A12") {
    Command command = scheduleCommand(wakeuptime, sleeptime, screenid);
    return capture([&] { setSleepScheduleMsgProcess(command.payload()); });
  }
  // Both cron tables must always receive identical content.
  void expectTables(const std::string& table) {
    EXPECT_EQ(readFile(kCronTable), table);
    EXPECT_EQ(readFile(kSpoolCronTable), table);
  }
};

struct ScheduleCase {
  const char* name;
  int region;  // 0: no region file
  time_t now;
  int64_t wakeuptime, sleeptime;
  const char* table;  // expected content of both cron tables
};
// Lets gtest show the case name instead of dumping the struct's bytes.
void PrintTo(const ScheduleCase& c, std::ostream* os) { *os << c.name; }

class SleepScheduleTable : public SleepScheduleTest, public testing::WithParamInterface<ScheduleCase> {};

TEST_P(SleepScheduleTable, WritesUtcLinesAndRestartsCrond) {
  const ScheduleCase& c = GetParam();
  if (c.region == 0)
    removeFile(kLocalFile);
  else
    setRegion(c.region);
  // Set after SetUp so the case's instant replaces the July default.
  fixedNow = c.now;
  send(c.wakeuptime, c.sleeptime);

  expectTables(c.table);
  // The old crond must be killed, and the only program then run is the restart command.
  EXPECT_TRUE(waitFor([] { return !processRuns("crond"); }));
  EXPECT_EQ(programsLog(), std::vector<std::string>{"/usr/sbin/crond restart"});
}

// Region 2 results for wake 7:00 and sleep 22:00. At offset 7, 7 + 7 = 14 and 22 + 7 = 29, which
// wraps to 5. At offset 8 they become 15 and 6.
const char* const kWake7Sleep22AtMinus7 = "0 14 * * * /software/wakeup.sh\n0 5 * * * /software/sleep.sh\n";
const char* const kWake7Sleep22AtMinus8 = "0 15 * * * /software/wakeup.sh\n0 6 * * * /software/sleep.sh\n";

// Region 1 adds 16 hours: 7:30 becomes 23:30, and 22:00 becomes 38, wrapping to 14. Region 2
// switches offset at 10:00 UTC on March's second Sunday and at 9:00 UTC on November's first
// Sunday. The cases probe one minute before each instant and the instant itself. Region 3 is left
// unshifted. OneWrapOnly shows that 24 is subtracted at most once (50 becomes 26). Low32BitsOnly
// shows that bits above 32 are ignored.
INSTANTIATE_TEST_SUITE_P(
    SleepTimeZones, SleepScheduleTable,
    testing::Values(
        ScheduleCase{"Region1", 1, utc(2024, 7, 15, 12, 0), hhmm(7, 30), hhmm(22, 0),
                     "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n"},
        ScheduleCase{"NoRegionFileIsRegion1", 0, utc(2024, 7, 15, 12, 0), hhmm(7, 30), hhmm(22, 0),
                     "30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n"},
        ScheduleCase{"Region1MidnightWakeUp", 1, utc(2024, 7, 15, 12, 0), 0, hhmm(22, 5),
                     "0 16 * * * /software/wakeup.sh\n5 14 * * * /software/sleep.sh\n"},
        ScheduleCase{"Region2Summer", 2, utc(2024, 7, 15, 12, 0), hhmm(7, 0), hhmm(22, 0), kWake7Sleep22AtMinus7},
        ScheduleCase{"Region2January", 2, utc(2024, 1, 15, 12, 0), hhmm(7, 0), hhmm(22, 0), kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2December", 2, utc(2024, 12, 31, 23, 0), hhmm(7, 0), hhmm(22, 0), kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2BeforeMarchSwitch", 2, utc(2024, 3, 10, 9, 59), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2AtMarchSwitch", 2, utc(2024, 3, 10, 10, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus7},
        ScheduleCase{"Region2DayBeforeSecondSunday", 2, utc(2024, 3, 9, 23, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2BeforeNovemberSwitch", 2, utc(2024, 11, 3, 8, 59), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus7},
        ScheduleCase{"Region2AtNovemberSwitch", 2, utc(2024, 11, 3, 9, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        // 1 March 2026 is a Sunday: the second Sunday is the 8th.
        ScheduleCase{"Region2MarchFirstSundayOnThe1st", 2, utc(2026, 3, 1, 12, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2MarchSundayThe8thBefore", 2, utc(2026, 3, 8, 9, 59), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        ScheduleCase{"Region2MarchSundayThe8thAt", 2, utc(2026, 3, 8, 10, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus7},
        // 1 November 2026 is a Sunday: daylight time ends that day.
        ScheduleCase{"Region2NovemberSundayThe1st", 2, utc(2026, 11, 1, 8, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus7},
        ScheduleCase{"Region2NovemberAfterSundayThe1st", 2, utc(2026, 11, 2, 8, 0), hhmm(7, 0), hhmm(22, 0),
                     kWake7Sleep22AtMinus8},
        ScheduleCase{"OtherRegionUnchanged", 3, utc(2024, 7, 15, 12, 0), hhmm(7, 30), hhmm(23, 59),
                     "30 7 * * * /software/wakeup.sh\n59 23 * * * /software/sleep.sh\n"},
        ScheduleCase{"OneWrapOnly", 3, utc(2024, 7, 15, 12, 0), hhmm(30, 0), hhmm(50, 0),
                     "0 6 * * * /software/wakeup.sh\n0 26 * * * /software/sleep.sh\n"},
        ScheduleCase{"Low32BitsOnly", 1, utc(2024, 7, 15, 12, 0), 0, hhmm(22, 0) + 0x300000000LL,
                     "0 16 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n"}),
    [](const testing::TestParamInfo<ScheduleCase>& testInfo) { return std::string(testInfo.param.name); });

// The first echo for each table truncates it with >, and the sleep line is appended with >>. The
// kill comes before the restart.
TEST_F(SleepScheduleTest, PrintsAndLogsTheScheduleAndTheCommand) {
  setRegion(1);
  Output out = send(hhmm(7, 30), hhmm(22, 0));
  const std::string command =
      "echo \"30 23 * * * /software/wakeup.sh\" > /etc/crontabs/root; "
      "echo \"30 23 * * * /software/wakeup.sh\" > /var/spool/cron/crontabs/root;"
      "echo \"0 14 * * * /software/sleep.sh\" >> /etc/crontabs/root; "
      "echo \"0 14 * * * /software/sleep.sh\" >> /var/spool/cron/crontabs/root;"
      "kill $(pidof crond);/usr/sbin/crond restart;";
  EXPECT_TRUE(out.printedLine(" screenid = A12"));
  EXPECT_TRUE(out.printedLine(" wakeUpTime = 1822"));
  EXPECT_TRUE(out.printedLine(" sleepTime = 5632"));
  EXPECT_TRUE(out.printedLine(command));
  EXPECT_EQ(out.logged, "INFO screenid = A12, wakeUpTime = 1822, sleepTime = 5632\nINFO " + command + "\n");
}

// Zero times write a single empty line to both tables and kill crond. Nothing is restarted, so the
// programs log stays empty.
TEST_F(SleepScheduleTest, ZeroTimesClearTablesAndStopCrond) {
  setRegion(1);
  Output out = send(0, 0);
  expectTables("\n");
  EXPECT_TRUE(waitFor([] { return !processRuns("crond"); }));
  EXPECT_TRUE(programsLog().empty());  // not started again
  EXPECT_TRUE(out.printedLine(
      "echo \"\" > /etc/crontabs/root; echo \"\" > /var/spool/cron/crontabs/root;kill $(pidof crond);"));
}

// A missing screenid is shown as "(null)" but does not stop the tables from being written.
TEST_F(SleepScheduleTest, MissingScreenIdIsPrintedAsNull) {
  setRegion(1);
  Output out = send(hhmm(7, 30), hhmm(22, 0), nullptr);
  EXPECT_TRUE(out.printedLine(" screenid = (null)"));
  EXPECT_TRUE(out.loggedLine("INFO screenid = (null), wakeUpTime = 1822, sleepTime = 5632"));
  expectTables("30 23 * * * /software/wakeup.sh\n0 14 * * * /software/sleep.sh\n");
}

}  // namespace
