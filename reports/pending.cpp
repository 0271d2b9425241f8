// Reports not built yet: they publish nothing.
#include "reports/reports.h"

void uploadHeartBeat(MqttClient&, const char*) {}
void uploadStatus(MqttClient&, const char*) {}
void uploadCheckUpgrade(MqttClient&, const char*) {}
void uploadScreenGroupStatus(MqttClient&, const char*) {}
