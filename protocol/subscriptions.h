// Command topics of the screen and of its group (one per row of the command
// table, protocol/commands.h), and the operations that subscribe and
// unsubscribe them, all with QoS 1 and the one handler
// messageArrived.
#ifndef NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H
#define NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H

#include <stddef.h>

#include <array>
#include <vector>

#include "device/broker_client.h"

// The topic texts of every command row: a 128-byte buffer each for its screen
// topic and its group topic, zero-filled until built. The client keeps each
// subscribed filter as a pointer into them, so their owner keeps them,
// unchanged, for as long as the client may hold a subscription (the agent
// keeps them beside its client for the whole run). A group buffer keeps its
// last text after it is unsubscribed, until the next subscribeGroupTopics.
class CommandTopics {
 public:
  CommandTopics();
  CommandTopics(const CommandTopics&) = delete;
  CommandTopics& operator=(const CommandTopics&) = delete;

  char* screenTopic(size_t row) { return screen_[row].data(); }
  char* groupTopic(size_t row) { return group_[row].data(); }

 private:
  std::vector<std::array<char, 128>> screen_;
  std::vector<std::array<char, 128>> group_;
};

// Subscribes every screen command topic of deviceId, in order, built in
// `topics`; a failure does not stop the sequence. An empty id subscribes
// nothing.
void subscribeTopics(MqttClient& client, CommandTopics& topics, const char* deviceId);

// Subscribes every group command topic of groupId (0 or more), in order.
void subscribeGroupTopics(MqttClient& client, CommandTopics& topics, int groupId);

// Unsubscribes the group topics last built, skipping those never built.
void unSubscribeGroupTopics(MqttClient& client, CommandTopics& topics);

#endif  // NIMBUSD_PROTOCOL_SUBSCRIPTIONS_H
