// The reports the agent publishes to the cloud, each built as a cloud message
// and published on its report topic completed with the device id. Results
// are not returned: a failed publication shows in the client's diagnostics.
#ifndef NIMBUSD_REPORTS_REPORTS_H
#define NIMBUSD_REPORTS_REPORTS_H

#include "device/broker_client.h"

// Liveness and the screen's state, every 30 s from the main loop.
void uploadHeartBeat(MqttClient& client, const char* deviceId);
void uploadStatus(MqttClient& client, const char* deviceId);

// Installed versions, once at start-up; group membership at start-up and
// after every reconnection.
void uploadCheckUpgrade(MqttClient& client, const char* screenId);
void uploadScreenGroupStatus(MqttClient& client, const char* deviceId);

#endif  // NIMBUSD_REPORTS_REPORTS_H
