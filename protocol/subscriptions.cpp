// Command topics and their subscription, with the diagnostics of each step.
#include "protocol/subscriptions.h"

#include <stdio.h>
#include <string.h>

#include "device/diagnostics.h"
#include "protocol/commands.h"
#include "protocol/dispatch.h"

namespace {

// One subscribed topic: its buffer and its name in messages.
struct TopicRow {
  // This points into a CommandTopics buffer, so the client's stored filter stays valid after this
  // row goes out of scope.
  char* buffer;
  // This is the row's name or groupName. It is the key matched against Departure::name.
  const char* name;
};

// The diagnostic lines of one step. Each line follows a pattern built from
// the topic's name; a few topics have their own wording, listed below.
enum Line {
  // Several Line kinds are flags rather than texts; their departures carry a null text.
  SUB_FAIL_PRINTED,  // text printed before rc
  SUB_FAIL_LOGGED,   // text logged before rc
  SUB_FAIL_AT_INFO,  // failure logged at INFO instead of ERROR
  SUB_OK_PRINTED,
  SUB_OK_LOGGED,
  UNSUB_FAIL_LOGGED,  // text logged before rc
  UNSUB_OK,           // printed and logged
  UNSUB_OK_AT_ERROR,  // success logged at ERROR instead of INFO
};

// One departure overrides one Line of one topic name. A name may have several departures, each for
// a different Line.
struct Departure {
  const char* name;
  Line line;
  const char* text;
};

// Names here must equal a row's name or groupName exactly, or the departure is never found. A text
// is followed directly by the rc, with no separator added.
const Departure departures[] = {
    {"setPlayMode", SUB_FAIL_AT_INFO, nullptr},
    {"delVideo topic", SUB_FAIL_PRINTED, "fail to subscribe delVideoTopic topic, rc is "},
    {"delVideo topic", SUB_FAIL_LOGGED, "fail to subscribe delVideoTopic topic, rc is "},
    {"setScreenGroupIDAndNOFormat topic", SUB_FAIL_PRINTED,
     "fail to setScreenGroupIDAndNOFormat topic, rc is "},
    {"setVolumeTopic topic", SUB_FAIL_PRINTED, "fail to setVolumeTopic topic, rc is "},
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

// A linear scan over departures. It returns the first entry matching both the line and the name,
// or null.
const Departure* findDeparture(const TopicRow& row, Line line) {
  for (const Departure& d : departures)
    if (d.line == line && strcmp(d.name, row.name) == 0) return &d;
  return nullptr;
}

// This returns null both when no departure exists and for flag lines, whose text is null. Flag
// lines are therefore tested with findDeparture instead.
const char* departureText(const TopicRow& row, Line line) {
  const Departure* d = findDeparture(row, line);
  return d ? d->text : nullptr;
}

// The stream returned here sends the line at ERROR or INFO, chosen per call.
log4cpp::CategoryStream logAt(bool error) { return error ? logError() : logInfo(); }

void reportSubscribed(const TopicRow& row, int rc) {
  // Printing and logging pick their wording independently. For example, "delVideo topic" failing
  // with rc 5 prints and logs "fail to subscribe delVideoTopic topic, rc is 5".
  if (rc != 0) {
    const char* printed = departureText(row, SUB_FAIL_PRINTED);
    if (printed)
      printf("%s%d\n", printed, rc);
    else
      printf("fail to subscribe %s, rc is %d\n", row.name, rc);
    const char* logged = departureText(row, SUB_FAIL_LOGGED);
    // A failure is logged at ERROR unless a SUB_FAIL_AT_INFO departure exists, as it does for
    // "setPlayMode".
    bool atError = findDeparture(row, SUB_FAIL_AT_INFO) == nullptr;
    if (logged)
      logAt(atError) << logged << rc;
    else
      logAt(atError) << "fail to subscribe " << row.name << ", rc is " << rc;
    // Returning here keeps a failure from also printing the success lines.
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
    // A failed unsubscribe always prints the pattern; only the logged line may depart from it.
    printf("fail to unsubscribe %s, rc is %d\n", row.name, rc);
    const char* logged = departureText(row, UNSUB_FAIL_LOGGED);
    if (logged)
      logError() << logged << rc;
    else
      logError() << "fail to unsubscribe " << row.name << ", rc is " << rc;
    return;
  }
  // Success is logged at INFO except where a UNSUB_OK_AT_ERROR departure exists, as it does for
  // "group turnOn".
  bool atError = findDeparture(row, UNSUB_OK_AT_ERROR) != nullptr;
  const char* text = departureText(row, UNSUB_OK);
  // One departure text serves both the printed and the logged success line.
  if (text) {
    puts(text);
    logAt(atError) << text;
  } else {
    printf("unsubscribe %s success\n", row.name);
    logAt(atError) << "unsubscribe " << row.name << " success";
  }
}

void subscribeRow(MqttClient& client, const TopicRow& row) {
  printAndLogInfo("subscribe topic %s", row.buffer);
  // Every command topic shares QoS 1 and the single dispatcher. An rc of 0 counts as success in
  // the reports.
  int rc = returnCode(client.subscribe(row.buffer, MQTT::QOS1, messageArrived));
  reportSubscribed(row, rc);
}

// Rows the program lacks have no group topic, even though their hasGroupTopic column is set.
bool hasGroupTopic(const CommandRow& row) { return inThisProgram(row) && row.hasGroupTopic; }

}  // namespace

// There is one screen buffer and one group buffer per table row, indexed like commandTable. They
// are zero-filled so a never-built buffer starts with NUL, which unSubscribeGroupTopics relies on.
CommandTopics::CommandTopics() : screen_(commandCount), group_(commandCount) {
  for (auto& buffer : screen_) buffer.fill('\0');
  for (auto& buffer : group_) buffer.fill('\0');
}

void subscribeTopics(MqttClient& client, CommandTopics& topics, const char* deviceId) {
  if (deviceId == nullptr || *deviceId == '\0') {
    printAndLogError("deviceId is empty subscribe fail!");
    return;
  }
  for (size_t i = 0; i < commandCount; i++) {
    const CommandRow& command = commandTable[i];
    // Rows the program lacks are skipped, and their buffers stay all zero.
    if (!inThisProgram(command)) continue;
    TopicRow row = {topics.screenTopic(i), command.name};
    // 128 is the size of each CommandTopics buffer.
    memset(row.buffer, 0, 128);
    int n = formatScreenTopic(row.buffer, 128, command, deviceId);
    // The topic is 33 + id + word characters. The longest word, "setscreengroupidandno" (21
    // characters), leaves room for an id of up to 73 characters before n reaches 128.
    if (n < 0 || n >= 128) {
      // The device id is checked at start-up; a cut topic is never subscribed.
      memset(row.buffer, 0, 128);
      logError() << "topic too long, not subscribed: " << row.name;
      continue;
    }
    subscribeRow(client, row);
  }
}

void subscribeGroupTopics(MqttClient& client, CommandTopics& topics, int groupId) {
  // A group id of 0 is accepted; only negative ids are refused.
  if (groupId < 0) {
    printAndLogError("groupId is empty subscribe group topic fail!");
    return;
  }
  for (size_t i = 0; i < commandCount; i++) {
    const CommandRow& command = commandTable[i];
    if (!hasGroupTopic(command)) continue;
    TopicRow row = {topics.groupTopic(i), command.groupName};
    memset(row.buffer, 0, 128);
    // The fixed group text plus the longest word is 53 characters. A non-negative int adds at most
    // 10 digits, so the result stays under 128.
    formatGroupTopic(row.buffer, 128, command, groupId);  // an int always fits
    subscribeRow(client, row);
  }
}

void unSubscribeGroupTopics(MqttClient& client, CommandTopics& topics) {
  for (size_t i = 0; i < commandCount; i++) {
    const CommandRow& command = commandTable[i];
    TopicRow row = {topics.groupTopic(i), command.groupName};
    // A first byte of NUL marks a buffer that was never built. A buffer keeps its text after
    // unsubscribing, so it is not skipped on a later call.
    if (!hasGroupTopic(command) || row.buffer[0] == '\0') continue;
    printAndLogInfo("unsubscribe topic %s", row.buffer);
    reportUnsubscribed(row, returnCode(client.unsubscribe(row.buffer)));
  }
}
