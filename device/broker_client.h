// The agent's MQTT client type, shared by the broker session, the
// subscriptions and the reports.
#ifndef NIMBUSD_DEVICE_BROKER_CLIENT_H
#define NIMBUSD_DEVICE_BROKER_CLIENT_H

#include "mqtt/client.h"
#include "mqtt/countdown.h"
#ifdef NIMBUSD_BASIC
#include "mqtt/ip_stack.h"
// The reduced program speaks plain TCP only.
typedef IPStack BrokerNetwork;
#else
#include "mqtt/plain_or_tls_stack.h"
// Plain TCP, or TLS when the MQTT settings file names a CA file.
typedef PlainOrTlsStack BrokerNetwork;
#endif

// The MQTT client over its transport: 1000-byte packet buffers and 500
// subscription slots.
typedef MQTT::Client<BrokerNetwork, Countdown, 1000, 500> MqttClient;

extern int command_timeout_ms;  // MQTT command time-out

// The return code that the agent prints and logs for an operation of its
// client: 0 for Success, -1 for any failure.
int returnCode(MQTT::Result result);

// The same for connect: a broker's refusal gives its CONNACK return code
// (1..5) instead of -1.
int connectReturnCode(MQTT::Result result, int connackCode);

#endif  // NIMBUSD_DEVICE_BROKER_CLIENT_H
