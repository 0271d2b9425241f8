// Verification of hand-made buffers, byte by byte, with the verifier
// settings of the inbound path: depth 64, 1 000 000 tables, alignment
// checked. Each faulty buffer that can have one has a well-formed twin that
// differs only in the fault, so a failure is known to come from the fault.

#include "tesela_generated.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

namespace msg = lumora::cloud::msg;

namespace {

// A string field's text; "<absent>" when the field is absent.
std::string str(const flatbuffers::String* s) { return s ? s->str() : "<absent>"; }

// Little-endian byte image written at explicit offsets.
class Image {
 public:
  explicit Image(size_t size, uint8_t fill = 0) : bytes_(size, fill) {}

  Image& u8(size_t at, uint8_t v) {
    bytes_.at(at) = v;
    return *this;
  }
  Image& u16(size_t at, uint16_t v) { return le(at, v, 2); }
  Image& u32(size_t at, uint32_t v) { return le(at, v, 4); }
  Image& i64(size_t at, int64_t v) { return le(at, static_cast<uint64_t>(v), 8); }
  Image& text(size_t at, std::string_view s) {
    for (char c : s) u8(at++, static_cast<uint8_t>(c));
    return *this;
  }
  std::vector<uint8_t> bytes() const { return bytes_; }

 private:
  Image& le(size_t at, uint64_t v, int width) {
    for (int i = 0; i < width; ++i) u8(at + i, static_cast<uint8_t>(v >> (8 * i)));
    return *this;
  }
  std::vector<uint8_t> bytes_;
};

// The Payload root every case below starts from:
//   0   root offset -> table at 12
//   4   vtable: 8 bytes, table 12 bytes, type_type at +4, type at +8
//   12  table: soffset 8 (vtable at 4)
//   16  type_type = tag
//   20  type: offset to the member table, relative to byte 20
//   24  member area
// memberAt 0 leaves the union member out (vtable slot 0).
Image payload(size_t size, uint8_t tag, size_t memberAt) {
  Image image(size);
  image.u32(0, 12).u16(4, 8).u16(6, 12).u16(8, 4).u16(10, memberAt ? 8 : 0);
  image.u32(12, 8).u8(16, tag);
  if (memberAt) image.u32(20, static_cast<uint32_t>(memberAt - 20));
  return image;
}

// SetPlayMode{value = 42} with its table at `tableAt` (vtable at 24); the
// int64 lies at tableAt + 4, aligned to 8 only when tableAt % 8 == 4.
std::vector<uint8_t> playModeWithTableAt(size_t tableAt) {
  Image image = payload(tableAt + 12, 1, tableAt);
  image.u16(24, 8).u16(26, 12).u16(28, 0).u16(30, 4);
  image.u32(tableAt, static_cast<uint32_t>(tableAt - 24)).i64(tableAt + 4, 42);
  return image.bytes();
}

// DownloadPicture{url = "abc"}; the byte after the text is its NUL or 'x'.
std::vector<uint8_t> pictureUrl(bool terminated) {
  Image image = payload(48, 8, 32);
  image.u16(24, 8).u16(26, 8).u16(28, 0).u16(30, 4);
  image.u32(32, 8).u32(36, 4);
  image.u32(40, 3).text(44, "abc").u8(47, terminated ? 0 : 'x');
  return image.bytes();
}

// ShowSeq{screenid = "A", value = 5} under tag 15.
std::vector<uint8_t> showSeq() {
  Image image = payload(56, 15, 32);
  image.u16(24, 8).u16(26, 16).u16(28, 4).u16(30, 8);
  image.u32(32, 8).u32(36, 12).i64(40, 5);
  image.u32(48, 1).text(52, "A").u8(53, 0);
  return image.bytes();
}

// Tag 200 with a member offset to byte 24 (junk) or far past the end.
std::vector<uint8_t> unknownTag(uint32_t memberOffset) {
  Image image = payload(32, 200, 24);
  image.u32(20, memberOffset);
  for (size_t at = 24; at < 32; ++at) image.u8(at, 0xEE);
  return image.bytes();
}

// A root whose bytes 4-7 hold "TSLA", as a file identifier would, with
// SetBrightness{value = 7} behind it:
//   0 root -> 16; 4 "TSLA"; 8 vtable; 16 table; 20 tag 3; 24 type -> 36;
//   28 member vtable; 36 member table, value at 40.
std::vector<uint8_t> identifierInBytes4To7() {
  Image image(48);
  image.u32(0, 16).text(4, "TSLA");
  image.u16(8, 8).u16(10, 12).u16(12, 4).u16(14, 8);
  image.u32(16, 8).u8(20, 3).u32(24, 12);
  image.u16(28, 8).u16(30, 12).u16(32, 0).u16(34, 4);
  image.u32(36, 8).i64(40, 7);
  return image.bytes();
}

void expectNoCommandMember(const msg::Payload& p) {
  EXPECT_EQ(p.type_as_SetPlayMode(), nullptr);
  EXPECT_EQ(p.type_as_SetScreenGroupIDAndNO(), nullptr);
  EXPECT_EQ(p.type_as_SetBrightness(), nullptr);
  EXPECT_EQ(p.type_as_SetColorTemp(), nullptr);
  EXPECT_EQ(p.type_as_TurnOn(), nullptr);
  EXPECT_EQ(p.type_as_SetSleepSchedule(), nullptr);
  EXPECT_EQ(p.type_as_PlaySync(), nullptr);
  EXPECT_EQ(p.type_as_DownloadPicture(), nullptr);
  EXPECT_EQ(p.type_as_DelPicture(), nullptr);
  EXPECT_EQ(p.type_as_Upgrade(), nullptr);
  EXPECT_EQ(p.type_as_Broadcast(), nullptr);
  EXPECT_EQ(p.type_as_DownloadVideo(), nullptr);
  EXPECT_EQ(p.type_as_SetVolume(), nullptr);
  EXPECT_EQ(p.type_as_DelVideo(), nullptr);
}

struct VerifyCase {
  std::string name;
  std::vector<uint8_t> bytes;
  bool verifies;
  std::function<void(const msg::Payload&)> read;  // run on a verified buffer
};

const std::vector<VerifyCase>& verifyCases() {
  static const std::vector<VerifyCase> cases = {
      {"TagWithoutMember", payload(24, 3, 0).bytes(), true,
       [](const msg::Payload& p) {
         EXPECT_EQ(p.type_type(), msg::Payloads_SetBrightness);
         EXPECT_EQ(p.type_as_SetBrightness(), nullptr);
       }},
      {"ShowSeqTag15", showSeq(), true,
       [](const msg::Payload& p) {
         expectNoCommandMember(p);
         const auto* t = p.type_as_ShowSeq();
         ASSERT_TRUE(t && t->screenid());
         EXPECT_EQ(t->value(), 5);
         EXPECT_EQ(str(t->screenid()), "A");
       }},
      {"Tag200MemberInside", unknownTag(4), true,
       [](const msg::Payload& p) {
         EXPECT_EQ(p.type_type(), 200);
         expectNoCommandMember(p);
       }},
      {"Tag200MemberPastTheEnd", unknownTag(4096), false, nullptr},
      {"Int64Aligned", playModeWithTableAt(36), true,
       [](const msg::Payload& p) {
         const auto* t = p.type_as_SetPlayMode();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->value(), 42);
       }},
      {"Int64AtOffsetNotDivisibleBy8", playModeWithTableAt(32), false, nullptr},
      {"StringWithNul", pictureUrl(true), true,
       [](const msg::Payload& p) {
         const auto* t = p.type_as_DownloadPicture();
         ASSERT_TRUE(t && t->url());
         EXPECT_EQ(str(t->url()), "abc");
       }},
      {"StringWithoutNul", pictureUrl(false), false, nullptr},
      {"ZeroBytes", {}, false, nullptr},
      {"ThreeBytes", {0x04, 0x00, 0x00}, false, nullptr},
      {"FileIdentifierInBytes4To7", identifierInBytes4To7(), true,
       [](const msg::Payload& p) {
         const auto* t = p.type_as_SetBrightness();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->value(), 7);
       }},
  };
  return cases;
}

void PrintTo(const VerifyCase& c, std::ostream* os) { *os << c.name; }

class TeselaSchemaVerify : public ::testing::TestWithParam<VerifyCase> {};

TEST_P(TeselaSchemaVerify, HandMadeBuffer) {
  const VerifyCase& c = GetParam();
  // A zero-byte payload still comes with a valid pointer.
  static const uint8_t empty[1] = {0};
  const uint8_t* data = c.bytes.empty() ? empty : c.bytes.data();

  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(data, c.bytes.size(), options);
  ASSERT_EQ(msg::VerifyPayloadBuffer(verifier), c.verifies);
  if (c.verifies && c.read) c.read(*msg::GetPayload(data));
}

INSTANTIATE_TEST_SUITE_P(Cases, TeselaSchemaVerify, ::testing::ValuesIn(verifyCases()),
                         [](const auto& testInfo) { return testInfo.param.name; });

}  // namespace
