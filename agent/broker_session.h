// The agent's one broker connection: choice of host and port by region, the
// connection sequence with its failure exit.
#ifndef NIMBUSD_AGENT_BROKER_SESSION_H
#define NIMBUSD_AGENT_BROKER_SESSION_H

#include "device/broker_client.h"

extern const char* const builtInUser;      // broker user name unless the MQTT settings set one
extern const char* const builtInPassword;  // its password, likewise
extern const char* hostname;               // built-in broker host, China region
extern const char* hostname_oversea;       // built-in broker host, overseas region
extern int port;                           // default broker port of both regions

// What the agent connects with: the CONNECT options and the texts they point
// to. Filled at start-up and reused by every reconnect, so it lives as long as
// the session (the agent keeps it beside its client).
struct ConnectOptions {
  MQTTPacket_connectData data = MQTTPacket_connectData_initializer;
  char szBuf[128] = {0};       // the client id
  char user[256] = {0};        // user name of the MQTT settings file, "" when unset
  char password[256] = {0};    // its password, likewise
  bool warnedInClear = false;  // the settings' credentials went without TLS: said once a run
};

// Connects the transport and the MQTT session with `options`. Returns true
// when the session is up, false when the transport's give-up test ended the
// TCP connection attempt (a stop was asked: nothing printed, the caller
// stops). When the broker cannot be reached (no answer within 10 s
// included) or refuses, starts the network restart script
// (restartWifiCommand) and ends the process with status -1. Once connected,
// refreshes the device's IP address (device/network.h).
bool myconnect(BrokerNetwork& ipstack, MqttClient& client, ConnectOptions& options);

#endif  // NIMBUSD_AGENT_BROKER_SESSION_H
