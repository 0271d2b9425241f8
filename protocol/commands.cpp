// The cloud command table.
#include "protocol/commands.h"

#include <stdio.h>
#include <string.h>

#ifndef NIMBUSD_COMMAND_TABLE_ONLY
#include "handlers/handlers.h"
// Each HANDLER entry names the function itself, so the row's handler column points straight at the
// handler linked into the agent.
#define HANDLER(f) f
#else
// In the table-only build every handler column is null, so no handler symbol is referenced. The
// rows, words and tags stay the same for the operator console.
#define HANDLER(f) nullptr
#endif

// A value the reduced program's schema or handlers lack: empty there.
#ifdef NIMBUSD_BASIC
#define FULL_ONLY(x) \
  {}
#else
// In the full program the value stands as written. In the reduced one FULL_ONLY gives {}, which
// value-initialises the field: the tag becomes 0 (NONE for a FlatBuffers union) and the handler
// becomes null.
#define FULL_ONLY(x) x
#endif

namespace msg = lumora::cloud::msg;

namespace {
// These named flags let each row read as words rather than bare true/false in the table's
// fourth-from-last and third-from-last columns.
const bool kGroup = true, kNoGroup = false;
const bool kBoth = true, kFullOnly = false;
// kNoBang ends the missing-table log line with nothing; the table uses it only for the broadcast
// row.
const char kBang[] = "!", kNoBang[] = "";
}  // namespace

// word, tag, handler, handler taking the topic, group topic, reduced program,
// name and group name in the subscription lines, ending of the logged line
// when the table is missing
const CommandRow commandTable[] = {
    {"downloadpicture", msg::Payloads_DownloadPicture, nullptr, HANDLER(downloadPictureMsgProcess),
     kGroup, kBoth, "download picture", "group download picture", kBang},
    {"downloadvideo", msg::Payloads_DownloadVideo, nullptr, HANDLER(downloadVideoMsgProcess),
     kGroup, kBoth, "download video", "group download video", kBang},
    {"setplaymode", msg::Payloads_SetPlayMode, HANDLER(setPlayModeMsgProcess), nullptr, kGroup,
     kBoth, "setPlayMode", "group setPlayMode", kBang},
    {"setbrightness", msg::Payloads_SetBrightness, HANDLER(setBrightnessMsgProcess), nullptr,
     kGroup, kBoth, "setBrightness", "group setBrightness", kBang},
    {"setcolortemp", msg::Payloads_SetColorTemp, HANDLER(setColorTempMsgProcess), nullptr, kGroup,
     kBoth, "setColorTemp", "group setColorTemp", kBang},
    {"turnon", msg::Payloads_TurnOn, HANDLER(turnOnMsgProcess), nullptr, kGroup, kBoth, "turnOn",
     "group turnOn", kBang},
    {"setsleepschedule", msg::Payloads_SetSleepSchedule, HANDLER(setSleepScheduleMsgProcess),
     nullptr, kGroup, kBoth, "setSleepSchedule", "group setSleepSchedule", kBang},
    {"playsync", msg::Payloads_PlaySync, HANDLER(playSyncMsgProcess), nullptr, kGroup, kBoth,
     "playSync topic", "group playSync topic", kBang},
    {"delpicture", msg::Payloads_DelPicture, HANDLER(delPictureMsgProcess), nullptr, kGroup, kBoth,
     "delPicture topic", "group delPicture topic", kBang},
    {"delvideo", FULL_ONLY(msg::Payloads_DelVideo), FULL_ONLY(HANDLER(delVideoMsgProcess)), nullptr,
     kGroup, kFullOnly, "delVideo topic", "group delVideo topic", kBang},
    {"upgrade", msg::Payloads_Upgrade, HANDLER(upgradeMsgProcess), nullptr, kGroup, kBoth,
     "upgrade topic", "group upgrade topic", kBang},
    {"broadcast", msg::Payloads_Broadcast, HANDLER(broadcastMsgProcess), nullptr, kGroup, kBoth,
     "broadcast topic", "group broadcast topic", kNoBang},
    {"setscreengroupidandno", msg::Payloads_SetScreenGroupIDAndNO,
     HANDLER(setScreenGroupIDAndNOMsgProcess), nullptr, kNoGroup, kBoth,
     "setScreenGroupIDAndNOFormat topic", nullptr, kBang},
    {"setvolume", FULL_ONLY(msg::Payloads_SetVolume), FULL_ONLY(HANDLER(setVolumeMsgProcess)),
     nullptr, kGroup, kFullOnly, "setVolumeTopic topic", "group setvolume topic", kBang},
};

// The count is derived from the array itself, so adding a row updates it. CommandTopics sizes its
// buffers from it, and every loop over the table uses it.
const size_t commandCount = sizeof commandTable / sizeof commandTable[0];

// A linear scan that returns the first row of this program with that tag. Rows the program lacks
// are skipped, so a NONE tag never matches them. In the full program no row carries NONE, so NONE
// always yields null.
const CommandRow* findCommandByTag(msg::Payloads tag) {
  for (const CommandRow& row : commandTable)
    if (inThisProgram(row) && row.tag == tag) return &row;
  return nullptr;
}

// Unlike findCommandByTag, this search does not filter by inThisProgram, so the reduced program
// still finds its full-only rows by word. `word` must not be null, since it goes to strcmp.
const CommandRow* findCommandByWord(const char* word) {
  for (const CommandRow& row : commandTable)
    if (strcmp(row.word, word) == 0) return &row;
  return nullptr;
}

int formatScreenTopic(char* topic, size_t size, const CommandRow& row, const char* deviceId) {
  // "[-flat]" is literal topic text. The id "A12" with the word "setbrightness" gives
  // "A12/screen/lumora/cloud/setbrightness[-flat]/kv30", 49 characters: 33 fixed, plus the id,
  // plus the word.
  return snprintf(topic, size, "%s/screen/lumora/cloud/%s[-flat]/kv30", deviceId, row.word);
}

int formatGroupTopic(char* topic, size_t size, const CommandRow& row, int groupId) {
  // Group 7 with "setbrightness" gives "7/group/lumora/cloud/setbrightness[-flat]/kv30", 46
  // characters.
  return snprintf(topic, size, "%d/group/lumora/cloud/%s[-flat]/kv30", groupId, row.word);
}
