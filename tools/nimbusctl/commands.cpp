#include "commands.h"

namespace nimbusctl {

void FieldValues::setText(std::string_view option, std::string value) {
  values_[std::string(option)] = std::move(value);
}

void FieldValues::setNumber(std::string_view option, int64_t value) {
  values_[std::string(option)] = value;
}

bool FieldValues::has(std::string_view option) const {
  return values_.find(option) != values_.end();
}

std::optional<std::string> FieldValues::text(std::string_view option) const {
  const auto it = values_.find(option);
  if (it == values_.end()) return std::nullopt;
  if (const auto* s = std::get_if<std::string>(&it->second)) return *s;
  return std::nullopt;
}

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

msg::Result result(const FieldValues& v) {
  return static_cast<msg::Result>(v.number("result"));
}

// Builders, one per table layout; tables that share a layout share one.

template <class Builder>
Member screenValue(Fbb& fbb, const FieldValues& v) {
  const auto screenid = text(fbb, v, "screenid");
  const auto reply = text(fbb, v, "reply");
  Builder b(fbb);
  b.add_screenid(screenid);
  b.add_value(v.number("value"));
  b.add_reply(reply);
  return b.Finish().Union();
}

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
  b.add_NO(v.number("no"));
  b.add_groupId(int32(v, "groupid"));
  b.add_reply(reply);
  return b.Finish().Union();
}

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

const FieldDef kScreenId{"screenid", Text, true, ""};
const FieldDef kReply{"reply", Text, false, ""};
const FieldDef kResult{"result", Res, false, ""};
const FieldDef kReason{"reason", Text, false, ""};

std::vector<FieldDef> screenValueFields(std::string_view valueHint) {
  return {kScreenId, {"value", Int64, false, valueHint}, kReply};
}

const std::vector<FieldDef> kDownloadFields = {
    kScreenId, {"url", Text, false, ""}, {"name", Text, false, ""},
    {"num", Int32, false, "slot number"}, {"tmstamp", Int64, false, ""},
    kReply, kResult, kReason};

const std::vector<FieldDef> kDeleteFields = {
    kScreenId, {"num", Int32, false, "slot number, -1 for all"}, {"name", Text, false, ""},
    kReply, kResult, kReason};

}  // namespace

const std::vector<CommandDef>& commandTable() {
  // name, type, group topic, fields, builder, summary
  static const std::vector<CommandDef> table = {
      {"downloadpicture", msg::Payloads_DownloadPicture, true, kDownloadFields,
       download<msg::DownloadPictureBuilder>, "download a picture from --url into slot --num"},
      {"downloadvideo", msg::Payloads_DownloadVideo, true, kDownloadFields,
       download<msg::DownloadVideoBuilder>, "download a video from --url into slot --num"},
      {"setplaymode", msg::Payloads_SetPlayMode, true,
       {kScreenId, {"value", Int64, false, "play mode 0-8"}, {"sn", Int32, false, "item shown alone"},
        {"interval", Int64, false, "picture loop interval"}, kReply},
       setPlayMode, "switch what the screen shows"},
      {"setbrightness", msg::Payloads_SetBrightness, true, screenValueFields("brightness level"),
       screenValue<msg::SetBrightnessBuilder>, "set the panel brightness level"},
      {"setcolortemp", msg::Payloads_SetColorTemp, true, screenValueFields("colour temperature level"),
       screenValue<msg::SetColorTempBuilder>, "set the colour temperature level"},
      {"turnon", msg::Payloads_TurnOn, true, screenValueFields("1 wakes, 2 sleeps"),
       screenValue<msg::TurnOnBuilder>, "wake the screen or put it to sleep"},
      {"setsleepschedule", msg::Payloads_SetSleepSchedule, true,
       {kScreenId, {"wakeup", Clock, false, "local time; 00:00 twice clears"},
        {"sleep", Clock, false, "local time"}, kReply},
       setSleepSchedule, "set the daily wake-up and sleep times"},
      {"playsync", msg::Payloads_PlaySync, true, screenValueFields("common start time"),
       screenValue<msg::PlaySyncBuilder>, "store a common show start time"},
      {"delpicture", msg::Payloads_DelPicture, true, kDeleteFields,
       deletion<msg::DelPictureBuilder>, "delete the picture in slot --num"},
      {"delvideo", msg::Payloads_DelVideo, true, kDeleteFields,
       deletion<msg::DelVideoBuilder>, "delete the video in slot --num"},
      {"upgrade", msg::Payloads_Upgrade, true,
       {{"deviceid", Text, true, ""}, {"softver", Text, false, "offered software version"},
        {"targetpath", Text, false, ""}, {"cleanpath", Text, false, ""},
        {"upgradetype", Int32, false, ""}, {"url", Text, false, "package URL"},
        {"reply", Text, false, "package MD5 digest"}, kResult, kReason},
       upgrade, "offer a firmware package"},
      {"broadcast", msg::Payloads_Broadcast, true,
       {{"type", Int32, false, ""}, {"mode", Int32, false, ""}, {"value", Int64, false, ""},
        {"url", Text, false, ""}, {"filename", Text, false, ""}, kReply, kResult, kReason},
       broadcast, "broadcast (logged by the screen)"},
      {"setscreengroupidandno", msg::Payloads_SetScreenGroupIDAndNO, false,
       {kScreenId, {"no", Int64, false, "screen number in the group"},
        {"groupid", Int32, false, "group, -1 for none"}, kReply},
       setScreenGroup, "assign the screen to a group (screens only)"},
      {"setvolume", msg::Payloads_SetVolume, true,
       {kScreenId, {"value", Int64, false, "volume"}, kReply, kResult, kReason},
       setVolume, "set the audio volume"},
  };
  return table;
}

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
  const std::string tail = "/lumora/cloud/" + std::string(command.name) + "[-flat]/kv30";
  if (target.groupId) return std::to_string(*target.groupId) + "/group" + tail;
  return target.screenId.value_or("") + "/screen" + tail;
}

std::vector<uint8_t> buildPayload(const CommandDef& command, const FieldValues& values) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto member = command.build(fbb, values);
  msg::PayloadBuilder root(fbb);
  root.add_type_type(command.type);
  root.add_type(member);
  fbb.Finish(root.Finish());
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

bool verifiesAsPayload(const uint8_t* data, size_t size) {
  if (!data) return false;
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, size, options);
  return msg::VerifyPayloadBuffer(verifier);
}

std::vector<std::string> reportTopics(std::string_view deviceId) {
  std::vector<std::string> topics;
  for (const char* word : {"heartbeat", "status", "checkupgrade", "screengroupstatus"})
    topics.push_back("kv30/screen/cloud/" + std::string(word) + "[-flat]/" + std::string(deviceId));
  return topics;
}

}  // namespace nimbusctl
