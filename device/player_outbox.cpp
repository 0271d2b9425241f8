// The player outbox.
#include "device/player_outbox.h"

std::list<std::string> lstMsg;
std::list<std::string> lstScreenConfigMsg;

namespace {

// Null until the agent registers its drain.
PlayerOutboxSender outboxSender = nullptr;
void* outboxSenderContext = nullptr;

}  // namespace

void setPlayerOutboxSender(PlayerOutboxSender sender, void* context) {
  outboxSender = sender;
  outboxSenderContext = context;
}

// Without a sender nothing happens and both lists keep their texts for the next drain.
void sendPlayerOutbox() {
  if (outboxSender != nullptr) outboxSender(outboxSenderContext);
}
