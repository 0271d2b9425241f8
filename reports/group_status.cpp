// Group status: an event report published with QoS 1 at start-up and after
// every reconnection.
#include <stdio.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "reports/report_parts.h"
#include "reports/report_topics.h"
#include "reports/reports.h"
#include "tesela_generated.h"

namespace msg = lumora::cloud::msg;

// Reads the group id and screen number from the group ini file afresh on each call and publishes
// them with QoS 1.
void uploadScreenGroupStatus(MqttClient& client, const char* screenId) {
  MQTT::Message message = reportMessage(MQTT::QOS1);
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<flatbuffers::String> screenid = builder.CreateString(screenId);
  // ini_getl falls back to -1 when the key or the file is absent, so a screen with no group is
  // reported as -1.
  int groupId = static_cast<int>(ini_getl("screen", "groupId", -1, groupInifile));
  int screenNumber = static_cast<int>(ini_getl("screen", "screenNumber", -1, groupInifile));
  printf("screenid = %s, NO = %d, groupId = %d\n", screenId, screenNumber, groupId);

  msg::ScreenGroupStatusBuilder status(builder);
  status.add_screenid(screenid);
  status.add_NO(screenNumber);
  status.add_groupId(groupId);
  // Puts the member under the ScreenGroupStatus tag into the message and returns the payload
  // length.
  int size =
      finishReport(builder, msg::Payloads_ScreenGroupStatus, status.Finish().Union(), message);
  printf("payloadlen = %d\n", size);
  char topic[256];
  // If the topic cannot be formatted, the call returns without publishing and the built report is
  // discarded.
  if (!formatReportTopic(topic, screenGroupStatusReport, screenId)) return;
  printf("publish topic %s\n", topic);
  printf("screenid = %s, NO = %d, groupId = %d\n", screenId, screenNumber, groupId);
  logInfo() << "publish topic " << topic << ", payloadlen = " << size << ", screenid = " << screenId
            << ", NO = " << screenNumber << ", groupId = " << groupId;
  // Published only after the topic, the stdout line and the log line are all in place.
  sendReport(client, topic, message);
}
