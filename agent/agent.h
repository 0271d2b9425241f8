// The agent's state and the steps of its run: start-up, the passes of the
// main loop and the orderly stop.
//
// One Agent lives in main for the whole run and owns everything the agent
// holds: the broker connection (transport, client, CONNECT options and the
// topic texts the client points into), the device id, the group whose topics
// are subscribed, the local queues and the report cadence. Only the agent's
// one thread uses it. What lower layers share lives with them: the player
// outbox (device/player_outbox.h) and the device's IP address
// (device/network.h).
#ifndef NIMBUSD_AGENT_AGENT_H
#define NIMBUSD_AGENT_AGENT_H

#include <stdint.h>

#include "agent/broker_session.h"
#include "agent/local_queues.h"
#include "device/broker_client.h"
#include "protocol/subscriptions.h"

class Agent {
 public:
  // `stopAsked` tells whether a stop was asked; a connection attempt gives up
  // when it does.
  explicit Agent(IPStack::GiveUp stopAsked);
  ~Agent();
  Agent(const Agent&) = delete;
  Agent& operator=(const Agent&) = delete;

  // Opens the local queues, from then on drained as each command's handler
  // returns, and reads the device id. False, with the reason logged, when
  // the id is empty or unusable: the agent must not go on.
  bool prepare();

  // Connects to the broker (the process ends when that fails), subscribes
  // the screen's and the group's command topics and publishes the start-up
  // reports. False when a stop was asked during the connection attempt:
  // nothing more is done, and the caller stops.
  bool start();

  // One pass of the main loop: reads the broker for a second, reports when
  // due, follows a change of group, reconnects a lost session, drains the
  // player texts, then pauses for half a second, reading the broker
  // meanwhile, so that a command is handled the moment it arrives.
  void runPass();

  // Says "Stopping", sends DISCONNECT and closes the connection.
  void stop();

 private:
  // When the heartbeat and status were last reported, on the monotonic
  // clock: a step of the wall clock (NTP correcting the boot time) neither
  // holds the reports back nor brings them forward.
  struct ReportCadence {
    bool reported = false;
    int64_t lastTimeStamp = 0;
  };

  static void drainQueues(void* agent);
  void fillConnectOptions();
  void pause();
  void reportIfDue();
  void followGroupChange();
  void reconnectIfDown();

  LocalQueues queues;
  char deviceId[128] = {0};
  // Declared before the client, which points into them: they outlive it.
  CommandTopics topics;
  ConnectOptions connectOptions;
  BrokerNetwork ipstack;
  MqttClient client;
  int screenGroupId = -1;  // group whose topics are subscribed, -1 none
  ReportCadence cadence;
};

#endif  // NIMBUSD_AGENT_AGENT_H
