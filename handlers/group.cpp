// Screen group assignment: joins the screen to a numbered group or takes it
// out of any group. Only the membership file changes here; the main loop sees
// the new group id on its next pass and moves the group subscriptions.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

namespace {

// Empties both cron tables, makes that durable and kills crond: a schedule
// set for the screen's old group no longer applies.
void clearSleepSchedule() {
  char szWakeupSchedule[256] = {0};
  char szScheduleCmd[512] = {0};
  snprintf(szWakeupSchedule, sizeof szWakeupSchedule, "%s", clearCronTablesText);
  snprintf(szScheduleCmd, sizeof szScheduleCmd, "%skill -9 $(pidof crond);", szWakeupSchedule);
  printAndLogInfo("%s", szScheduleCmd);
  system(szScheduleCmd);
  syncCronTables();
}

void joinGroup(int groupId, int NO) {
  long iniGroupId = ini_getl("screen", "groupId", -1, groupInifile);
  long iniScreenNumber = ini_getl("screen", "screenNumber", -1, groupInifile);
  if (groupId != iniGroupId || NO != iniScreenNumber) {
    ini_putl("screen", "groupId", groupId, groupInifile);
    ini_putl("screen", "screenNumber", NO, groupInifile);
    if (groupId != iniGroupId) clearSleepSchedule();
  }
  system("/software/stop_bluetooth.sh &");
}

void leaveGroup() {
  ini_puts("screen", "groupId", "", groupInifile);
  ini_puts("screen", "screenNumber", "", groupInifile);
  // The screen-number display makes no sense outside a group: back to the
  // picture loop.
  if (ini_getl("screen", "display_type", -1, inifile) == 5) {
    ini_putl("screen", "display_mode", 1, inifile);
    ini_putl("screen", "display_type", 1, inifile);
  }
  clearSleepSchedule();
  system("/software/restart_bluetooth.sh &");
}

}  // namespace

void setScreenGroupIDAndNOMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::SetScreenGroupIDAndNO* dp =
      payload ? payload->type_as_SetScreenGroupIDAndNO() : nullptr;
  if (dp == nullptr) {
    reportNullPayload("SetScreenGroupIDAndNO");
    return;
  }
  int NO = low32(dp->NO());
  int groupId = dp->groupId();
  if (dp->screenid() != nullptr) {
    printf("screenid = %s\n", dp->screenid()->c_str());
    logError() << "screenid = " << dp->screenid()->c_str();
  }
  printf("NO = %d\n", NO);
  printf("groupId = %d\n", groupId);
  logInfo() << "NO = " << NO << ", groupId = " << groupId;

  if (groupId > 0 && NO > 0)
    joinGroup(groupId, NO);
  else
    leaveGroup();
}
