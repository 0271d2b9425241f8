// Inbound dispatch: the one message handler of every command topic.
#ifndef NIMBUSD_PROTOCOL_DISPATCH_H
#define NIMBUSD_PROTOCOL_DISPATCH_H

#include "mqtt/client.h"

// Logs the arrival, verifies the payload as a cloud message and calls the
// command handler of its payload type, then sends the texts the handler left
// for the players (device/player_outbox.h); a payload whose tag names a table
// that is missing is reported here and reaches no handler. Topic and payload
// are read only during the call.
void messageArrived(MQTT::MessageData& md);

#endif  // NIMBUSD_PROTOCOL_DISPATCH_H
