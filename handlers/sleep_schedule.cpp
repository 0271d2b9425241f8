// Sleep schedule: the cloud's daily wake-up and sleep times, in the local
// time of the device's region, become two lines of the root cron table in
// UTC; crond is restarted to read them. Two zero times clear the table.
#include "handlers/sleep_schedule.h"

#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "device/diagnostics.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"
#include "handlers/test_hooks.h"

namespace {

// Module state, for the whole run: the clock the sleep schedule reads when it
// needs the current UTC time. time(), unless a test has set its own through
// HandlersTestHelper::SetSleepScheduleClock; nothing else writes it.
time_t (*sleepScheduleClock)(time_t*) = time;

}  // namespace

void HandlersTestHelper::SetSleepScheduleClock(time_t (*clock)(time_t*)) {
  sleepScheduleClock = clock != nullptr ? clock : time;
}

namespace {

const int _start_week_1970_01_01 = 4;  // 1 January 1970 was a Thursday

// Hours east of UTC in the device's region: 8 in region 1, the US Pacific
// offset of this moment in region 2, 0 elsewhere.
int regionTimeZone() {
  int nTimeZone = 0;
  long local = ini_getl("local", "local", 1, localIniFile);
  if (local == 1) {
    nTimeZone = 8;
  } else if (local == 2) {
    time_t lGmtTime = sleepScheduleClock(nullptr);
    struct tm gmt;
    gmtime_r(&lGmtTime, &gmt);
    whichTimeZone4UsAtGmtTm(&gmt, &nTimeZone);
  }
  return nTimeZone;
}

// A local hour as a UTC hour, wrapped by one day at most.
int utcHour(int hour, int nTimeZone) {
  int utc = hour - nTimeZone;
  if (utc < 0)
    utc += 24;
  else if (utc > 23)
    utc -= 24;
  return utc;
}

// Both tables replaced by the wake-up line and the sleep line, crond
// restarted. The lines are made of numbers and fixed text only.
bool buildScheduleCommand(int32_t wakeScheduleTime, int32_t sleepScheduleTime, char* szScheduleCmd,
                          size_t size) {
  int wakeup_hour = (wakeScheduleTime >> 8) & 0xFF;
  int wakeup_min = wakeScheduleTime & 0xFF;
  int sleep_hour = (sleepScheduleTime >> 8) & 0xFF;
  int sleep_min = sleepScheduleTime & 0xFF;
  int nTimeZone = regionTimeZone();
  wakeup_hour = utcHour(wakeup_hour, nTimeZone);
  sleep_hour = utcHour(sleep_hour, nTimeZone);

  char szWakeupSchedule[256] = {0};
  char szSleepSchedule[256] = {0};
  int n1 = snprintf(szWakeupSchedule, sizeof szWakeupSchedule, cronWakeupLinesFormat, wakeup_min,
                    wakeup_hour, wakeup_min, wakeup_hour);
  int n2 = snprintf(szSleepSchedule, sizeof szSleepSchedule, cronSleepLinesFormat, sleep_min,
                    sleep_hour, sleep_min, sleep_hour);
  int n3 = snprintf(szScheduleCmd, size, "%s%s%s%s", szWakeupSchedule, szSleepSchedule,
                    terminateCrondText, restartCrondText);
  return n1 >= 0 && n1 < static_cast<int>(sizeof szWakeupSchedule) && n2 >= 0 &&
         n2 < static_cast<int>(sizeof szSleepSchedule) && n3 >= 0 && static_cast<size_t>(n3) < size;
}

}  // namespace

void clearSleepSchedule(CrondStop stop) {
  char szScheduleCmd[512] = {0};
  snprintf(szScheduleCmd, sizeof szScheduleCmd, "%s%s", clearCronTablesText,
           stop == CrondStop::kKill ? killCrondText : terminateCrondText);
  printAndLogInfo("%s", szScheduleCmd);
  system(szScheduleCmd);
  syncCronTables();
}

int whichTimeZone4UsAtGmtTm(struct tm* _time, int* nTimeZone) {
  int bRet = 1;
  *nTimeZone = -8;
  time_t timestamp1 = timegm(_time);
  int week_current = static_cast<int>(((timestamp1 / 86400) + _start_week_1970_01_01) % 7);
  int week_month_1 = ((week_current - _time->tm_mday + 1) % 7 + 7) % 7;
  int day_sunday1 = (7 - week_month_1) % 7 + 1;
  int day_sunday2 = day_sunday1 + 7;

  if (_time->tm_mon >= 3 && _time->tm_mon <= 9) {
    *nTimeZone = -7;
  } else if (_time->tm_mon == 2) {
    // Daylight saving time starts at 02:00 standard time, 10:00 UTC.
    if (_time->tm_mday > day_sunday2 || (_time->tm_mday == day_sunday2 && _time->tm_hour >= 10))
      *nTimeZone = -7;
  } else if (_time->tm_mon == 10) {
    // It ends at 02:00 daylight time, 09:00 UTC.
    if (_time->tm_mday < day_sunday1 || (_time->tm_mday == day_sunday1 && _time->tm_hour <= 8))
      *nTimeZone = -7;
  }
  return bRet;
}

void setSleepScheduleMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::SetSleepSchedule* dp = payload->type_as_SetSleepSchedule();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int32_t wakeScheduleTime = low32(dp->wakeuptime());
  int32_t sleepScheduleTime = low32(dp->sleeptime());
  const std::string screenid = printedText(dp->screenid());
  printf(" screenid = %s\n wakeUpTime = %ld\n sleepTime = %ld\n", screenid.c_str(),
         static_cast<long>(wakeScheduleTime), static_cast<long>(sleepScheduleTime));
  logInfo() << "screenid = " << screenid << ", wakeUpTime = " << wakeScheduleTime
            << ", sleepTime = " << sleepScheduleTime;

  if (wakeScheduleTime == 0 && sleepScheduleTime == 0) {
    clearSleepSchedule(CrondStop::kTerminate);
    return;
  }
  char szScheduleCmd[512] = {0};
  if (!buildScheduleCommand(wakeScheduleTime, sleepScheduleTime, szScheduleCmd,
                            sizeof szScheduleCmd)) {  // cannot happen with numbers of this size; never run a cut command
    printAndLogError("sleep schedule command too long, not run");
    return;
  }
  printAndLogInfo("%s", szScheduleCmd);
  system(szScheduleCmd);
  syncCronTables();
}
