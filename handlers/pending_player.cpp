// Commands whose handlers are not built yet: they are logged and ignored.
#include <stdio.h>

#include "agent/agent.h"
#include "handlers/handlers.h"

namespace {
// Reports an unhandled command by name, on stdout and as an error in the log; it neither reads nor
// changes any device state.
void notHandled(const char* name) {
  printf("%s: command not handled yet\n", name);
  logError() << name << ": command not handled yet";
}
}  // namespace

// Each stub ignores its payload, and the topic for downloads, and returns at once.
void setPlayModeMsgProcess(const Payload*) { notHandled("setPlayMode"); }
void playSyncMsgProcess(const Payload*) { notHandled("playSync"); }
void downloadPictureMsgProcess(const Payload*, const char*) { notHandled("downloadPicture"); }
void downloadVideoMsgProcess(const Payload*, const char*) { notHandled("downloadVideo"); }
void delPictureMsgProcess(const Payload*) { notHandled("delPicture"); }
// Defined in every build, although handlers.h declares delVideo and setVolume only when
// NIMBUSD_BASIC is not set.
void delVideoMsgProcess(const Payload*) { notHandled("delVideo"); }
void setBrightnessMsgProcess(const Payload*) { notHandled("setBrightness"); }
void setColorTempMsgProcess(const Payload*) { notHandled("setColorTemp"); }
void turnOnMsgProcess(const Payload*) { notHandled("turnOn"); }
void setVolumeMsgProcess(const Payload*) { notHandled("setVolume"); }
