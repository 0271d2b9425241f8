// Screen group assignment: joins the screen to a numbered group or takes it
// out of any group. Only the membership file changes here; the main loop sees
// the new group id on its next pass and moves the group subscriptions.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"
#include "handlers/sleep_schedule.h"

namespace {

// Stores the membership; a schedule set for the screen's old group no longer
// applies, so a new group clears it.
void joinGroup(int groupId, int NO) {
  long iniGroupId = ini_getl("screen", "groupId", -1, groupInifile);
  long iniScreenNumber = ini_getl("screen", "screenNumber", -1, groupInifile);
  if (groupId != iniGroupId || NO != iniScreenNumber) {
    ini_putl("screen", "groupId", groupId, groupInifile);
    ini_putl("screen", "screenNumber", NO, groupInifile);
    if (groupId != iniGroupId) clearSleepSchedule(CrondStop::kKill);
  }
  system(stopBluetoothCommand);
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
  clearSleepSchedule(CrondStop::kKill);
  system(restartBluetoothCommand);
}

}  // namespace

void setScreenGroupIDAndNOMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::SetScreenGroupIDAndNO* dp = payload->type_as_SetScreenGroupIDAndNO();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int NO = low32(dp->NO());
  int groupId = dp->groupId();
  if (dp->screenid() != nullptr) {
    const std::string screenid = printedText(dp->screenid());
    printf("screenid = %s\n", screenid.c_str());
    logError() << "screenid = " << screenid;
  }
  printf("NO = %d\n", NO);
  printf("groupId = %d\n", groupId);
  logInfo() << "NO = " << NO << ", groupId = " << groupId;

  if (groupId > 0 && NO > 0)
    joinGroup(groupId, NO);
  else
    leaveGroup();
}
