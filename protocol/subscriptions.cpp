// Command topics and their subscription, with the diagnostics of each step.
#include "protocol/subscriptions.h"

#include <stdio.h>
#include <string.h>

#include "protocol/dispatch.h"

// Screen command topic formats (%s: device id) and their buffers.
const char* downloadPictureTopicFormat = "%s/screen/lumora/cloud/downloadpicture[-flat]/kv30";
const char* downloadVideoTopicFormat = "%s/screen/lumora/cloud/downloadvideo[-flat]/kv30";
const char* setPlayModeTopicFormat = "%s/screen/lumora/cloud/setplaymode[-flat]/kv30";
const char* setBrightnessTopicFormat = "%s/screen/lumora/cloud/setbrightness[-flat]/kv30";
const char* setColorTempFormat = "%s/screen/lumora/cloud/setcolortemp[-flat]/kv30";
const char* turnOnFormat = "%s/screen/lumora/cloud/turnon[-flat]/kv30";
const char* setSleepScheduleFormat = "%s/screen/lumora/cloud/setsleepschedule[-flat]/kv30";
const char* playSyncFormat = "%s/screen/lumora/cloud/playsync[-flat]/kv30";
const char* delPictureFormat = "%s/screen/lumora/cloud/delpicture[-flat]/kv30";
const char* delVideoFormat = "%s/screen/lumora/cloud/delvideo[-flat]/kv30";
const char* upgradeFormat = "%s/screen/lumora/cloud/upgrade[-flat]/kv30";
const char* broadcastFormat = "%s/screen/lumora/cloud/broadcast[-flat]/kv30";
const char* setScreenGroupIDAndNOFormat = "%s/screen/lumora/cloud/setscreengroupidandno[-flat]/kv30";
const char* setVolumeFormat = "%s/screen/lumora/cloud/setvolume[-flat]/kv30";

char downloadPictureTopic[128], downloadVideoTopic[128], setPlayModeTopic[128],
    setBrightnessTopic[128], setColorTempTopic[128], turnOnTopic[128], setSleepScheduleTopic[128],
    playSyncTopic[128], delPictureTopic[128], delVideoTopic[128], upgradeTopic[128],
    broadcastTopic[128], setScreenGroupIDAndNOTopic[128], setVolumeTopic[128];

// The reduced build has no delvideo and setvolume topics; it subscribes and
// unsubscribes the rows of these tables that it builds.

// Group command topic formats (%d: group id) and their buffers.
const char* groupDownloadPictureTopicFormat = "%d/group/lumora/cloud/downloadpicture[-flat]/kv30";
const char* groupDownloadVideoTopicFormat = "%d/group/lumora/cloud/downloadvideo[-flat]/kv30";
const char* groupSetPlayModeTopicFormat = "%d/group/lumora/cloud/setplaymode[-flat]/kv30";
const char* groupSetBrightnessTopicFormat = "%d/group/lumora/cloud/setbrightness[-flat]/kv30";
const char* groupSetColorTempFormat = "%d/group/lumora/cloud/setcolortemp[-flat]/kv30";
const char* groupTurnOnFormat = "%d/group/lumora/cloud/turnon[-flat]/kv30";
const char* groupSetSleepScheduleFormat = "%d/group/lumora/cloud/setsleepschedule[-flat]/kv30";
const char* groupPlaySyncFormat = "%d/group/lumora/cloud/playsync[-flat]/kv30";
const char* groupDelPictureFormat = "%d/group/lumora/cloud/delpicture[-flat]/kv30";
const char* groupDelVideoFormat = "%d/group/lumora/cloud/delvideo[-flat]/kv30";
const char* groupUpgradeFormat = "%d/group/lumora/cloud/upgrade[-flat]/kv30";
const char* groupBroadcastFormat = "%d/group/lumora/cloud/broadcast[-flat]/kv30";
const char* groupSetVolumeFormat = "%d/group/lumora/cloud/setvolume[-flat]/kv30";

char groupDownloadPictureTopic[128], groupDownloadVideoTopic[128], groupSetPlayModeTopic[128],
    groupSetBrightnessTopic[128], groupSetColorTempTopic[128], groupTurnOnTopic[128],
    groupSetSleepScheduleTopic[128], groupPlaySyncTopic[128], groupDelPictureTopic[128],
    groupDelVideoTopic[128], groupUpgradeTopic[128], groupBroadcastTopic[128],
    groupSetVolumeTopic[128];

// Report topic formats (%s: device id).
const char* heartbeatFormat = "kv30/screen/cloud/heartbeat[-flat]/%s";
const char* statusFormat = "kv30/screen/cloud/status[-flat]/%s";
const char* checkUpgradeFormat = "kv30/screen/cloud/checkupgrade[-flat]/%s";
const char* screengroupstatusFormat = "kv30/screen/cloud/screengroupstatus[-flat]/%s";

namespace {

// One command topic: its format, its buffer and its name in messages.
struct TopicRow {
  const char* const& format;
  char* buffer;
  const char* name;
};

const TopicRow screenTopics[] = {
    {downloadPictureTopicFormat, downloadPictureTopic, "download picture"},
    {downloadVideoTopicFormat, downloadVideoTopic, "download video"},
    {setPlayModeTopicFormat, setPlayModeTopic, "setPlayMode"},
    {setBrightnessTopicFormat, setBrightnessTopic, "setBrightness"},
    {setColorTempFormat, setColorTempTopic, "setColorTemp"},
    {turnOnFormat, turnOnTopic, "turnOn"},
    {setSleepScheduleFormat, setSleepScheduleTopic, "setSleepSchedule"},
    {playSyncFormat, playSyncTopic, "playSync topic"},
    {delPictureFormat, delPictureTopic, "delPicture topic"},
#ifndef NIMBUSD_BASIC
    {delVideoFormat, delVideoTopic, "delVideo topic"},
#endif
    {upgradeFormat, upgradeTopic, "upgrade topic"},
    {broadcastFormat, broadcastTopic, "broadcast topic"},
    {setScreenGroupIDAndNOFormat, setScreenGroupIDAndNOTopic, "setScreenGroupIDAndNOFormat topic"},
#ifndef NIMBUSD_BASIC
    {setVolumeFormat, setVolumeTopic, "setVolumeTopic topic"},
#endif
};

const TopicRow groupTopics[] = {
    {groupDownloadPictureTopicFormat, groupDownloadPictureTopic, "group download picture"},
    {groupDownloadVideoTopicFormat, groupDownloadVideoTopic, "group download video"},
    {groupSetPlayModeTopicFormat, groupSetPlayModeTopic, "group setPlayMode"},
    {groupSetBrightnessTopicFormat, groupSetBrightnessTopic, "group setBrightness"},
    {groupSetColorTempFormat, groupSetColorTempTopic, "group setColorTemp"},
    {groupTurnOnFormat, groupTurnOnTopic, "group turnOn"},
    {groupSetSleepScheduleFormat, groupSetSleepScheduleTopic, "group setSleepSchedule"},
    {groupPlaySyncFormat, groupPlaySyncTopic, "group playSync topic"},
    {groupDelPictureFormat, groupDelPictureTopic, "group delPicture topic"},
#ifndef NIMBUSD_BASIC
    {groupDelVideoFormat, groupDelVideoTopic, "group delVideo topic"},
#endif
    {groupUpgradeFormat, groupUpgradeTopic, "group upgrade topic"},
    {groupBroadcastFormat, groupBroadcastTopic, "group broadcast topic"},
#ifndef NIMBUSD_BASIC
    {groupSetVolumeFormat, groupSetVolumeTopic, "group setvolume topic"},
#endif
};

// The diagnostic lines of one step. Each line follows a pattern built from
// the topic's name; a few topics have their own wording, listed below.
enum Line {
  SUB_FAIL_PRINTED,    // printf format taking rc
  SUB_FAIL_LOGGED,     // text logged before rc
  SUB_FAIL_AT_INFO,    // failure logged at INFO instead of ERROR
  SUB_OK_PRINTED,
  SUB_OK_LOGGED,
  UNSUB_FAIL_LOGGED,   // text logged before rc
  UNSUB_OK,            // printed and logged
  UNSUB_OK_AT_ERROR,   // success logged at ERROR instead of INFO
};

struct Departure {
  const char* name;
  Line line;
  const char* text;
};

const Departure departures[] = {
    {"setPlayMode", SUB_FAIL_AT_INFO, nullptr},
    {"delVideo topic", SUB_FAIL_PRINTED, "fail to subscribe delVideoTopic topic, rc is %d\n"},
    {"delVideo topic", SUB_FAIL_LOGGED, "fail to subscribe delVideoTopic topic, rc is "},
    {"setScreenGroupIDAndNOFormat topic", SUB_FAIL_PRINTED,
     "fail to setScreenGroupIDAndNOFormat topic, rc is %d\n"},
    {"setVolumeTopic topic", SUB_FAIL_PRINTED, "fail to setVolumeTopic topic, rc is %d\n"},
    {"group download picture", SUB_FAIL_LOGGED, "fail to subscribe group download picture, rc is"},
    {"group download video", SUB_FAIL_LOGGED, "fail to subscribe group download video, rc is"},
    {"group setPlayMode", SUB_FAIL_LOGGED, "fail to subscribe group setPlayMode, rc is"},
    {"group setBrightness", SUB_FAIL_LOGGED, "fail to subscribe group setBrightness, rc is"},
    {"group setColorTemp", SUB_FAIL_LOGGED, "fail to subscribe group setColorTemp, rc is"},
    {"group turnOn", SUB_FAIL_LOGGED, "fail to subscribe group turnOn, rc is"},
    {"group turnOn", UNSUB_OK_AT_ERROR, nullptr},
    {"group upgrade topic", SUB_OK_PRINTED, "subscribe upgrade group topic success"},
    {"group upgrade topic", UNSUB_FAIL_LOGGED,
     "fail to unsubscribe group groupUpgradeTopic topic, rc is "},
    {"group upgrade topic", UNSUB_OK, "unsubscribe upgrade group topic success"},
    {"group broadcast topic", SUB_OK_LOGGED, "subscribe group broadcasttopic success"},
};

const Departure* findDeparture(const TopicRow& row, Line line) {
  for (const Departure& d : departures)
    if (d.line == line && strcmp(d.name, row.name) == 0) return &d;
  return nullptr;
}

const char* departureText(const TopicRow& row, Line line) {
  const Departure* d = findDeparture(row, line);
  return d ? d->text : nullptr;
}

log4cpp::CategoryStream logAt(bool error) { return error ? logError() : logInfo(); }

void reportSubscribed(const TopicRow& row, int rc) {
  if (rc != 0) {
    const char* printed = departureText(row, SUB_FAIL_PRINTED);
    if (printed)
      printf(printed, rc);
    else
      printf("fail to subscribe %s, rc is %d\n", row.name, rc);
    const char* logged = departureText(row, SUB_FAIL_LOGGED);
    bool atError = findDeparture(row, SUB_FAIL_AT_INFO) == nullptr;
    if (logged)
      logAt(atError) << logged << rc;
    else
      logAt(atError) << "fail to subscribe " << row.name << ", rc is " << rc;
    return;
  }
  const char* printed = departureText(row, SUB_OK_PRINTED);
  if (printed)
    puts(printed);
  else
    printf("subscribe %s success\n", row.name);
  const char* logged = departureText(row, SUB_OK_LOGGED);
  if (logged)
    logInfo() << logged;
  else
    logInfo() << "subscribe " << row.name << " success";
}

void reportUnsubscribed(const TopicRow& row, int rc) {
  if (rc != 0) {
    printf("fail to unsubscribe %s, rc is %d\n", row.name, rc);
    const char* logged = departureText(row, UNSUB_FAIL_LOGGED);
    if (logged)
      logError() << logged << rc;
    else
      logError() << "fail to unsubscribe " << row.name << ", rc is " << rc;
    return;
  }
  bool atError = findDeparture(row, UNSUB_OK_AT_ERROR) != nullptr;
  const char* text = departureText(row, UNSUB_OK);
  if (text) {
    puts(text);
    logAt(atError) << text;
  } else {
    printf("unsubscribe %s success\n", row.name);
    logAt(atError) << "unsubscribe " << row.name << " success";
  }
}

void subscribeRow(MqttClient& client, const TopicRow& row) {
  printf("subscribe topic %s\n", row.buffer);
  logInfo() << "subscribe topic " << row.buffer;
  int rc = client.subscribe(row.buffer, MQTT::QOS1, messageArrived);
  reportSubscribed(row, rc);
}

void guard(const char* message) {
  puts(message);
  logError() << message;
}

}  // namespace

void subscribeTopics(MqttClient& client, const char* deviceId) {
  if (deviceId == nullptr || *deviceId == '\0') {
    guard("deviceId is empty subscribe fail!");
    return;
  }
  for (const TopicRow& row : screenTopics) {
    memset(row.buffer, 0, 128);
    int n = snprintf(row.buffer, 128, row.format, deviceId);
    if (n < 0 || n >= 128) {
      // The device id is checked at start-up; a cut topic is never subscribed.
      memset(row.buffer, 0, 128);
      logError() << "topic too long, not subscribed: " << row.name;
      continue;
    }
    subscribeRow(client, row);
  }
}

void subscribeGroupTopics(MqttClient& client, int groupId) {
  if (groupId < 0) {
    guard("groupId is empty subscribe group topic fail!");
    return;
  }
  for (const TopicRow& row : groupTopics) {
    memset(row.buffer, 0, 128);
    snprintf(row.buffer, 128, row.format, groupId);  // an int always fits
    subscribeRow(client, row);
  }
}

void unSubscribeGroupTopics(MqttClient& client) {
  for (const TopicRow& row : groupTopics) {
    if (row.buffer[0] == '\0') continue;
    printf("unsubscribe topic %s\n", row.buffer);
    logInfo() << "unsubscribe topic " << row.buffer;
    reportUnsubscribed(row, client.unsubscribe(row.buffer));
  }
}
