// Upgrade check and group status: event reports published with QoS 1, the
// upgrade check once at start-up, the group status at start-up and after
// every reconnection.
#include <stdio.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "protocol/subscriptions.h"
#include "reports/report_parts.h"
#include "reports/reports.h"
#include "tesela_generated.h"

namespace msg = lumora::cloud::msg;

int upgradeType = 1;

void uploadCheckUpgrade(MqttClient& client, const char* screenId) {
  MQTT::Message message = reportMessage(MQTT::QOS1);
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<flatbuffers::String> deviceid = builder.CreateString(screenId);
  char szSVersion[128];
  readSoftwareVersion(szSVersion, "sversion", "sversion is empty");
  flatbuffers::Offset<flatbuffers::String> sver = builder.CreateString(szSVersion);
  char szTVersion[128];
  readSoftwareVersion(szTVersion, "tversion", "tversion is empty");
  flatbuffers::Offset<flatbuffers::String> tver = builder.CreateString(szTVersion);
  upgradeType = static_cast<int>(ini_getl("screen", "lcd_type", -1, inifile));
  int type = upgradeType;
  int64_t tmstamp = getTimestamp();

  printf("deviceId = %s\n", screenId);
  printf("szSVersion = %s\n", szSVersion);
  printf("szTVersion = %s\n", szTVersion);
  printf("type = %d\n", type);
  printf("tmstamp = %lld\n", static_cast<long long>(tmstamp));

  msg::CheckUpgradeBuilder check(builder);
  check.add_deviceid(deviceid);
  check.add_sver(sver);
  check.add_tver(tver);
  check.add_type(type);
  check.add_time(tmstamp);
  int size = finishReport(builder, msg::Payloads_CheckUpgrade, check.Finish().Union(), message);
  printf("payloadlen = %d\n", size);
  char topic[256];
  if (!formatReportTopic(topic, checkUpgradeFormat, screenId)) return;
  printf("publish topic %s\n", topic);
  // The last pieces have no separators: that is the line the log readers know.
  logInfo() << "publish topic " << topic << ", payloadlen = " << size << ", deviceId = " << screenId
            << ", szSVersion = " << szSVersion << ", szTVersion" << szTVersion << "type" << type
            << "tmstamp" << tmstamp;
  sendReport(client, topic, message);
}

void uploadScreenGroupStatus(MqttClient& client, const char* screenId) {
  MQTT::Message message = reportMessage(MQTT::QOS1);
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<flatbuffers::String> screenid = builder.CreateString(screenId);
  int groupId = static_cast<int>(ini_getl("screen", "groupId", -1, groupInifile));
  int screenNumber = static_cast<int>(ini_getl("screen", "screenNumber", -1, groupInifile));
  printf("screenid = %s, NO = %d, groupId = %d\n", screenId, screenNumber, groupId);

  msg::ScreenGroupStatusBuilder status(builder);
  status.add_screenid(screenid);
  status.add_NO(screenNumber);
  status.add_groupId(groupId);
  int size = finishReport(builder, msg::Payloads_ScreenGroupStatus, status.Finish().Union(), message);
  printf("payloadlen = %d\n", size);
  char topic[256];
  if (!formatReportTopic(topic, screengroupstatusFormat, screenId)) return;
  printf("publish topic %s\n", topic);
  printf("screenid = %s, NO = %d, groupId = %d\n", screenId, screenNumber, groupId);
  logInfo() << "publish topic " << topic << ", payloadlen = " << size << ", screenid = " << screenId
            << ", NO = " << screenNumber << ", groupId = " << groupId;
  sendReport(client, topic, message);
}
