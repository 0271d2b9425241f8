// Pieces shared by the report builders.
#include "reports/report_parts.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "device/processes.h"
#include "reports/report_topics.h"

int is_process_running(const char* process_name) {
  if (process_name == nullptr || !isPlainProcessName(process_name)) {
    logError() << "is_process_running: refused process name "
               << (process_name ? process_name : "(null)");
    return 0;
  }
  char command[256] = {0};
  int n = snprintf(command, sizeof command, "pgrep %s", process_name);
  if (n < 0 || n >= static_cast<int>(sizeof command)) {
    logError() << "is_process_running: process name too long: " << process_name;
    return 0;
  }
  int result = system(command);
  if (result == -1) return 0;
  return ((result >> 8) & 0xFF) == 0 ? 1 : 0;
}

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
  message.payload = builder.GetBufferPointer();
  message.payloadlen = builder.GetSize();
  return static_cast<int>(builder.GetSize());
}

bool formatReportTopic(char (&topic)[256], const char* word, const char* deviceId) {
  memset(topic, 0, sizeof topic);
  int n = formatReportTopicText(topic, sizeof topic, word, deviceId);
  if (n >= 0 && n < static_cast<int>(sizeof topic)) return true;
  puts("report topic too long, report dropped");
  logError() << "report topic too long for device id " << deviceId << ", report dropped";
  memset(topic, 0, sizeof topic);
  return false;
}

void readSoftwareVersion(char (&version)[128], const char* key, const char* emptyText) {
  memset(version, 0, sizeof version);
  ini_gets("version", key, "", version, sizeof version, versionIniFile);
  if (version[0] == '\0') {
    puts(emptyText);
    snprintf(version, sizeof version, "%s", "1.0.0.0");
  }
}

void sendReport(MqttClient& client, const char* topic, MQTT::Message& message) {
  int rc = returnCode(client.publish(topic, message));
  if (rc != 0) {
    printAndLogError("Error %d from sending QoS 1 message", rc);
  }
}
