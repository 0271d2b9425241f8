// The agent's MQTT client settings.
#include "device/broker_client.h"

int command_timeout_ms = 5000;
