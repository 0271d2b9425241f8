// Sleep schedule: daily wake-up and sleep times in the root cron table.
#ifndef NIMBUSD_HANDLERS_SLEEP_SCHEDULE_H
#define NIMBUSD_HANDLERS_SLEEP_SCHEDULE_H

#include <time.h>

// US Pacific offset from UTC at the broken-down UTC time *_time: sets
// *nTimeZone to -7 during daylight saving time (second Sunday of March 10:00
// UTC to first Sunday of November 09:00 UTC), else -8. Always returns 1.
int whichTimeZone4UsAtGmtTm(struct tm* _time, int* nTimeZone);

// How clearing the schedule stops crond, which is not started again: a
// cleared schedule lets it end (SIGTERM); leaving a group kills it (SIGKILL).
enum class CrondStop { kTerminate, kKill };

// Leaves both copies of the root cron table holding one empty line, durably,
// and stops crond; prints and logs the shell text before running it.
void clearSleepSchedule(CrondStop stop);
#endif  // NIMBUSD_HANDLERS_SLEEP_SCHEDULE_H
