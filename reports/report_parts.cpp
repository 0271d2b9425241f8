// Pieces shared by the report builders.
#include "reports/report_parts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "reports/report_topics.h"

// Every flag is set here so no field is left uninitialised. The payload stays empty until
// finishReport points it at a built buffer.
MQTT::Message reportMessage(MQTT::QoS qos) {
  MQTT::Message message;
  message.qos = qos;
  message.retained = false;
  message.dup = false;
  message.id = 0;
  message.payload = nullptr;
  message.payloadlen = 0;
  return message;
}

int finishReport(flatbuffers::FlatBufferBuilder& builder, lumora::cloud::msg::Payloads type,
                 flatbuffers::Offset<void> table, MQTT::Message& message) {
  lumora::cloud::msg::PayloadBuilder root(builder);
  root.add_type_type(type);
  root.add_type(table);
  builder.Finish(root.Finish());
  // The payload points into the builder's own buffer, not a copy, so `message` must be published
  // before `builder` is destroyed or reused.
  message.payload = builder.GetBufferPointer();
  message.payloadlen = builder.GetSize();
  return static_cast<int>(builder.GetSize());
}

bool formatReportTopic(char (&topic)[256], const char* word, const char* deviceId) {
  memset(topic, 0, sizeof topic);
  int n = formatReportTopicText(topic, sizeof topic, word, deviceId);
  // snprintf returns the length of the whole topic, so an n of 256 or more means the text was cut.
  // A negative n means formatting failed. Either way the report is dropped, and the topic is
  // blanked again so no partial topic stays behind.
  if (n >= 0 && n < static_cast<int>(sizeof topic)) return true;
  puts("report topic too long, report dropped");
  logError() << "report topic too long for device id " << deviceId << ", report dropped";
  memset(topic, 0, sizeof topic);
  return false;
}

void sendReport(MqttClient& client, const char* topic, MQTT::Message& message) {
  // Any non-zero code is printed and logged and otherwise ignored, since the report functions
  // return nothing.
  int rc = returnCode(client.publish(topic, message));
  if (rc != 0) {
    printAndLogError("Error %d from sending QoS 1 message", rc);
  }
}
