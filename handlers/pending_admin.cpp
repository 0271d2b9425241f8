// Commands whose handlers are not built yet: they are logged and ignored.
#include <stdio.h>

#include "agent/agent.h"
#include "handlers/handlers.h"

namespace {
void notHandledAdmin(const char* name) {
  printf("%s: command not handled yet\n", name);
  logError() << name << ": command not handled yet";
}
}  // namespace

void setScreenGroupIDAndNOMsgProcess(const Payload*) { notHandledAdmin("setScreenGroupIDAndNO"); }
void setSleepScheduleMsgProcess(const Payload*) { notHandledAdmin("setSleepSchedule"); }
void upgradeMsgProcess(const Payload*) { notHandledAdmin("upgrade"); }
void broadcastMsgProcess(const Payload*) { notHandledAdmin("broadcast"); }
