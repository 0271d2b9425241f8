// Broadcast: the command is only printed and logged.
#include <stdio.h>

#include <string>

#include "device/diagnostics.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

void broadcastMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::Broadcast* dp = payload->type_as_Broadcast();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  // Only low32's result is printed and logged, never the raw field.
  int32_t value = low32(dp->value());
  // Each string field goes through printedText once, so the printed and the logged line carry the
  // same text.
  const std::string url = printedText(dp->url());
  const std::string filename = printedText(dp->filename());
  const std::string reply = printedText(dp->reply());
  const std::string reason = printedText(dp->reason());
  // The value is cast to long to match the %ld conversion.
  printf(
      " type = %d\n mode = %d\n value = %ld\n url = %s\n filename = %s\n reply = %s\n reason = "
      "%s\n",
      dp->type(), dp->mode(), static_cast<long>(value), url.c_str(), filename.c_str(),
      reply.c_str(), reason.c_str());
  // The log line repeats the printed fields on one line, separated by commas.
  logInfo() << "type = " << dp->type() << ", mode = " << dp->mode() << ", value = " << value
            << ", url = " << url << ", filename = " << filename << ", reply = " << reply
            << ", reason = " << reason;
}
