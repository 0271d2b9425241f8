// Audio volume (full program only): stored in the volume file and passed on
// to a running video player.
#include <stdio.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "device/player_outbox.h"
#include "device/processes.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

#ifndef NIMBUSD_BASIC
namespace msg = lumora::cloud::msg;

void setVolumeMsgProcess(const Payload* payload) {
  const msg::SetVolume* dp = payload->type_as_SetVolume();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  if (dp->screenid() != nullptr) {
    printAndLogInfo("screenid = %s", printedText(dp->screenid()).c_str());
  } else {
    puts("screenid == NULL");
    logError() << "screenid == NULL!";
  }
  int value = low32(dp->value());
  printAndLogInfo("value = %d", value);
  ini_putl("volume", "value", value, volumeInifile);
  if (anyPsLineContains("ssplayer")) {
    char tmp_msg[32] = {0};
    if (formatted(snprintf(tmp_msg, sizeof tmp_msg, "set_volume:%d", value), sizeof tmp_msg,
                  "video player text"))
      lstMsg.push_back(tmp_msg);
  }
}
#endif  // NIMBUSD_BASIC
