// The picture show, brought up by the play-mode, download and deletion
// handlers.
#include "handlers/picture_show.h"

#include <stdlib.h>

#include "config/device_files.h"
#include "device/player_outbox.h"
#include "device/processes.h"

void showPictures(const char* demoText, VideoPlayer videoPlayer) {
  if (anyPsLineContains("demo")) {
    if (demoText != nullptr) lstMsg.push_back(demoText);
    return;
  }
#ifndef NIMBUSD_BASIC
  if (videoPlayer == VideoPlayer::kAskToQuit && anyPsLineContains("ssplayer")) {
    lstMsg.push_back(quitVideoForPictures.text);
    return;
  }
#else
  (void)videoPlayer;  // the reduced program has no video player
#endif
  system(restartPictureShowCommand);
}
