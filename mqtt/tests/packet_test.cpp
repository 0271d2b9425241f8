// Codec tests: byte-exact encodings worked out by hand from the MQTT 3.1 /
// 3.1.1 packet layouts, and decoding of valid, truncated, oversized and
// malformed input.
#include "mqtt/packet.h"
#include "mqtt/result_print.h"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace {

using MQTT::Result;

using Bytes = std::vector<unsigned char>;

// Appends b to a copy of a, so an expected packet can be written as header + text + more bytes.
Bytes operator+(Bytes a, const Bytes& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The characters of s with no terminating NUL, as they appear on the wire.
Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

// An MQTTString from the initializer with only cstring set to s.
MQTTString str(const char* s) {
  MQTTString m = MQTTString_initializer;
  m.cstring = s;
  return m;
}

// ---- Encodings ---------------------------------------------------------------

struct EncodeCase {
  const char* name;
  // Serializes into the buffer of the given size, returns the Result, and stores the number of
  // bytes written through the int*.
  std::function<Result(unsigned char*, int, int*)> serialize;  // length in the int*
  Bytes expected;
};

// v3 options with user name and password. The client ID "pad_A1\n" is 7 bytes including the
// newline, and the expected encoding carries it unchanged with length 0x0007.
MQTTPacket_connectData agentConnect() {
  MQTTPacket_connectData d = MQTTPacket_connectData_initializer;
  d.MQTTVersion = 3;
  d.clientID.cstring = "pad_A1\n";
  d.keepAliveInterval = 10;
  d.cleansession = 1;
  d.username.cstring = "mqtttest";
  d.password.cstring = "test-passwd-14";
  return d;
}

// 200 bytes push the remaining length above 127, which forces a two-byte length field.
const Bytes kPayload200 = Bytes(200, 'x');

std::vector<EncodeCase> encodeCases() {
  return {
      {"connect v3 minimal",
       [](unsigned char* b, int n, int* len) {
         // Remaining length 0x0F = 15: 2+6 for "MQIsdp", 1 level byte, 1 flag byte, 2 keep-alive
         // bytes and 2+1 for the client ID "A". The flag byte 0x02 is clean session alone.
         MQTTPacket_connectData d;
         d.MQTTVersion = 3;
         d.clientID.cstring = "A";
         d.keepAliveInterval = 10;
         return MQTTSerialize_connect(b, n, len, &d);
       },
       Bytes{0x10, 0x0F, 0x00, 0x06} + text("MQIsdp") +
           Bytes{0x03, 0x02, 0x00, 0x0A, 0x00, 0x01, 'A'}},
      {"connect v3 user and password",
       [](unsigned char* b, int n, int* len) {
         // Remaining length 0x2F = 47: 12 for name, level, flags and keep-alive, then 2+7, 2+8 and
         // 2+14 for the three strings. Flags 0xC2 = user 0x80 + password 0x40 + clean session
         // 0x02.
         MQTTPacket_connectData d = agentConnect();
         return MQTTSerialize_connect(b, n, len, &d);
       },
       Bytes{0x10, 0x2F, 0x00, 0x06} + text("MQIsdp") + Bytes{0x03, 0xC2, 0x00, 0x0A, 0x00, 0x07} +
           text("pad_A1\n") + Bytes{0x00, 0x08} + text("mqtttest") + Bytes{0x00, 0x0E} +
           text("test-passwd-14")},
      {"connect v4 will qos1 retained, no clean session",
       [](unsigned char* b, int n, int* len) {
         // The flag byte 0x2C = will retain 0x20 + will QoS 1 0x08 + will flag 0x04, with no
         // clean-session bit. The message length is 3, so only "bye" goes out. Remaining length
         // 0x15 = 21 = 10 + 3 for the client ID + 3 for the topic + 5 for the message. Keep-alive
         // 0x3C = 60 is never set here.
         MQTTPacket_connectData d;
         d.clientID.cstring = "c";
         d.cleansession = 0;
         d.willFlag = 1;
         d.will.topicName.cstring = "w";
         d.will.message.lenstring.data = const_cast<char*>("bye!");
         d.will.message.lenstring.len = 3;
         d.will.qos = 1;
         d.will.retained = 1;
         return MQTTSerialize_connect(b, n, len, &d);
       },
       Bytes{0x10, 0x15, 0x00, 0x04} + text("MQTT") +
           Bytes{0x04, 0x2C, 0x00, 0x3C, 0x00, 0x01, 'c', 0x00, 0x01, 'w', 0x00, 0x03} +
           text("bye")},
      {"publish qos0",
       [](unsigned char* b, int n, int* len) {
         // Remaining length 7 = 2+3 for the topic + 2 for the payload; QoS 0 carries no packet ID.
         return MQTTSerialize_publish(b, n, len, 0, 0, 0, 0, str("a/b"), (const unsigned char*)"hi",
                                      2);
       },
       Bytes{0x30, 0x07, 0x00, 0x03} + text("a/bhi")},
      {"publish qos1 dup retained",
       [](unsigned char* b, int n, int* len) {
         // Header 0x3B = PUBLISH 0x30 | dup 0x08 | QoS 1 0x02 | retain 0x01. The ID 0x1234 follows
         // the topic big-endian, so the remaining length is 5+2+2 = 9.
         return MQTTSerialize_publish(b, n, len, 1, 1, 1, 0x1234, str("a/b"),
                                      (const unsigned char*)"hi", 2);
       },
       Bytes{0x3B, 0x09, 0x00, 0x03} + text("a/b") + Bytes{0x12, 0x34} + text("hi")},
      {"publish qos2 empty payload",
       [](unsigned char* b, int n, int* len) {
         // Header 0x34 sets QoS 2. A null payload with length 0 gives a remaining length of 5 + 2
         // for the ID = 7.
         return MQTTSerialize_publish(b, n, len, 0, 2, 0, 1, str("a/b"), nullptr, 0);
       },
       Bytes{0x34, 0x07, 0x00, 0x03} + text("a/b") + Bytes{0x00, 0x01}},
      {"publish two-byte remaining length",
       [](unsigned char* b, int n, int* len) {
         // The remaining length is 3 + 200 = 203. The low 7 bits are 75, sent as 0xCB with the
         // continuation bit, and then 1 for the 128s.
         return MQTTSerialize_publish(b, n, len, 0, 0, 0, 0, str("t"), kPayload200.data(), 200);
       },
       Bytes{0x30, 0xCB, 0x01, 0x00, 0x01, 't'} + kPayload200},
      {"subscribe one filter",
       [](unsigned char* b, int n, int* len) {
         // 0x82 is SUBSCRIBE with its required flag bits 0x02. Remaining length 8 = 2 for the ID
         // 0x0001 + 2+3 for the filter + 1 for the QoS byte.
         MQTTString f = str("a/#");
         int q = 1;
         return MQTTSerialize_subscribe(b, n, len, 0, 1, 1, &f, &q);
       },
       Bytes{0x82, 0x08, 0x00, 0x01, 0x00, 0x03} + text("a/#") + Bytes{0x01}},
      {"subscribe two filters",
       [](unsigned char* b, int n, int* len) {
         // Each filter is followed by its QoS byte. Remaining length 0x0C = 12 = 2 for the ID +
         // (2+1+1) + (2+3+1).
         MQTTString f[2] = {str("a"), str("b/+")};
         int q[2] = {0, 2};
         return MQTTSerialize_subscribe(b, n, len, 0, 10, 2, f, q);
       },
       Bytes{0x82, 0x0C, 0x00, 0x0A, 0x00, 0x01, 'a', 0x00, 0x00, 0x03} + text("b/+") +
           Bytes{0x02}},
      {"unsubscribe",
       [](unsigned char* b, int n, int* len) {
         MQTTString f = str("a/#");
         // 0xA2 is UNSUBSCRIBE with flag bits 0x02 and no QoS bytes: remaining length 7 = 2 for
         // the ID + 5 for the filter.
         return MQTTSerialize_unsubscribe(b, n, len, 0, 2, 1, &f);
       },
       Bytes{0xA2, 0x07, 0x00, 0x02, 0x00, 0x03} + text("a/#")},
      {"pingreq",
       [](unsigned char* b, int n, int* len) { return MQTTSerialize_pingreq(b, n, len); },
       Bytes{0xC0, 0x00}},
      {"disconnect",
       [](unsigned char* b, int n, int* len) { return MQTTSerialize_disconnect(b, n, len); },
       Bytes{0xE0, 0x00}},
      {"puback",
       [](unsigned char* b, int n, int* len) {
         // The packet ID goes out big-endian (0x01 0x02). Among the acks only PUBREL, below,
         // carries flag bits (0x62).
         return MQTTSerialize_ack(b, n, len, PUBACK, 0, 0x0102);
       },
       Bytes{0x40, 0x02, 0x01, 0x02}},
      {"pubrec",
       [](unsigned char* b, int n, int* len) { return MQTTSerialize_ack(b, n, len, PUBREC, 0, 5); },
       Bytes{0x50, 0x02, 0x00, 0x05}},
      {"pubrel",
       [](unsigned char* b, int n, int* len) { return MQTTSerialize_ack(b, n, len, PUBREL, 0, 5); },
       Bytes{0x62, 0x02, 0x00, 0x05}},
      {"pubcomp",
       [](unsigned char* b, int n, int* len) {
         return MQTTSerialize_ack(b, n, len, PUBCOMP, 0, 5);
       },
       Bytes{0x70, 0x02, 0x00, 0x05}},
  };
}

TEST(MqttCodec, EncodesByteExact) {
  for (const EncodeCase& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    // The buffer holds exactly the expected size, filled with 0xAA, so a packet of the wrong
    // length fails one of the asserts. ASSERT ends the whole test at the first bad case.
    Bytes buf(c.expected.size(), 0xAA);
    int n = 0;
    ASSERT_EQ(c.serialize(buf.data(), static_cast<int>(buf.size()), &n), Result::Success);
    ASSERT_EQ(n, static_cast<int>(c.expected.size()));
    EXPECT_EQ(buf, c.expected);
  }
}

// Every buffer length from 0 up to one byte short must give BufferTooShort. The bytes from len on,
// including 8 extra, must still be 0xAA, so a serializer may not write even part of a packet past
// buflen. For pingreq, lengths 0 and 1 are tried.
TEST(MqttCodec, FailsCleanlyWhenThePacketDoesNotFit) {
  const size_t kCanary = 8;
  for (const EncodeCase& c : encodeCases()) {
    SCOPED_TRACE(c.name);
    for (size_t len = 0; len < c.expected.size(); ++len) {
      Bytes buf(c.expected.size() + kCanary, 0xAA);
      int n = 0;
      EXPECT_EQ(c.serialize(buf.data(), static_cast<int>(len), &n), Result::BufferTooShort)
          << "buflen " << len;
      EXPECT_EQ(Bytes(buf.begin() + len, buf.end()), Bytes(buf.size() - len, 0xAA))
          << "wrote past buflen " << len;
    }
  }
}

// Each call runs while the vector is built. 64 bytes hold every packet here, so BufferTooShort
// cannot answer in place of BadArgument. The three option sets change one field each from default
// construction.
TEST(MqttCodec, RefusesArgumentsOutsideTheProtocol) {
  unsigned char b[64];
  int n = 0;
  MQTTString f = str("a");
  MQTTString empty = str("");
  int q0 = 0, q3 = 3;
  MQTTPacket_connectData v5;
  v5.MQTTVersion = 5;
  MQTTPacket_connectData passOnly;
  passOnly.password.cstring = "p";
  MQTTPacket_connectData will3;
  will3.willFlag = 1;
  will3.will.qos = 3;
  const std::vector<std::pair<const char*, Result>> cases = {
      {"connect version 5", MQTTSerialize_connect(b, 64, &n, &v5)},
      {"connect password without user", MQTTSerialize_connect(b, 64, &n, &passOnly)},
      {"connect will qos 3", MQTTSerialize_connect(b, 64, &n, &will3)},
      {"connect null options", MQTTSerialize_connect(b, 64, &n, nullptr)},
      {"publish qos 3", MQTTSerialize_publish(b, 64, &n, 0, 3, 0, 1, f, nullptr, 0)},
      {"publish qos1 id 0", MQTTSerialize_publish(b, 64, &n, 0, 1, 0, 0, f, nullptr, 0)},
      {"publish empty topic", MQTTSerialize_publish(b, 64, &n, 0, 0, 0, 0, empty, nullptr, 0)},
      {"publish null payload", MQTTSerialize_publish(b, 64, &n, 0, 0, 0, 0, f, nullptr, 3)},
      {"subscribe id 0", MQTTSerialize_subscribe(b, 64, &n, 0, 0, 1, &f, &q0)},
      {"subscribe qos 3", MQTTSerialize_subscribe(b, 64, &n, 0, 1, 1, &f, &q3)},
      {"subscribe no filter", MQTTSerialize_subscribe(b, 64, &n, 0, 1, 0, &f, &q0)},
      {"unsubscribe empty filter", MQTTSerialize_unsubscribe(b, 64, &n, 0, 1, 1, &empty)},
      {"ack of type PUBLISH", MQTTSerialize_ack(b, 64, &n, PUBLISH, 0, 1)},
      {"ack id 0", MQTTSerialize_ack(b, 64, &n, PUBACK, 0, 0)},
  };
  for (const auto& c : cases) EXPECT_EQ(c.second, Result::BadArgument) << c.first;
}

// ---- Remaining length ----------------------------------------------------------

TEST(MqttCodec, RemainingLengthEncoding) {
  // Each value pairs with its length field of 7 bits per byte, lowest group first, and the high
  // bit set when more follows. The values sit on both sides of each width boundary, up to the
  // 4-byte maximum. For example, 16384 = 128² gives 0x80 0x80 0x01.
  const std::vector<std::pair<int, Bytes>> cases = {
      {0, {0x00}},
      {127, {0x7F}},
      {128, {0x80, 0x01}},
      {16383, {0xFF, 0x7F}},
      {16384, {0x80, 0x80, 0x01}},
      {2097151, {0xFF, 0xFF, 0x7F}},
      {2097152, {0x80, 0x80, 0x80, 0x01}},
      {268435455, {0xFF, 0xFF, 0xFF, 0x7F}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.first);
    // Four bytes hold the longest field.
    unsigned char buf[4] = {0, 0, 0, 0};
    int n = 0;
    ASSERT_EQ(MQTTPacket_encode(buf, c.first, &n), Result::Success);
    EXPECT_EQ(Bytes(buf, buf + n), c.second);
    int value = -1;
    int fieldLen = 0;
    EXPECT_EQ(
        MQTTPacket_decodeBuf(c.second.data(), static_cast<int>(c.second.size()), &value, &fieldLen),
        Result::Success);
    EXPECT_EQ(fieldLen, static_cast<int>(c.second.size()));
    EXPECT_EQ(value, c.first);
    // MQTTPacket_len is the whole packet: 1 header byte + the length field + the remaining bytes;
    // 128 gives 1 + 2 + 128 = 131.
    EXPECT_EQ(MQTTPacket_len(c.first), 1 + static_cast<int>(c.second.size()) + c.first);
  }
  unsigned char buf[4];
  int n = 0;
  // A negative value and 268435456, one above the 4-byte maximum, are refused; the length function
  // marks the latter with -1.
  EXPECT_EQ(MQTTPacket_encode(buf, -1, &n), Result::BadArgument);
  EXPECT_EQ(MQTTPacket_encode(buf, 268435456, &n), Result::BadArgument);
  EXPECT_EQ(MQTTPacket_len(268435456), -1);
}

TEST(MqttCodec, RemainingLengthDecodingOfBadInput) {
  // Fewer than four bytes that all have the continuation bit may still be completed, so they are
  // Incomplete. A fourth such byte can never end the field, so it is Malformed.
  const std::vector<std::pair<Bytes, Result>> cases = {
      {{}, Result::Incomplete},  // nothing there
      {{0x80}, Result::Incomplete},
      {{0xFF, 0xFF, 0xFF}, Result::Incomplete},
      {{0xFF, 0xFF, 0xFF, 0xFF}, Result::Malformed},        // would need a fifth byte
      {{0x80, 0x80, 0x80, 0x80, 0x01}, Result::Malformed},  // fifth byte
  };
  for (const auto& c : cases) {
    int value = 0;
    int fieldLen = 0;
    EXPECT_EQ(
        MQTTPacket_decodeBuf(c.first.data(), static_cast<int>(c.first.size()), &value, &fieldLen),
        c.second)
        << ::testing::PrintToString(c.first);
  }
}

TEST(MqttCodec, StringEquality) {
  // abc has no NUL. The length 3 bounds the comparison, so "abcd" must not match even though the
  // array holds it.
  char abc[] = {'a', 'b', 'c', 'd'};
  MQTTString len3 = MQTTString_initializer;
  len3.lenstring = {3, abc};
  MQTTString none = MQTTString_initializer;
  EXPECT_TRUE(MQTTPacket_equals(&len3, "abc"));
  EXPECT_FALSE(MQTTPacket_equals(&len3, "ab"));
  EXPECT_FALSE(MQTTPacket_equals(&len3, "abcd"));
  EXPECT_FALSE(MQTTPacket_equals(&len3, nullptr));
  MQTTString c = str("x/y");
  EXPECT_TRUE(MQTTPacket_equals(&c, "x/y"));
  EXPECT_FALSE(MQTTPacket_equals(&c, "x/z"));
  // A string left at its initializer compares equal to "".
  EXPECT_TRUE(MQTTPacket_equals(&none, ""));
}

// ---- Decoding ------------------------------------------------------------------

enum Kind { kConnack, kPublish, kSuback, kUnsuback, kAck };

// Decodes `in` (copied into a buffer of exactly its size) and describes the
// fields, or nothing when the decoder reports failure.
std::optional<std::string> decode(Kind kind, const Bytes& in) {
  // The copy has exactly in's size, so the decoder gets no bytes beyond the input. Empty input is
  // passed as a null pointer with length 0.
  std::vector<unsigned char> buf(in);
  unsigned char* p = buf.empty() ? nullptr : buf.data();
  int n = static_cast<int>(buf.size());
  std::string out;
  switch (kind) {
    case kConnack: {
      // Outputs start at 9 (or -1, or null) so that a decoder that reports success without setting
      // a field shows the stray value in the description.
      unsigned char sp = 9, rc = 9;
      if (MQTTDeserialize_connack(&sp, &rc, p, n) != Result::Success) return std::nullopt;
      return "sp=" + std::to_string(sp) + " rc=" + std::to_string(rc);
    }
    case kPublish: {
      unsigned char dup = 9, ret = 9;
      int qos = 9, len = -1;
      unsigned short id = 9;
      MQTTString topic = MQTTString_initializer;
      unsigned char* payload = nullptr;
      if (MQTTDeserialize_publish(&dup, &qos, &ret, &id, &topic, &payload, &len, p, n) !=
          Result::Success)
        return std::nullopt;
      return "dup=" + std::to_string(dup) + " qos=" + std::to_string(qos) +
             " ret=" + std::to_string(ret) + " id=" + std::to_string(id) +
             " topic=" + std::string(topic.lenstring.data, topic.lenstring.len) +
             " payload=" + std::string(reinterpret_cast<char*>(payload), len);
    }
    case kSuback: {
      unsigned short id = 9;
      // Room for 4 codes, passed as the maximum count; the "more codes than room" case sends 5.
      int count = 0, codes[4];
      if (MQTTDeserialize_suback(&id, 4, &count, codes, p, n) != Result::Success)
        return std::nullopt;
      out = "id=" + std::to_string(id) + " codes=";
      for (int i = 0; i < count; ++i) out += (i ? "," : "") + std::to_string(codes[i]);
      return out;
    }
    case kUnsuback: {
      unsigned short id = 9;
      if (MQTTDeserialize_unsuback(&id, p, n) != Result::Success) return std::nullopt;
      return "id=" + std::to_string(id);
    }
    case kAck: {
      // type prints the packet-type nibble in decimal, so 0x40 gives 4 and 0xB0 gives 11.
      unsigned char type = 0, dup = 9;
      unsigned short id = 9;
      if (MQTTDeserialize_ack(&type, &dup, &id, p, n) != Result::Success) return std::nullopt;
      return "type=" + std::to_string(type) + " dup=" + std::to_string(dup) +
             " id=" + std::to_string(id);
    }
  }
  return std::nullopt;
}

struct DecodeCase {
  const char* name;
  Kind kind;
  Bytes in;
  std::optional<std::string> expected;  // nothing: must fail
};

// 125 bytes of payload + 2+1 for the topic "t" make a remaining length of exactly 128, the
// smallest two-byte value (0x80 0x01).
const std::string k125x(125, 'x');

// In the valid cases, 0x6A is PUBREL with the dup bit 0x08 added to its required 0x02. "publish
// followed by other bytes" has a remaining length of 5, which covers only the topic, so the two
// 0xFF bytes lie outside the packet and the payload is empty. The ack decoder accepts UNSUBACK and
// reports type 11.
std::vector<DecodeCase> decodeCases() {
  // In the refused cases, 0xAC 0x02 claims 44 + 2·128 = 300 bytes while only 7 follow. 0xFF 0xFF
  // 0xFF 0x7F claims 268435455. "suback more codes than room" carries 5 codes against room for 4.
  // "suback as ack" is refused although UNSUBACK is accepted.
  const Bytes aB = text("a/b");
  return {
      // Valid packets.
      {"connack accepted", kConnack, {0x20, 0x02, 0x00, 0x00}, "sp=0 rc=0"},
      {"connack refused, session present", kConnack, {0x20, 0x02, 0x01, 0x05}, "sp=1 rc=5"},
      {"publish qos0", kPublish, Bytes{0x30, 0x07, 0x00, 0x03} + aB + text("hi"),
       "dup=0 qos=0 ret=0 id=0 topic=a/b payload=hi"},
      {"publish qos1 dup retained", kPublish,
       Bytes{0x3B, 0x09, 0x00, 0x03} + aB + Bytes{0x12, 0x34} + text("hi"),
       "dup=1 qos=1 ret=1 id=4660 topic=a/b payload=hi"},
      {"publish qos2 empty payload", kPublish, Bytes{0x34, 0x07, 0x00, 0x03} + aB + Bytes{0, 1},
       "dup=0 qos=2 ret=0 id=1 topic=a/b payload="},
      {"publish two-byte remaining length", kPublish,
       Bytes{0x30, 0x80, 0x01, 0x00, 0x01, 't'} + text(k125x),
       "dup=0 qos=0 ret=0 id=0 topic=t payload=" + k125x},
      {"publish followed by other bytes", kPublish,
       Bytes{0x30, 0x05, 0x00, 0x03} + aB + Bytes{0xFF, 0xFF},
       "dup=0 qos=0 ret=0 id=0 topic=a/b payload="},
      {"suback one code", kSuback, {0x90, 0x03, 0x00, 0x01, 0x01}, "id=1 codes=1"},
      {"suback with refusal",
       kSuback,
       {0x90, 0x05, 0x00, 0x02, 0x00, 0x02, 0x80},
       "id=2 codes=0,2,128"},
      {"unsuback", kUnsuback, {0xB0, 0x02, 0x00, 0x07}, "id=7"},
      {"puback", kAck, {0x40, 0x02, 0x00, 0x09}, "type=4 dup=0 id=9"},
      {"pubrec", kAck, {0x50, 0x02, 0x01, 0x00}, "type=5 dup=0 id=256"},
      {"pubrel", kAck, {0x62, 0x02, 0x00, 0x09}, "type=6 dup=0 id=9"},
      {"pubrel resent (3.1 dup)", kAck, {0x6A, 0x02, 0x00, 0x09}, "type=6 dup=1 id=9"},
      {"pubcomp", kAck, {0x70, 0x02, 0x00, 0x09}, "type=7 dup=0 id=9"},
      {"unsuback as ack", kAck, {0xB0, 0x02, 0x00, 0x07}, "type=11 dup=0 id=7"},
      // Malformed, inconsistent or oversized packets.
      {"connack remaining length 3", kConnack, {0x20, 0x03, 0x00, 0x00, 0x00}, std::nullopt},
      {"connack with header flags", kConnack, {0x21, 0x02, 0x00, 0x00}, std::nullopt},
      {"publish as connack", kConnack, {0x30, 0x02, 0x00, 0x00}, std::nullopt},
      {"publish topic longer than packet",
       kPublish,
       {0x30, 0x04, 0x00, 0x05, 'a', 'b'},
       std::nullopt},
      {"publish topic length past buffer", kPublish, {0x30, 0x02, 0xFF, 0xFF}, std::nullopt},
      {"publish qos1 without id", kPublish, Bytes{0x32, 0x05, 0x00, 0x03} + aB, std::nullopt},
      {"publish qos1 id 0", kPublish, Bytes{0x32, 0x07, 0x00, 0x03} + aB + Bytes{0, 0},
       std::nullopt},
      {"publish qos 3", kPublish, Bytes{0x36, 0x07, 0x00, 0x03} + aB + Bytes{0, 1}, std::nullopt},
      {"publish remaining length past buffer", kPublish,
       Bytes{0x30, 0xAC, 0x02, 0x00, 0x03} + aB + text("hi"), std::nullopt},
      {"publish largest remaining length", kPublish,
       Bytes{0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00, 0x03} + aB, std::nullopt},
      {"publish five-byte remaining length", kPublish,
       Bytes{0x30, 0x80, 0x80, 0x80, 0x80, 0x01, 0x00}, std::nullopt},
      {"publish remaining length cut short", kPublish, {0x30, 0x80}, std::nullopt},
      {"suback without codes", kSuback, {0x90, 0x02, 0x00, 0x01}, std::nullopt},
      {"suback invalid code", kSuback, {0x90, 0x03, 0x00, 0x01, 0x03}, std::nullopt},
      {"suback more codes than room",
       kSuback,
       {0x90, 0x07, 0x00, 0x01, 0, 0, 0, 0, 0},
       std::nullopt},
      {"suback id 0", kSuback, {0x90, 0x03, 0x00, 0x00, 0x01}, std::nullopt},
      {"suback with header flags", kSuback, {0x92, 0x03, 0x00, 0x01, 0x01}, std::nullopt},
      {"unsuback remaining length 3", kUnsuback, {0xB0, 0x03, 0x00, 0x07, 0x00}, std::nullopt},
      {"puback as unsuback", kUnsuback, {0x40, 0x02, 0x00, 0x07}, std::nullopt},
      {"pubrel without its flags", kAck, {0x60, 0x02, 0x00, 0x09}, std::nullopt},
      {"puback with flags", kAck, {0x42, 0x02, 0x00, 0x09}, std::nullopt},
      {"puback remaining length 3", kAck, {0x40, 0x03, 0x00, 0x09, 0x00}, std::nullopt},
      {"puback id 0", kAck, {0x40, 0x02, 0x00, 0x00}, std::nullopt},
      {"suback as ack", kAck, {0x90, 0x03, 0x00, 0x09, 0x00}, std::nullopt},
  };
}

TEST(MqttCodec, Decodes) {
  for (const DecodeCase& c : decodeCases()) {
    // A refused case must give nullopt; a valid one must give exactly its field string.
    EXPECT_EQ(decode(c.kind, c.in), c.expected) << c.name;
  }
}

// Every proper prefix of a valid packet is a truncated packet.
TEST(MqttCodec, RefusesEveryTruncation) {
  for (const DecodeCase& c : decodeCases()) {
    // Only valid packets are cut. The trailing-bytes case is skipped because cutting off its two
    // extra bytes leaves a complete packet that decodes.
    if (!c.expected || c.name == std::string("publish followed by other bytes")) continue;
    // n runs from 0 to size-1, so the empty prefix is tried too.
    for (size_t n = 0; n < c.in.size(); ++n) {
      EXPECT_EQ(decode(c.kind, Bytes(c.in.begin(), c.in.begin() + n)), std::nullopt)
          << c.name << " cut to " << n << " bytes";
    }
  }
}

// What is encoded decodes to the same fields.
TEST(MqttCodec, PublishRoundTrip) {
  unsigned char buf[300];
  int n = 0;
  // The remaining length is 2+5 for the topic + 2 for the ID + 200 = 209, which needs two length
  // bytes, so the packet takes 212 of the 300 bytes.
  ASSERT_EQ(MQTTSerialize_publish(buf, sizeof buf, &n, 0, 1, 1, 77, str("x/y/z"),
                                  kPayload200.data(), 200),
            Result::Success);
  EXPECT_EQ(decode(kPublish, Bytes(buf, buf + n)),
            "dup=0 qos=1 ret=1 id=77 topic=x/y/z payload=" + std::string(200, 'x'));
}

}  // namespace
