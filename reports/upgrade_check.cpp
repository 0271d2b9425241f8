// Upgrade check: an event report published with QoS 1 once at start-up.
#include <stdio.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "config/software_version.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "reports/report_parts.h"
#include "reports/report_topics.h"
#include "reports/reports.h"
#include "tesela_generated.h"

namespace msg = lumora::cloud::msg;

void uploadCheckUpgrade(MqttClient& client, const char* screenId) {
  // QoS 1 has the client wait for the broker's PUBACK. The tests see this in the client's
  // "waitfor(PUBACK, timer)" line.
  MQTT::Message message = reportMessage(MQTT::QOS1);
  flatbuffers::FlatBufferBuilder builder(1024);
  flatbuffers::Offset<flatbuffers::String> deviceid = builder.CreateString(screenId);
  char szSVersion[128];
  if (!readSoftwareVersion(szSVersion, "sversion")) puts("sversion is empty");
  flatbuffers::Offset<flatbuffers::String> sver = builder.CreateString(szSVersion);
  char szTVersion[128];
  if (!readSoftwareVersion(szTVersion, "tversion")) puts("tversion is empty");
  flatbuffers::Offset<flatbuffers::String> tver = builder.CreateString(szTVersion);
  // Reads the panel type from the device config. A missing key gives -1.
  int type = static_cast<int>(ini_getl("screen", "lcd_type", -1, inifile));
  int64_t tmstamp = getTimestamp();

  printf("deviceId = %s\n", screenId);
  printf("szSVersion = %s\n", szSVersion);
  printf("szTVersion = %s\n", szTVersion);
  printf("type = %d\n", type);
  printf("tmstamp = %lld\n", static_cast<long long>(tmstamp));

  // All three strings are created before this table builder starts, because a FlatBuffers table
  // cannot be built while other objects are being created.
  msg::CheckUpgradeBuilder check(builder);
  check.add_deviceid(deviceid);
  check.add_sver(sver);
  check.add_tver(tver);
  check.add_type(type);
  check.add_time(tmstamp);
  int size = finishReport(builder, msg::Payloads_CheckUpgrade, check.Finish().Union(), message);
  printf("payloadlen = %d\n", size);
  char topic[256];
  // A topic that does not fit drops the report after it is built, before any publish line is
  // printed or logged.
  if (!formatReportTopic(topic, checkUpgradeReport, screenId)) return;
  printf("publish topic %s\n", topic);
  // The last pieces have no separators: that is the line the log readers know.
  logInfo() << "publish topic " << topic << ", payloadlen = " << size << ", deviceId = " << screenId
            << ", szSVersion = " << szSVersion << ", szTVersion" << szTVersion << "type" << type
            << "tmstamp" << tmstamp;
  sendReport(client, topic, message);
}
