// The agent's MQTT client settings.
#include "device/broker_client.h"

int command_timeout_ms = 5000;

int returnCode(MQTT::Result result) { return result == MQTT::Result::Success ? 0 : -1; }

int connectReturnCode(MQTT::Result result, int connackCode) {
  // A broker refusal returns its CONNACK code (e.g. 5); other failures give -1, success 0.
  return result == MQTT::Result::Refused ? connackCode : returnCode(result);
}
