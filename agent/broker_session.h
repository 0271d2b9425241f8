// The agent's one broker connection: choice of host and port by region, the
// connection sequence with its failure exit, and the device's IP address.
#ifndef NIMBUSD_AGENT_BROKER_SESSION_H
#define NIMBUSD_AGENT_BROKER_SESSION_H

#include "agent/agent.h"

extern const char* hostname;          // built-in broker host, China region
extern const char* hostname_oversea;  // built-in broker host, overseas region
extern int port;                      // default broker port of both regions
extern char ipaddr[16];               // the device's IPv4 address, "" until known

// Connects the transport and the MQTT session with `data`. Returns only when
// the session is up; when the broker cannot be reached or refuses, starts
// "/software/restart_wifi.sh &" and ends the process with status -1.
void myconnect(IPStack& ipstack, MqttClient& client, MQTTPacket_connectData& data);

// Refreshes ipaddr from wlan0's address ("" when it cannot be read).
void getLocalIpAddress();

// Removes trailing white space in place; returns str (null stays null).
char* rtrim(char* str);

#endif  // NIMBUSD_AGENT_BROKER_SESSION_H
