// Broadcast: the command is only printed and logged.
#include <stdio.h>

#include "device/diagnostics.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

void broadcastMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::Broadcast* dp = payload->type_as_Broadcast();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int32_t value = low32(dp->value());
  const char* url = textOf(dp->url());
  const char* filename = textOf(dp->filename());
  const char* reply = textOf(dp->reply());
  const char* reason = textOf(dp->reason());
  printf(
      " type = %d\n mode = %d\n value = %ld\n url = %s\n filename = %s\n reply = %s\n reason = "
      "%s\n",
      dp->type(), dp->mode(), static_cast<long>(value), url, filename, reply, reason);
  logInfo() << "type = " << dp->type() << ", mode = " << dp->mode() << ", value = " << value
            << ", url = " << url << ", filename = " << filename << ", reply = " << reply
            << ", reason = " << reason;
}
