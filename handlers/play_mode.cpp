// Play mode and play sync: what the screen shows and when a shared show
// starts. State lives in section "screen" of the screen configuration, each
// write durable when the INI engine returns; the players are told through
// lstMsg, or started by their scripts when absent.
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>

#include <string>

#include "device/diagnostics.h"
#include "device/processes.h"
#include "device/player_outbox.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "handlers/handlers.h"
#include "handlers/handler_common.h"
#include "handlers/picture_show.h"

namespace msg = lumora::cloud::msg;

namespace {

// Play modes, as stored in display_type / display_mode.
enum PlayMode {
  kModeNone = 0,
  kModePictureLoop = 1,
  kModeSinglePicture = 2,
  kModeClock = 3,
  kModeCalendar = 4,
  kModeScreenNumber = 5,
  kModeResume = 6,
  kModeVideo = 7,
  kModeSingleVideo = 8,
};

#ifndef NIMBUSD_BASIC
bool isVideoMode(long mode) { return mode == kModeVideo || mode == kModeSingleVideo; }

long storedDisplayMode() { return ini_getl("screen", "display_mode", -1, inifile); }
#endif

// Brings the picture show up: the running "demo" reloads its mode, a running
// "ssplayer" quits for it, or the show is started.
void startPictureShow() { showPictures("reload mode", VideoPlayer::kAskToQuit); }

#ifndef NIMBUSD_BASIC
// Brings the video player up in the stored video mode.
void startVideoShow() {
  if (anyPsLineContains("ssplayer"))
    lstMsg.push_back("change_video_mode");
  else
    system(restartVideoPlayerCommand);
}

// Clock, calendar and screen number: a running video player quits and the
// loop starts the script; otherwise the script starts now.
void startOtherShow(const QuitVideoText& show) {
  if (anyPsLineContains("ssplayer"))
    lstMsg.push_back(show.text);
  else
    system(show.script);
}
#else
// The reduced build starts the clock, calendar or screen number at once.
void startOtherShow(const QuitVideoText& show) { system(show.script); }
#endif

// Stores a picture or video mode as both the mode to return to and the mode
// in force.
void storeShowMode(int mode) {
  ini_putl("screen", "display_mode", mode, inifile);
  ini_putl("screen", "display_type", mode, inifile);
}

void storeDisplayType(int mode) {
  ini_putl("screen", "display_type", mode, inifile);
}

}  // namespace

void setPlayModeMsgProcess(const Payload* payload) {
  const msg::SetPlayMode* dp = payload->type_as_SetPlayMode();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int value = low32(dp->value());
  int SN = dp->sn();
  int interval = low32(dp->interval());
  const std::string screenid = printedText(dp->screenid());
  printf(" screenid = %s\n value = %d\n SN = %d\n interval = %d\n", screenid.c_str(), value, SN,
         interval);
  logInfo() << "screenid = " << screenid << ", value = " << value << ", SN = " << SN
            << ", interval = " << interval;

  switch (value) {
    case kModeNone:
      storeDisplayType(kModeNone);
      break;
    case kModePictureLoop:
      storeShowMode(kModePictureLoop);
      ini_putl("screen", "loop_time", interval, inifile);
      startPictureShow();
      break;
    case kModeSinglePicture:
      storeShowMode(kModeSinglePicture);
      ini_putl("screen", "alones_num", SN, inifile);
      startPictureShow();
      break;
    case kModeClock:
      storeDisplayType(kModeClock);
      startOtherShow(quitVideoForClock);
      break;
    case kModeCalendar:
      storeDisplayType(kModeCalendar);
      startOtherShow(quitVideoForCalendar);
      break;
    case kModeScreenNumber:
      storeDisplayType(kModeScreenNumber);
      startOtherShow(quitVideoForScreenNumber);
      break;
    case kModeResume:
      storeDisplayType(kModeResume);
#ifdef NIMBUSD_BASIC
      startPictureShow();
#else
      if (isVideoMode(storedDisplayMode()))
        startVideoShow();
      else
        startPictureShow();
#endif
      break;
#ifndef NIMBUSD_BASIC
    case kModeVideo:
      storeShowMode(kModeVideo);
      startVideoShow();
      break;
    case kModeSingleVideo:
      storeShowMode(kModeSingleVideo);
      ini_putl("screen", "alones_num", SN, inifile);
      startVideoShow();
      break;
#endif
    default:
      puts("invalid playmode");
      break;
  }
}

void playSyncMsgProcess(const Payload* payload) {
  const msg::PlaySync* dp = payload->type_as_PlaySync();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int64_t value = dp->value();
  const std::string screenid = printedText(dp->screenid());
  printf(" screenid = %s\n value = %lld\n", screenid.c_str(), static_cast<long long>(value));
  logInfo() << "screenid = " << screenid << ", value =" << value;

  char szStartTime[64] = {0};
  if (!formatted(snprintf(szStartTime, sizeof szStartTime, "%lld", static_cast<long long>(value)),
                 sizeof szStartTime, "start time"))
    return;
  ini_puts("screen", "start_time", szStartTime, inifile);

#ifndef NIMBUSD_BASIC
  if (isVideoMode(storedDisplayMode())) {
    if (anyPsLineContains("ssplayer"))
      lstMsg.push_back("sync_video");
    else
      system(startVideoLauncherCommand);
    return;
  }
#endif
  showPictures("sync", VideoPlayer::kAskToQuit);
}
