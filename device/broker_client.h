// The agent's MQTT client type, shared by the broker session, the
// subscriptions and the reports, and the return codes the agent prints for
// its operations.
//
// The type differs between the programs: the reduced program speaks plain
// TCP only. A program's layers get their type by linking nimbus_client (full
// program) or nimbus_client_basic (reduced program), the per-program client
// layer of device/CMakeLists.txt; a library built once for both programs
// cannot include this header (it stops the build).
#ifndef NIMBUSD_DEVICE_BROKER_CLIENT_H
#define NIMBUSD_DEVICE_BROKER_CLIENT_H

#include "mqtt/client.h"
#include "mqtt/countdown.h"

#if defined(NIMBUSD_CLIENT_PLAIN_OR_TLS) && !defined(NIMBUSD_CLIENT_PLAIN)
#include "mqtt/plain_or_tls_stack.h"
// Plain TCP, or TLS when the MQTT settings file names a CA file.
typedef PlainOrTlsStack BrokerNetwork;
#elif defined(NIMBUSD_CLIENT_PLAIN) && !defined(NIMBUSD_CLIENT_PLAIN_OR_TLS)
#include "mqtt/ip_stack.h"
// The reduced program speaks plain TCP only.
typedef IPStack BrokerNetwork;
#else
#error "the MQTT client type is per program: link nimbus_client or nimbus_client_basic"
#endif

// The MQTT client over its transport: 1000-byte packet buffers and 500
// subscription slots.
typedef MQTT::Client<BrokerNetwork, Countdown, 1000, 500> MqttClient;

// MQTT command time-out.
constexpr int command_timeout_ms = 5000;

// The return code that the agent prints and logs for an operation of its
// client: 0 for Success, -1 for any failure.
inline int returnCode(MQTT::Result result) { return result == MQTT::Result::Success ? 0 : -1; }

// The same for connect: a broker's refusal gives its CONNACK return code
// (1..5) instead of -1.
inline int connectReturnCode(MQTT::Result result, int connackCode) {
  return result == MQTT::Result::Refused ? connackCode : returnCode(result);
}

#endif  // NIMBUSD_DEVICE_BROKER_CLIENT_H
