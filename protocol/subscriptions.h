// Command topics of the screen and of its group (one per row of the command
// table, protocol/commands.h), and the operations that subscribe and
// unsubscribe them, all with QoS 1 and the one handler
// messageArrived.
//
// Topic texts live in process-wide 128-byte buffers for the whole run: the
// MQTT client keeps each subscribed filter as a pointer. A group buffer keeps
// its last text after it is unsubscribed, until the next subscribeGroupTopics.
#ifndef NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H
#define NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H

#include "device/broker_client.h"

// Subscribes every screen command topic of deviceId, in order; a failure does
// not stop the sequence. An empty id subscribes nothing.
void subscribeTopics(MqttClient& client, const char* deviceId);

// Subscribes every group command topic of groupId (0 or more), in order.
void subscribeGroupTopics(MqttClient& client, int groupId);

// Unsubscribes the group topics last built, skipping those never built.
void unSubscribeGroupTopics(MqttClient& client);

#endif  // NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H
