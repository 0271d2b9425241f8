// Heartbeat and status report: the pair the main loop publishes every 30 s,
// with QoS 0 and not retained. Every value is read afresh for each report.
#include <stdio.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "config/software_version.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/network.h"
#include "device/processes.h"
#include "reports/report_parts.h"
#include "reports/report_topics.h"
#include "reports/reports.h"
#include "tesela_generated.h"

namespace msg = lumora::cloud::msg;

namespace {

// The screen shows something while one of its players runs.
int screenOn() {
  // A nonzero pgrep result for JpegPlayer means the screen is on.
  int isScreenOn = pgrepMatchesProcessName("JpegPlayer");
#ifndef NIMBUSD_BASIC
  // The full program also counts ssplayer, but only when JpegPlayer was not found.
  if (isScreenOn == 0) isScreenOn = pgrepMatchesProcessName("ssplayer");
#endif
  return isScreenOn;
}

// Screen settings as the status report carries them; -1 when unset.
struct ScreenSettings {
  int horizpixel;
  int vertpixel;
  int playmode;
  int luma_level;
  int color_temper_level;
  int SN;
  int carouseltime;
  // Stays -1 in the reduced build, where the report has no volume field to carry it.
  int volume;
};

ScreenSettings readScreenSettings() {
  ScreenSettings s;
  // Each key defaults to -1, so a missing ini file yields all -1 values rather than an error.
  s.horizpixel = static_cast<int>(ini_getl("screen", "lcd_width", -1, inifile));
  s.vertpixel = static_cast<int>(ini_getl("screen", "lcd_height", -1, inifile));
  s.playmode = static_cast<int>(ini_getl("screen", "display_mode", -1, inifile));
  s.luma_level = static_cast<int>(ini_getl("screen", "luma_level", -1, inifile));
  s.color_temper_level = static_cast<int>(ini_getl("screen", "color_temper_level", -1, inifile));
  s.SN = static_cast<int>(ini_getl("screen", "alones_num", -1, inifile));
  s.carouseltime = static_cast<int>(ini_getl("screen", "loop_time", -1, inifile));
#ifndef NIMBUSD_BASIC
  // The volume comes from its own ini file, not from the screen file the other settings use.
  s.volume = static_cast<int>(ini_getl("volume", "value", -1, volumeInifile));
#else
  s.volume = -1;
#endif
  return s;
}

}  // namespace

// The heartbeat carries only the current timestamp; its topic is built from the device id.
void uploadHeartBeat(MqttClient& client, const char* deviceId) {
  MQTT::Message message = reportMessage(MQTT::QOS0);
  flatbuffers::FlatBufferBuilder builder(1024);
  int64_t tmstamp = getTimestamp();

  msg::HeartBeatBuilder heartBeat(builder);
  heartBeat.add_time(tmstamp);
  int size = finishReport(builder, msg::Payloads_HeartBeat, heartBeat.Finish().Union(), message);
  char topic[256];
  // If the topic cannot be formatted, nothing is published.
  if (!formatReportTopic(topic, heartbeatReport, deviceId)) return;
  printf("publish topic %s, payloadlen = %d\n", topic, size);
  logInfo() << "publish topic " << topic << ", payloadlen = " << size;
  sendReport(client, topic, message);
}

void uploadStatus(MqttClient& client, const char* deviceId) {
  MQTT::Message message = reportMessage(MQTT::QOS0);
  flatbuffers::FlatBufferBuilder builder(1024);
  int64_t tmstamp = getTimestamp();

  char szSVersion[128];
  // A missing version is only reported on stdout, and the status report is still sent.
  if (!readSoftwareVersion(szSVersion, "sversion")) puts("sversion is empty");
  flatbuffers::Offset<flatbuffers::String> version = builder.CreateString(szSVersion);
  int isScreenOn = screenOn();
  // The same pointer is used both for the string in the buffer and for the later print and log
  // lines.
  const char* ipaddr = localIpAddress();
  flatbuffers::Offset<flatbuffers::String> ip = builder.CreateString(ipaddr);
  ScreenSettings s = readScreenSettings();

  printf(
      "version = %s, isScreenOn = %d, ipadd = %s, horizpixel = %d, vertpixel = %d, "
      "playmode = %d, luma_level = %d, color_temper_level = %d, SN = %d, carouseltime = %d\n",
      szSVersion, isScreenOn, ipaddr, s.horizpixel, s.vertpixel, s.playmode, s.luma_level,
      s.color_temper_level, s.SN, s.carouseltime);
#ifndef NIMBUSD_BASIC
  printf("volume = %d\n", s.volume);
#endif

  // Both strings were created before the builder started, because FlatBuffers does not allow a
  // string to be created while a table is under construction.
  msg::StatusBuilder status(builder);
  // A zero value, such as a screen that is off, is left out of the wire by the builder, and
  // readers still see 0.
  status.add_status(isScreenOn);
  status.add_time(tmstamp);
  status.add_version(version);
  status.add_ip(ip);
  status.add_horizpixel(s.horizpixel);
  status.add_vertpixel(s.vertpixel);
  status.add_playmode(s.playmode);
  status.add_brightness(s.luma_level);
  status.add_colortem(s.color_temper_level);
  status.add_SN(s.SN);
  status.add_carouseltime(s.carouseltime);
#ifndef NIMBUSD_BASIC
  // Only the full schema's Status has a volume field, so the reduced build cannot add one.
  status.add_volume(s.volume);
#endif
  // The returned size is the payload length printed and logged below.
  int size = finishReport(builder, msg::Payloads_Status, status.Finish().Union(), message);
  printf("payloadlen = %d\n", size);
  char topic[256];
  if (!formatReportTopic(topic, statusReport, deviceId)) return;
  printf("publish topic %s\n", topic);
  logInfo() << "publish topic " << topic << ", payloadlen = " << size
            << ", version = " << szSVersion << ", isScreenOn = " << isScreenOn
            << ", ipadd = " << ipaddr << ", horizpixel = " << s.horizpixel
            << ", vertpixel = " << s.vertpixel << ", playmode = " << s.playmode
            << ", luma_level = " << s.luma_level
            << ", color_temper_level = " << s.color_temper_level << ", SN = " << s.SN
            << ", carouseltime = " << s.carouseltime
#ifndef NIMBUSD_BASIC
            << ", volume = " << s.volume
#endif
      ;
  // Sent with QoS 0, so a missed report is only replaced by the next one.
  sendReport(client, topic, message);
}
