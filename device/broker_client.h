// The agent's MQTT client type, shared by the broker session, the
// subscriptions and the reports.
#ifndef NIMBUSD_DEVICE_BROKER_CLIENT_H
#define NIMBUSD_DEVICE_BROKER_CLIENT_H

#include "mqtt/client.h"
#include "mqtt/countdown.h"
#include "mqtt/ip_stack.h"

// The MQTT client over its TCP transport: 1000-byte packet buffers and 500
// subscription slots.
typedef MQTT::Client<IPStack, Countdown, 1000, 500> MqttClient;

extern int command_timeout_ms;  // MQTT command time-out

// The return code that the agent prints and logs for an operation of its
// client: 0 for Success, -1 for any failure.
int returnCode(MQTT::Result result);

// The same for connect: a broker's refusal gives its CONNACK return code
// (1..5) instead of -1.
int connectReturnCode(MQTT::Result result, int connackCode);

#endif  // NIMBUSD_DEVICE_BROKER_CLIENT_H
