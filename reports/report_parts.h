// Pieces shared by the report builders.
#ifndef NIMBUSD_REPORTS_REPORT_PARTS_H
#define NIMBUSD_REPORTS_REPORT_PARTS_H

#include "device/broker_client.h"
#include "tesela_generated.h"

// A message with `qos`, neither retained nor duplicate, and no payload yet.
MQTT::Message reportMessage(MQTT::QoS qos);

// Finishes `builder` with the root Payload of `type` holding `table` (no file
// identifier) and points `message` at the result, which lives as long as
// `builder`. Returns the payload length.
int finishReport(flatbuffers::FlatBufferBuilder& builder, lumora::cloud::msg::Payloads type,
                 flatbuffers::Offset<void> table, MQTT::Message& message);

// Zero-fills `topic` and formats the topic of report `word` (report_topics.h)
// for `deviceId` into it. False, with an error logged, when it would not fit.
bool formatReportTopic(char (&topic)[256], const char* word, const char* deviceId);

// Publishes `message` on `topic`; prints and logs the client's failure code.
void sendReport(MqttClient& client, const char* topic, MQTT::Message& message);

#endif  // NIMBUSD_REPORTS_REPORT_PARTS_H
