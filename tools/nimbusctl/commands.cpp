/*
 * Builds nimbusctl's list of sendable commands by pairing each row of the agent's command table
 * with a field list, a builder function and a summary kept here, then turns parsed values into
 * topics and FlatBuffers Payload buffers. The command-line parser fills a FieldValues.
 * buildPayload hands it to the command's builder, which creates that command's member table, and
 * wraps the result in a Payload root. The command table is built once, on first use; if any agent
 * command has no entry here, that first call throws logic_error. Topic strings come from the
 * agent's formatters, which are called twice: once for the length, then to fill.
 */
#include "commands.h"

#include <stdexcept>

#include "reports/report_topics.h"

namespace nimbusctl {

// A later set of the same option replaces the earlier value, even one of the other kind.
void FieldValues::setText(std::string_view option, std::string value) {
  values_[std::string(option)] = std::move(value);
}

void FieldValues::setNumber(std::string_view option, int64_t value) { values_[std::string(option)] = value; }

// The std::less<> comparator lets find take a string_view without building a std::string key.
bool FieldValues::has(std::string_view option) const { return values_.find(option) != values_.end(); }

// Returns nothing both when the option was never set and when it holds a number.
std::optional<std::string> FieldValues::text(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

// Returns 0 both when the option is unset and when it holds text, which is what the receiver reads
// for a field left out.
int64_t FieldValues::number(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return 0;
  if (const auto* n = std::get_if<int64_t>(&it->second)) return *n;
  return 0;
}

namespace {

using Fbb = flatbuffers::FlatBufferBuilder;
using Member = flatbuffers::Offset<void>;

// A string created in `fbb` for a set field, a null offset (field left out)
// otherwise. Strings must exist before the table that refers to them starts.
flatbuffers::Offset<flatbuffers::String> text(Fbb& fbb, const FieldValues& v, std::string_view option) {
  const auto value = v.text(option);
  return value ? fbb.CreateString(*value) : flatbuffers::Offset<flatbuffers::String>();
}

int32_t int32(const FieldValues& v, std::string_view option) {
  return static_cast<int32_t>(v.number(option));  // range-checked when parsed
}

// An unset result reads 0 and is cast as it is.
msg::Result result(const FieldValues& v) { return static_cast<msg::Result>(v.number("result")); }

// Builders, one per table layout; tables that share a layout share one.

template <class Builder>
Member screenValue(Fbb& fbb, const FieldValues& v) {
  // Every string is created before the Builder is constructed, because FlatBufferBuilder does not
  // allow a string to be created inside a table it has started. Moving these lines below the
  // Builder would break that rule.
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  // add_ calls given a null string offset store nothing, so an unset Text field is absent from the
  // table.
  Builder b(fbb);
  b.add_screenid(screenid);
  b.add_value(v.number("value"));
  b.add_reply(reply);
  return b.Finish().Union();
}

// Shared by DownloadPicture and DownloadVideo, whose builders have the same add_ members.
template <class Builder>
Member download(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto url = text(fbb, v, "url");
  const auto name = text(fbb, v, "name");
  const auto reply = text(fbb, v, "reply");
  const auto reason = text(fbb, v, "reason");
  Builder b(fbb);
  b.add_screenid(screenid);
  b.add_url(url);
  b.add_name(name);
  b.add_num(int32(v, "num"));
  b.add_tmstamp(v.number("tmstamp"));
  b.add_reply(reply);
  b.add_result(result(v));
  b.add_reason(reason);
  return b.Finish().Union();
}

// Shared by DelPicture and DelVideo.
template <class Builder>
Member deletion(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto name = text(fbb, v, "name");
  const auto reply = text(fbb, v, "reply");
  const auto reason = text(fbb, v, "reason");
  Builder b(fbb);
  b.add_screenid(screenid);
  b.add_num(int32(v, "num"));
  b.add_name(name);
  b.add_reply(reply);
  b.add_result(result(v));
  b.add_reason(reason);
  return b.Finish().Union();
}

// Only sn is narrowed to 32 bits; value and interval pass as 64-bit numbers.
Member setPlayMode(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  msg::SetPlayModeBuilder b(fbb);
  b.add_screenid(screenid);
  b.add_value(v.number("value"));
  b.add_sn(int32(v, "sn"));
  b.add_interval(v.number("interval"));
  b.add_reply(reply);
  return b.Finish().Union();
}

Member setSleepSchedule(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  msg::SetSleepScheduleBuilder b(fbb);
  b.add_screenid(screenid);
  // Both times arrive encoded as hour << 8 | minute. For example, "07:30" is 7 * 256 + 30 = 1822
  // (0x071E). The field hint says that 00:00 for both clears the schedule.
  b.add_wakeuptime(v.number("wakeup"));
  b.add_sleeptime(v.number("sleep"));
  b.add_reply(reply);
  return b.Finish().Union();
}

Member setScreenGroup(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  msg::SetScreenGroupIDAndNOBuilder b(fbb);
  b.add_screenid(screenid);
  // The option "no" fills the schema field NO, and "groupid" fills groupId.
  b.add_NO(v.number("no"));
  b.add_groupId(int32(v, "groupid"));
  b.add_reply(reply);
  return b.Finish().Union();
}

// Addresses the device by deviceid rather than screenid. Its field list marks deviceid to default
// to the --screen ID.
Member upgrade(Fbb& fbb, const FieldValues& v) {
  const auto deviceid = text(fbb, v, "deviceid");
  const auto softver = text(fbb, v, "softver");
  const auto targetpath = text(fbb, v, "targetpath");
  const auto cleanpath = text(fbb, v, "cleanpath");
  const auto url = text(fbb, v, "url");
  const auto reply = text(fbb, v, "reply");
  const auto reason = text(fbb, v, "reason");
  msg::UpgradeBuilder b(fbb);
  b.add_deviceid(deviceid);
  b.add_softver(softver);
  b.add_targetpath(targetpath);
  b.add_cleanpath(cleanpath);
  b.add_upgradetype(int32(v, "upgradetype"));
  b.add_url(url);
  b.add_reply(reply);
  b.add_result(result(v));
  b.add_reason(reason);
  return b.Finish().Union();
}

// Has no screen or device id field, so nothing here is filled from --screen.
Member broadcast(Fbb& fbb, const FieldValues& v) {
  const auto url = text(fbb, v, "url");
  const auto filename = text(fbb, v, "filename");
  const auto reply = text(fbb, v, "reply");
  const auto reason = text(fbb, v, "reason");
  msg::BroadcastBuilder b(fbb);
  b.add_type(int32(v, "type"));
  b.add_mode(int32(v, "mode"));
  b.add_value(v.number("value"));
  b.add_url(url);
  b.add_filename(filename);
  b.add_reply(reply);
  b.add_result(result(v));
  b.add_reason(reason);
  return b.Finish().Union();
}

Member setVolume(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  const auto reason = text(fbb, v, "reason");
  msg::SetVolumeBuilder b(fbb);
  b.add_screenid(screenid);
  b.add_value(v.number("value"));
  b.add_reply(reply);
  b.add_result(result(v));
  b.add_reason(reason);
  return b.Finish().Union();
}

// Field lists, one per table layout.
constexpr FieldType Text = FieldType::Text;
constexpr FieldType Int32 = FieldType::Int32;
constexpr FieldType Int64 = FieldType::Int64;
constexpr FieldType Res = FieldType::Result;
constexpr FieldType Clock = FieldType::ClockTime;

// Marked to default to the --screen ID, so a command that includes it takes that ID when
// --screenid is not given.
const FieldDef kScreenId{"screenid", Text, true, ""};
const FieldDef kReply{"reply", Text, false, ""};
const FieldDef kResult{"result", Res, false, ""};
const FieldDef kReason{"reason", Text, false, ""};

// Returns a fresh list on each call, so each command using this layout carries its own hint for
// value.
std::vector<FieldDef> screenValueFields(std::string_view valueHint) {
  return {kScreenId, {"value", Int64, false, valueHint}, kReply};
}

const std::vector<FieldDef> kDownloadFields = {kScreenId,
                                               {"url", Text, false, ""},
                                               {"name", Text, false, ""},
                                               {"num", Int32, false, "slot number"},
                                               {"tmstamp", Int64, false, ""},
                                               kReply,
                                               kResult,
                                               kReason};

// The num hint gives -1 as the value meaning every slot.
const std::vector<FieldDef> kDeleteFields = {
    kScreenId, {"num", Int32, false, "slot number, -1 for all"}, {"name", Text, false, ""}, kReply, kResult, kReason};

// What nimbusctl adds to each command of the agent's table.
struct CommandExtras {
  // The key that extrasOf matches against the tag of an agent row.
  msg::Payloads type;
  std::vector<FieldDef> fields;
  BuildMember build;
  std::string_view summary;
};

// type, fields, builder, summary
const std::vector<CommandExtras>& commandExtras() {
  // The order of entries here does not set the order of commands; commandTable follows the agent's
  // table and looks each entry up by type.
  static const std::vector<CommandExtras> extras = {
      {msg::Payloads_DownloadPicture, kDownloadFields, download<msg::DownloadPictureBuilder>,
       "download a picture from --url into slot --num"},
      {msg::Payloads_DownloadVideo, kDownloadFields, download<msg::DownloadVideoBuilder>,
       "download a video from --url into slot --num"},
      {msg::Payloads_SetPlayMode,
       {kScreenId,
        {"value", Int64, false, "play mode 0-8"},
        {"sn", Int32, false, "item shown alone"},
        {"interval", Int64, false, "picture loop interval"},
        kReply},
       setPlayMode,
       "switch what the screen shows"},
      {msg::Payloads_SetBrightness, screenValueFields("brightness level"), screenValue<msg::SetBrightnessBuilder>,
       "set the panel brightness level"},
      {msg::Payloads_SetColorTemp, screenValueFields("colour temperature level"), screenValue<msg::SetColorTempBuilder>,
       "set the colour temperature level"},
      {msg::Payloads_TurnOn, screenValueFields("1 wakes, 2 sleeps"), screenValue<msg::TurnOnBuilder>,
       "wake the screen or put it to sleep"},
      {msg::Payloads_SetSleepSchedule,
       {kScreenId,
        {"wakeup", Clock, false, "local time; 00:00 twice clears"},
        {"sleep", Clock, false, "local time"},
        kReply},
       setSleepSchedule,
       "set the daily wake-up and sleep times"},
      {msg::Payloads_PlaySync, screenValueFields("common start time"), screenValue<msg::PlaySyncBuilder>,
       "store a common show start time"},
      {msg::Payloads_DelPicture, kDeleteFields, deletion<msg::DelPictureBuilder>, "delete the picture in slot --num"},
      {msg::Payloads_DelVideo, kDeleteFields, deletion<msg::DelVideoBuilder>, "delete the video in slot --num"},
      {msg::Payloads_Upgrade,
       {{"deviceid", Text, true, ""},
        {"softver", Text, false, "offered software version"},
        {"targetpath", Text, false, ""},
        {"cleanpath", Text, false, ""},
        {"upgradetype", Int32, false, ""},
        {"url", Text, false, "package URL"},
        {"reply", Text, false, "package MD5 digest"},
        kResult,
        kReason},
       upgrade,
       "offer a firmware package"},
      {msg::Payloads_Broadcast,
       {{"type", Int32, false, ""},
        {"mode", Int32, false, ""},
        {"value", Int64, false, ""},
        {"url", Text, false, ""},
        {"filename", Text, false, ""},
        kReply,
        kResult,
        kReason},
       broadcast,
       "broadcast (logged by the screen)"},
      {msg::Payloads_SetScreenGroupIDAndNO,
       {kScreenId,
        {"no", Int64, false, "screen number in the group"},
        {"groupid", Int32, false, "group, -1 for none"},
        kReply},
       setScreenGroup,
       "assign the screen to a group (screens only)"},
      {msg::Payloads_SetVolume,
       {kScreenId, {"value", Int64, false, "volume"}, kReply, kResult, kReason},
       setVolume,
       "set the audio volume"},
  };
  return extras;
}

// A linear search where the first entry with a matching type wins. It throws when the agent's
// table has a type that no entry covers.
const CommandExtras& extrasOf(msg::Payloads type) {
  for (const auto& extras : commandExtras())
    if (extras.type == type) return extras;
  throw std::logic_error("nimbusctl has no fields for a command of the agent's table");
}

}  // namespace

const std::vector<CommandDef>& commandTable() {
  // If extrasOf throws during this lambda, the static stays uninitialised, so the next call runs
  // the lambda again and throws again.
  static const std::vector<CommandDef> table = [] {
    std::vector<CommandDef> commands;
    for (size_t i = 0; i < commandCount; i++) {
      // The :: selects the agent's global array, not this function of the same name.
      const CommandRow& row = ::commandTable[i];
      const CommandExtras& extras = extrasOf(row.tag);
      // row points into the agent's table, while fields are copied from the extras entry.
      commands.push_back({row.word, row.tag, row.hasGroupTopic, &row, extras.fields, extras.build, extras.summary});
    }
    return commands;
  }();
  return table;
}

// Matches the name exactly and returns null for an unknown word.
const CommandDef* findCommand(std::string_view name) {
  for (const auto& command : commandTable())
    if (command.name == name) return &command;
  return nullptr;
}

const FieldDef* findField(const CommandDef& command, std::string_view option) {
  for (const auto& field : command.fields)
    if (field.option == option) return &field;
  return nullptr;
}

std::string commandTopic(const CommandDef& command, const Target& target) {
  // Kept outside the lambda so the c_str pointer stays valid across both format calls.
  const std::string screenId = target.screenId.value_or("");
  auto format = [&](char* topic, size_t size) {
    // When both members are set, the group topic is chosen.
    return target.groupId ? formatGroupTopic(topic, size, *command.row, *target.groupId)
                          : formatScreenTopic(topic, size, *command.row, screenId.c_str());
  };
  // The first call, with no buffer and a size of 0, only reports the length. For example, a return
  // of 27 creates 27 characters filled with '\0'.
  std::string topic(static_cast<size_t>(format(nullptr, 0)), '\0');
  // The size passed is one more than the length, so the formatter may write its terminating '\0'
  // into the slot std::string keeps after its last character.
  format(&topic[0], topic.size() + 1);
  return topic;
}

std::vector<uint8_t> buildPayload(const CommandDef& command, const FieldValues& values) {
  flatbuffers::FlatBufferBuilder fbb;
  // The member table is finished before the root builder starts, for the same nesting rule that
  // applies to strings.
  const auto member = command.build(fbb, values);
  msg::PayloadBuilder root(fbb);
  // The union's type tag is written next to the member offset, so a reader knows which table type
  // is in the union.
  root.add_type_type(command.type);
  root.add_type(member);
  // Finished without a file identifier.
  fbb.Finish(root.Finish());
  // The bytes are copied out because fbb's buffer is freed when fbb goes out of scope.
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

bool verifiesAsPayload(const uint8_t* data, size_t size) {
  // A null pointer fails at once, without building a Verifier.
  if (!data) return false;
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  // A buffer too short for a root offset, including an empty one, fails verification.
  flatbuffers::Verifier verifier(data, size, options);
  return msg::VerifyPayloadBuffer(verifier);
}

std::vector<std::string> reportTopics(std::string_view deviceId) {
  std::vector<std::string> topics;
  const std::string id(deviceId);
  // Each word in reportWords yields one topic, in that order. The id is passed through unchanged,
  // so "+" stays in the topic.
  for (const char* word : reportWords) {
    // The same length-then-fill pattern as commandTopic: the first call sizes the string, and the
    // second writes into it with room for the terminator.
    std::string topic(static_cast<size_t>(formatReportTopicText(nullptr, 0, word, id.c_str())), '\0');
    formatReportTopicText(&topic[0], topic.size() + 1, word, id.c_str());
    topics.push_back(topic);
  }
  return topics;
}

}  // namespace nimbusctl
