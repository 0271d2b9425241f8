// Wire layout of the generated schema code, for the full and (built with
// NIMBUSD_BASIC) the reduced program.
//
// Every member table is written field by field at the vtable slot its
// position on the wire demands (4 + 2 x id), each field with a value that
// only its own type can carry unchanged, and wrapped in a Payload with the
// numeric tag the cloud uses. Reading the buffer back through the generated
// accessors then catches a reordered or retyped field and a shifted union.

#include "tesela_generated.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <string>
#include <type_traits>
#include <vector>

namespace msg = lumora::cloud::msg;

#ifdef NIMBUSD_BASIC
#define LAYOUT_SUITE TeselaReducedSchemaLayout
#else
#define LAYOUT_SUITE TeselaSchemaLayout
#endif

namespace {

enum class Kind { Text, Int32, Int64, Result };
constexpr Kind S = Kind::Text;
constexpr Kind I = Kind::Int32;
constexpr Kind L = Kind::Int64;
constexpr Kind R = Kind::Result;

using Fields = std::vector<std::string>;

flatbuffers::voffset_t slotOf(size_t id) { return static_cast<flatbuffers::voffset_t>(4 + 2 * id); }

// Distinct per field id; a long value does not survive being read as int,
// an int value does not survive being read as byte.
int32_t int32For(size_t id) { return 100000 + static_cast<int32_t>(id); }
int64_t int64For(size_t id) { return (int64_t{1} << 40) + static_cast<int64_t>(id); }
std::string textFor(size_t id) { return "field" + std::to_string(id); }

std::string expectedField(Kind kind, size_t id) {
  switch (kind) {
    case Kind::Text:
      return textFor(id);
    case Kind::Int32:
      return std::to_string(int32For(id));
    case Kind::Int64:
      return std::to_string(int64For(id));
    case Kind::Result:
      return std::to_string(msg::Result_Failure);
  }
  return {};
}

std::string text(const flatbuffers::String* s) { return s ? s->str() : "<absent>"; }
std::string num(int64_t v) { return std::to_string(v); }

// Payload{type_type = tag, type = member table laid out as `layout`}.
std::vector<uint8_t> payloadWithMember(uint8_t tag, const std::vector<Kind>& layout) {
  flatbuffers::FlatBufferBuilder fbb;
  std::vector<flatbuffers::Offset<flatbuffers::String>> strings(layout.size());
  for (size_t id = 0; id < layout.size(); ++id)
    if (layout[id] == Kind::Text) strings[id] = fbb.CreateString(textFor(id));

  const auto memberStart = fbb.StartTable();
  for (size_t id = 0; id < layout.size(); ++id) {
    switch (layout[id]) {
      case Kind::Text:
        fbb.AddOffset(slotOf(id), strings[id]);
        break;
      case Kind::Int32:
        fbb.AddElement<int32_t>(slotOf(id), int32For(id), 0);
        break;
      case Kind::Int64:
        fbb.AddElement<int64_t>(slotOf(id), int64For(id), 0);
        break;
      case Kind::Result:
        fbb.AddElement<int8_t>(slotOf(id), msg::Result_Failure, 0);
        break;
    }
  }
  const flatbuffers::Offset<void> member(fbb.EndTable(memberStart));

  const auto rootStart = fbb.StartTable();
  fbb.AddElement<uint8_t>(slotOf(0), tag, 0);
  fbb.AddOffset(slotOf(1), member);
  fbb.Finish(flatbuffers::Offset<msg::Payload>(fbb.EndTable(rootStart)));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

bool verifies(const std::vector<uint8_t>& buf) {
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(buf.data(), buf.size(), options);
  return msg::VerifyPayloadBuffer(verifier);
}

// Readers of the tables that share a layout.
template <class T>
Fields screenValue(const T* t) {
  if (!t) return {};
  return {text(t->screenid()), num(t->value()), text(t->reply())};
}
template <class T>
Fields download(const T* t) {
  if (!t) return {};
  return {text(t->screenid()), text(t->url()),   text(t->name()),  num(t->num()),
          num(t->tmstamp()),   text(t->reply()), num(t->result()), text(t->reason())};
}
template <class T>
Fields deletion(const T* t) {
  if (!t) return {};
  return {text(t->screenid()), num(t->num()), text(t->name()), text(t->reply()), num(t->result()), text(t->reason())};
}

struct MemberRow {
  uint8_t tag;
  const char* name;
  std::vector<Kind> layout;
  std::function<Fields(const msg::Payload&)> read;
};

const std::vector<MemberRow>& memberRows() {
  static const std::vector<MemberRow> rows = {
    {1,
     "SetPlayMode",
     {S, L, I, L, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_SetPlayMode();
       if (!t) return Fields{};
       return Fields{text(t->screenid()), num(t->value()), num(t->sn()), num(t->interval()), text(t->reply())};
     }},
    {2,
     "SetScreenGroupIDAndNO",
     {S, L, I, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_SetScreenGroupIDAndNO();
       if (!t) return Fields{};
       return Fields{text(t->screenid()), num(t->NO()), num(t->groupId()), text(t->reply())};
     }},
    {3, "SetBrightness", {S, L, S}, [](const msg::Payload& p) { return screenValue(p.type_as_SetBrightness()); }},
    {4, "SetColorTemp", {S, L, S}, [](const msg::Payload& p) { return screenValue(p.type_as_SetColorTemp()); }},
    {5, "TurnOn", {S, L, S}, [](const msg::Payload& p) { return screenValue(p.type_as_TurnOn()); }},
    {6,
     "SetSleepSchedule",
     {S, L, L, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_SetSleepSchedule();
       if (!t) return Fields{};
       return Fields{text(t->screenid()), num(t->wakeuptime()), num(t->sleeptime()), text(t->reply())};
     }},
    {7, "PlaySync", {S, L, S}, [](const msg::Payload& p) { return screenValue(p.type_as_PlaySync()); }},
    {8,
     "DownloadPicture",
     {S, S, S, I, L, S, R, S},
     [](const msg::Payload& p) { return download(p.type_as_DownloadPicture()); }},
    {9, "DelPicture", {S, I, S, S, R, S}, [](const msg::Payload& p) { return deletion(p.type_as_DelPicture()); }},
    {10,
     "HeartBeat",
     {L},
     [](const msg::Payload& p) {
       auto t = p.type_as_HeartBeat();
       if (!t) return Fields{};
       return Fields{num(t->time())};
     }},
#ifndef NIMBUSD_BASIC
    {11,
     "Status",
     {I, L, S, S, I, I, I, I, I, I, L, L},
#else
    {11,
     "Status",
     {I, L, S, S, I, I, I, I, I, I, L},
#endif
     [](const msg::Payload& p) {
       auto t = p.type_as_Status();
       if (!t) return Fields{};
       return Fields{num(t->status()),     num(t->time()),      text(t->version()),     text(t->ip()),
                     num(t->horizpixel()), num(t->vertpixel()), num(t->playmode()),     num(t->brightness()),
                     num(t->colortem()),   num(t->SN()),        num(t->carouseltime()),
#ifndef NIMBUSD_BASIC
                     num(t->volume())
#endif
       };
     }},
    {12,
     "Upgrade",
     {S, S, S, S, I, S, S, R, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_Upgrade();
       if (!t) return Fields{};
       return Fields{text(t->deviceid()),  text(t->softver()),    text(t->targetpath()),
                     text(t->cleanpath()), num(t->upgradetype()), text(t->url()),
                     text(t->reply()),     num(t->result()),      text(t->reason())};
     }},
    {13,
     "Broadcast",
     {I, I, L, S, S, S, R, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_Broadcast();
       if (!t) return Fields{};
       return Fields{num(t->type()),      num(t->mode()),   num(t->value()),  text(t->url()),
                     text(t->filename()), text(t->reply()), num(t->result()), text(t->reason())};
     }},
    {14,
     "CheckUpgrade",
     {S, S, S, I, L},
     [](const msg::Payload& p) {
       auto t = p.type_as_CheckUpgrade();
       if (!t) return Fields{};
       return Fields{text(t->deviceid()), text(t->sver()), text(t->tver()), num(t->type()), num(t->time())};
     }},
    {15, "ShowSeq", {S, L, S}, [](const msg::Payload& p) { return screenValue(p.type_as_ShowSeq()); }},
    {16,
     "ScreenGroupStatus",
     {S, L, I},
     [](const msg::Payload& p) {
       auto t = p.type_as_ScreenGroupStatus();
       if (!t) return Fields{};
       return Fields{text(t->screenid()), num(t->NO()), num(t->groupId())};
     }},
    {17,
     "DownloadVideo",
     {S, S, S, I, L, S, R, S},
     [](const msg::Payload& p) { return download(p.type_as_DownloadVideo()); }},
#ifndef NIMBUSD_BASIC
    {18,
     "SetVolume",
     {S, L, S, R, S},
     [](const msg::Payload& p) {
       auto t = p.type_as_SetVolume();
       if (!t) return Fields{};
       return Fields{text(t->screenid()), num(t->value()), text(t->reply()), num(t->result()), text(t->reason())};
     }},
    {19, "DelVideo", {S, I, S, S, R, S}, [](const msg::Payload& p) { return deletion(p.type_as_DelVideo()); }},
#endif
  };
  return rows;
}

TEST(LAYOUT_SUITE, EveryMemberReadsBackFieldByFieldUnderItsTag) {
  for (const auto& row : memberRows()) {
    SCOPED_TRACE(row.name);
    EXPECT_STREQ(msg::EnumNamePayloads(static_cast<msg::Payloads>(row.tag)), row.name);

    const auto buf = payloadWithMember(row.tag, row.layout);
    ASSERT_TRUE(verifies(buf));
    Fields expected;
    for (size_t id = 0; id < row.layout.size(); ++id) expected.push_back(expectedField(row.layout[id], id));
    EXPECT_EQ(row.read(*msg::GetPayload(buf.data())), expected);
  }
}

TEST(LAYOUT_SUITE, UnionEndsAtTheProgramsLastMember) {
#ifndef NIMBUSD_BASIC
  EXPECT_EQ(msg::Payloads_MAX, 19);
  EXPECT_STREQ(msg::EnumNamePayloads(msg::Payloads_MAX), "DelVideo");
#else
  EXPECT_EQ(msg::Payloads_MAX, 17);
  EXPECT_STREQ(msg::EnumNamePayloads(msg::Payloads_MAX), "DownloadVideo");
  // The full program's tags 18 and 19 are unknown here: such a buffer is
  // accepted without looking at its member, and no reader claims it.
  for (uint8_t tag : {18, 19}) {
    SCOPED_TRACE(static_cast<int>(tag));
    const auto buf = payloadWithMember(tag, {S, L, S, R, S});
    EXPECT_TRUE(verifies(buf));
    EXPECT_EQ(msg::GetPayload(buf.data())->type_type(), tag);
  }
#endif
  EXPECT_EQ(msg::Result_Success, 0);
  EXPECT_EQ(msg::Result_Failure, 1);
}

template <class T, class = void>
struct HasVolume : std::false_type {};
template <class T>
struct HasVolume<T, std::void_t<decltype(std::declval<const T&>().volume())>> : std::true_type {};

#ifdef NIMBUSD_BASIC
static_assert(!HasVolume<msg::Status>::value, "the reduced Status carries no volume");
#else
static_assert(HasVolume<msg::Status>::value, "the full Status carries the volume");
#endif

// A report builder leaves zero scalars out; readers still see 0.
TEST(LAYOUT_SUITE, ZeroScalarsOfAReportAreNotWritten) {
  flatbuffers::FlatBufferBuilder fbb;
  const auto version = fbb.CreateString("1.0.3");
  const auto ip = fbb.CreateString("");
  msg::StatusBuilder status(fbb);
  status.add_status(0);
  status.add_brightness(0);
  status.add_time(1700000000000);
  status.add_version(version);
  status.add_ip(ip);
  status.add_horizpixel(1920);
  const auto statusTable = status.Finish();
  msg::PayloadBuilder root(fbb);
  root.add_type_type(msg::Payloads_Status);
  root.add_type(statusTable.Union());
  fbb.Finish(root.Finish());

  const std::vector<uint8_t> buf(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
  ASSERT_TRUE(verifies(buf));
  const auto* read = msg::GetPayload(buf.data())->type_as_Status();
  ASSERT_NE(read, nullptr);
  const auto* table = reinterpret_cast<const flatbuffers::Table*>(read);
  EXPECT_EQ(table->GetOptionalFieldOffset(slotOf(0)), 0) << "status = 0 was written";
  EXPECT_EQ(table->GetOptionalFieldOffset(slotOf(7)), 0) << "brightness = 0 was written";
  EXPECT_NE(table->GetOptionalFieldOffset(slotOf(1)), 0) << "time was left out";
  EXPECT_NE(table->GetOptionalFieldOffset(slotOf(3)), 0) << "an empty string was left out";
  EXPECT_EQ(read->status(), 0);
  EXPECT_EQ(read->brightness(), 0);
  EXPECT_EQ(read->horizpixel(), 1920);
  EXPECT_EQ(text(read->version()), "1.0.3");
  EXPECT_EQ(text(read->ip()), "");
}

}  // namespace
