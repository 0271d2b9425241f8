// Client tests against a scripted fake broker on 127.0.0.1: the broker
// expects the exact bytes that the client must send and answers with the
// bytes of each scenario. The packets here are built by hand, independently
// of the codec.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "mqtt/client.h"
#include "mqtt/result_print.h"
#include "mqtt/countdown.h"
#include "mqtt/ip_stack.h"

namespace {

using mqtt_test::Bytes;
using mqtt_test::FakeBroker;
using Step = FakeBroker::Step;
using Clock = std::chrono::steady_clock;
using MQTT::Result;

// Milliseconds elapsed since start on the steady clock, which wall-clock steps do not move, so the
// loop bounds and lower-bound timing checks below stay meaningful.
long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// ---- Packets -------------------------------------------------------------------

Bytes operator+(Bytes a, const Bytes& b) {
  // The left operand is taken by value, so a chain like a + b + c builds a fresh vector left to
  // right and never changes the caller's bytes.
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Two-byte big-endian integer as MQTT encodes lengths and packet ids: 300 gives {0x01, 0x2C}; only
// bits 0 to 15 of v survive the casts.
Bytes u16(int v) { return {static_cast<unsigned char>(v >> 8), static_cast<unsigned char>(v)}; }

// Length-prefixed MQTT string: "ab" becomes {0x00, 0x02, 'a', 'b'}; the empty string gives just
// {0x00, 0x00}.
Bytes mstr(const std::string& s) {
  return u16(static_cast<int>(s.size())) + Bytes(s.begin(), s.end());
}

// Fixed header: the first byte, then the body length as the MQTT variable-length integer, seven
// bits per byte, low group first, with 0x80 set on every byte but the last. For 200 bytes: 200 %
// 128 = 72 with 1 left, so 0xC8, then 0x01. The do-while writes one 0x00 for an empty body.
Bytes packet(unsigned char first, const Bytes& body) {
  Bytes out{first};
  size_t n = body.size();
  do {
    unsigned char digit = n % 128;
    n /= 128;
    out.push_back(n > 0 ? digit | 0x80 : digit);
  } while (n > 0);
  return out + body;
}

// CONNECT as the agent sends it: MQTT 3.1, clean session, user and password.
Bytes connectPacket(int keepAlive) {
  // "MQIsdp" with level 0x03 is the 3.1 protocol name; flags 0xC2 set the user name (0x80),
  // password (0x40) and clean-session (0x02) bits. The payload order client id, user, password and
  // every text must match agentOptions exactly, because the broker compares bytes.
  return packet(0x10, mstr("MQIsdp") + Bytes{0x03, 0xC2} + u16(keepAlive) + mstr("pad_A1\n") +
                          mstr("mqtttest") + mstr("test-passwd-14"));
}
// Remaining length 2, acknowledge flags 0, then the return code; any rc other than 0 is a refusal
// in ConnackCodeIsReported.
Bytes connack(int rc) { return {0x20, 0x02, 0x00, static_cast<unsigned char>(rc)}; }
// 0x82 is SUBSCRIBE with its required reserved bits 0010; the single filter always asks for QoS 1,
// as every subscribe call here passes QOS1.
Bytes subscribePacket(int id, const std::string& f) {
  return packet(0x82, u16(id) + mstr(f) + Bytes{0x01});
}
// The last byte is the granted QoS, or 0x80, which RefusedSubscriptionRegistersNoHandler uses as a
// refusal.
Bytes suback(int id, int code) {
  return Bytes{0x90, 0x03} + u16(id) + Bytes{static_cast<unsigned char>(code)};
}
// 0xA2 is UNSUBSCRIBE with its reserved bits 0010; no QoS byte follows the filter.
Bytes unsubscribePacket(int id, const std::string& f) { return packet(0xA2, u16(id) + mstr(f)); }
Bytes unsuback(int id) { return Bytes{0xB0, 0x02} + u16(id); }
// QoS goes into bits 1 and 2 of the first byte (QoS 1 gives 0x32); the packet id is present only
// when qos > 0, and DUP and RETAIN stay clear.
Bytes publishPacket(const std::string& topic, const std::string& payload, int qos = 0, int id = 0) {
  return packet(
      static_cast<unsigned char>(0x30 | (qos << 1)),
      mstr(topic) + (qos > 0 ? u16(id) : Bytes{}) + Bytes(payload.begin(), payload.end()));
}
// Four-byte acknowledgements: type byte, length 2, packet id; PUBREL uses 0x62 because its
// reserved bits must be 0010.
Bytes ack(unsigned char first, int id) { return Bytes{first, 0x02} + u16(id); }
Bytes puback(int id) { return ack(0x40, id); }
Bytes pubrec(int id) { return ack(0x50, id); }
Bytes pubrel(int id) { return ack(0x62, id); }
const Bytes kPingreq{0xC0, 0x00};
const Bytes kPingresp{0xD0, 0x00};
const Bytes kDisconnect{0xE0, 0x00};

// The handshake that most scenarios start with.
std::vector<Step> connected(std::vector<Step> rest, int keepAlive = 10) {
  // The handshake is built with the same keepAlive that the scenario's connect call must send; the
  // default 10 matches Session::connect's default.
  std::vector<Step> s = {FakeBroker::expect(connectPacket(keepAlive)),
                         FakeBroker::send(connack(0))};
  s.insert(s.end(), rest.begin(), rest.end());
  return s;
}

// ---- Client under test ---------------------------------------------------------

// Exposes the read cycle, whose result names what went wrong.
template <class Base>
struct Exposed : Base {
  using Base::Base;
  using Base::cycle;
};
using AgentClient = Exposed<MQTT::Client<IPStack, Countdown, 1000, 500>>;

// Must stay byte-for-byte in step with connectPacket: version 3, the same client id, user and
// password, clean session and no will.
MQTTPacket_connectData agentOptions(int keepAlive = 10) {
  MQTTPacket_connectData d = MQTTPacket_connectData_initializer;
  d.MQTTVersion = 3;
  d.clientID.cstring = "pad_A1\n";
  d.keepAliveInterval = static_cast<unsigned short>(keepAlive);
  d.cleansession = 1;
  d.willFlag = 0;
  d.username.cstring = "mqtttest";
  d.password.cstring = "test-passwd-14";
  return d;
}

// What the handlers saw.
struct Delivery {
  // handler is the tag passed to recordAs; qos and id come straight from the delivered message.
  std::string handler, topic, payload;
  int qos, id;
  int brokerPending;  // bytes the client had sent the broker, unread, at call time
};
// Handlers are plain functions with no context argument, so what they see is gathered here; each
// Session constructor clears it.
std::vector<Delivery> g_deliveries;
// Lets handlers ask the broker how much it has not yet read; it is null outside a Session, and
// recordAs then stores -1.
FakeBroker* g_broker = nullptr;

// The topic is copied by its length, not up to a terminator, and the payload by payloadlen, so
// neither needs a trailing zero.
void recordAs(const char* handler, MQTT::MessageData& md) {
  const MQTT::Message& m = md.message;
  g_deliveries.push_back({handler,
                          std::string(md.topicName.lenstring.data, md.topicName.lenstring.len),
                          std::string(static_cast<char*>(m.payload), m.payloadlen), m.qos, m.id,
                          g_broker ? g_broker->pendingBytes() : -1});
}
void onMessage(MQTT::MessageData& md) { recordAs("first", md); }
void onOther(MQTT::MessageData& md) { recordAs("other", md); }
// Records, then lets the broker go on to read what the client sent.
void onMessageOpenGate(MQTT::MessageData& md) {
  // Recording first means brokerPending is sampled before the gate opens, so it shows what the
  // client had sent before the handler returned.
  recordAs("first", md);
  // Releases the broker's gate step so its script can go on to read what the client sent.
  g_broker->openGate();
}

// A fake broker with the script, a transport connected to it, and a client.
template <class C = AgentClient>
struct Session {
  // Member order matters: the broker exists first so its port is known, and net is built before
  // client, which is handed net in the constructor; destruction runs in reverse.
  FakeBroker broker;
  IPStack net;
  C client;
  explicit Session(std::vector<Step> script, unsigned int timeout_ms = 5000)
      : broker(std::move(script)), client(net, timeout_ms) {
    // Global state is reset per Session, so only one Session may be alive at a time.
    g_deliveries.clear();
    g_broker = &broker;
    // EXPECT rather than ASSERT, since a fatal assertion cannot end the test from inside a
    // constructor.
    EXPECT_EQ(net.connect("127.0.0.1", broker.port()), 0);
  }
  // Clears the pointer so a handler run later cannot reach a destroyed broker.
  ~Session() { g_broker = nullptr; }
  Result connect(int keepAlive = 10, int* connackCode = nullptr) {
    MQTTPacket_connectData d = agentOptions(keepAlive);
    return client.connect(d, connackCode);
  }
  // Yields until `done` holds, at most timeout_ms.
  void yieldUntil(const std::function<bool()>& done, int timeout_ms = 3000) {
    // Each yield(50) returns within about 50 ms, so done() is checked often; reaching the time
    // limit is not a failure here, and the caller asserts afterwards.
    auto start = Clock::now();
    while (!done() && msSince(start) < timeout_ms) client.yield(50);
  }
};

// ---- Plain units -----------------------------------------------------------------

TEST(MqttClient, PacketIdsRunFrom1To65535ThenWrap) {
  // Ids start at 1, never yield 0, and after 65535 wrap back to 1.
  MQTT::PacketId ids;
  for (int expected = 1; expected <= 65535; ++expected) ASSERT_EQ(ids.getNext(), expected);
  EXPECT_EQ(ids.getNext(), 1);
  EXPECT_EQ(ids.getNext(), 2);
}

// Rules the table pins down: "+" matches exactly one level, even an empty one ("a//c", "a/b/");
// "#" also matches the parent level ("a/#" matches "a"); and a filter prefix without a separator
// does not match ("a/#" vs "ab").
TEST(MqttClient, TopicMatching) {
  const struct {
    const char* filter;
    const char* topic;
    bool match;
  } cases[] = {
      {"a/b", "a/b", true},     {"a/b", "a/c", false},   {"a/b", "a/b/c", false},
      {"a/b/c", "a/b", false},  {"a/+", "a/b", true},    {"a/+", "a/b/c", false},
      {"a/+/c", "a/x/c", true}, {"a/+/c", "a//c", true}, {"+/+", "/x", true},
      {"+", "a", true},         {"+", "a/b", false},     {"a/#", "a/b/c", true},
      {"a/#", "a", true},       {"a/#", "ab", false},    {"#", "a/b", true},
      {"a/+/#", "a/b", true},   {"a/+", "a", false},     {"ab", "a", false},
      {"a/b/+", "a/b/", true},  {"a/b", "a/b/", false},
  };
  for (const auto& c : cases) {
    MQTTString topic = MQTTString_initializer;
    // The topic is given only as length and pointer, as a received topic would be; const_cast is
    // needed because the field is a non-const char pointer.
    topic.lenstring = {static_cast<int>(std::strlen(c.topic)), const_cast<char*>(c.topic)};
    EXPECT_EQ(MQTT::isTopicMatched(c.filter, topic), c.match) << c.filter << " vs " << c.topic;
  }
}

// ---- Connect ---------------------------------------------------------------------

TEST(MqttClient, ConnackCodeIsReported) {
  // A fresh broker and client per code 0 to 5; only 0 is accepted, and the code is reported in
  // every case.
  for (int code = 0; code <= 5; ++code) {
    SCOPED_TRACE(code);
    Session<> s({FakeBroker::expect(connectPacket(10)), FakeBroker::send(connack(code))});
    int connackCode = -1;
    EXPECT_EQ(s.connect(10, &connackCode), code == 0 ? Result::Success : Result::Refused);
    EXPECT_EQ(connackCode, code);
    EXPECT_EQ(s.client.isConnected(), code == 0);
    if (code == 0) {
      // A second connect on a live session returns AlreadyConnected before writing; the script has
      // no further step, so any byte sent would show up in finish.
      EXPECT_EQ(s.connect(), Result::AlreadyConnected);  // nothing sent
    }
    // Every scenario requires finish to return an empty report.
    EXPECT_EQ(s.broker.finish(), "");
  }
}

TEST(MqttClient, NoConnackFailsAfterTheCommandTimeout) {
  // The command timeout is 300 ms and the script never sends a CONNACK, so connect can only end on
  // its timer.
  Session<> s({FakeBroker::expect(connectPacket(10))}, 300);
  auto start = Clock::now();
  EXPECT_EQ(s.connect(), Result::Timeout);
  // 250 rather than 300 leaves room for timer granularity.
  EXPECT_GE(msSince(start), 250);
  EXPECT_FALSE(s.client.isConnected());
  EXPECT_EQ(s.broker.finish(), "");
}

// ---- Subscribe, unsubscribe, handler slots ----------------------------------------

TEST(MqttClient, RefusedSubscriptionRegistersNoHandler) {
  // The first subscription is refused with 0x80 and the second granted QoS 1; both subscribe calls
  // still return Success.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "a/b")),
      FakeBroker::send(suback(1, 0x80)),
      FakeBroker::expect(subscribePacket(2, "c/d")),
      FakeBroker::send(suback(2, 1)),
      FakeBroker::send(publishPacket("a/b", "no")),
      FakeBroker::send(publishPacket("c/d", "yes")),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  EXPECT_EQ(s.client.subscribe("a/b", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_EQ(s.client.subscribe("c/d", MQTT::QOS1, onMessage), Result::Success);
  // The publications arrive in order, so by the time "c/d" is delivered the "a/b" one has already
  // been read and dropped.
  s.yieldUntil([] { return !g_deliveries.empty(); });
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].topic, "c/d");
  EXPECT_EQ(g_deliveries[0].payload, "yes");
  EXPECT_TRUE(s.client.isConnected());
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, EqualFilterReusesItsSlotAndFullTableFails) {
  // The last template argument is 2 here instead of 500, so only two filters fit and the third
  // distinct filter finds the table full.
  Session<Exposed<MQTT::Client<IPStack, Countdown, 1000, 2>>> s(connected({
      FakeBroker::expect(subscribePacket(1, "a")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::expect(subscribePacket(2, "b")),
      FakeBroker::send(suback(2, 1)),
      FakeBroker::expect(subscribePacket(3, "a")),
      FakeBroker::send(suback(3, 1)),
      FakeBroker::send(publishPacket("a", "1")),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  // A separate buffer shows that filters are compared by text, not by pointer.
  char copy[] = "a";  // another buffer with an equal text
  EXPECT_EQ(s.client.subscribe("a", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_EQ(s.client.subscribe("b", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_EQ(s.client.subscribe(copy, MQTT::QOS1, onOther), Result::Success);
  s.yieldUntil([] { return !g_deliveries.empty(); });
  ASSERT_EQ(g_deliveries.size(), 1u);  // one slot for "a", now with the new handler
  EXPECT_EQ(g_deliveries[0].handler, "other");
  // No slot left for a third filter: nothing sent, session closed.
  EXPECT_EQ(s.client.subscribe("c", MQTT::QOS1, onMessage), Result::NoFreeSlot);
  // NoFreeSlot also closes the session, and the script expects no SUBSCRIBE for "c".
  EXPECT_FALSE(s.client.isConnected());
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, UnsubscribeFreesTheSlotAndFailsWithoutUnsuback) {
  // The 300 ms command timeout keeps the final UNSUBACK wait short.
  Session<> s(connected({
                  FakeBroker::expect(subscribePacket(1, "a")),
                  FakeBroker::send(suback(1, 1)),
                  FakeBroker::expect(unsubscribePacket(2, "a")),
                  FakeBroker::send(unsuback(2)),
                  FakeBroker::send(publishPacket("a", "late")),
                  FakeBroker::send(publishPacket("z", "marker")),
                  FakeBroker::expect(subscribePacket(3, "z")),
                  FakeBroker::send(suback(3, 0)),
                  FakeBroker::expect(unsubscribePacket(4, "z")),
              }),
              300);
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("a", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_EQ(s.client.unsubscribe("a"), Result::Success);
  // Both publications are read while subscribing "z"; neither has a handler.
  EXPECT_EQ(s.client.subscribe("z", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(s.client.unsubscribe("z"), Result::Timeout);  // no UNSUBACK
  EXPECT_FALSE(s.client.isConnected());
  // Once closed, unsubscribe and subscribe fail at once with NotConnected; the script has nothing
  // left to expect.
  EXPECT_EQ(s.client.unsubscribe("z"), Result::NotConnected);  // nothing sent
  EXPECT_EQ(s.client.subscribe("z", MQTT::QOS1, onMessage), Result::NotConnected);
  EXPECT_EQ(s.broker.finish(), "");
}

// ---- Inbound packets ----------------------------------------------------------------

TEST(MqttClient, InboundPacketsOfEveryKind) {
  const std::string fits(1000 - 7, 'x');  // 1 + 2 + (2 + 2) + 993 = 1000 bytes
  // Each case feeds one packet after the handshake. The buffer is 1000 bytes, so a packet of
  // exactly 1000 fits and 1001 does not. {0xFF, 0xFF, 0xFF, 0x7F} is the largest four-byte
  // remaining length, and a fifth length byte is malformed under MQTT. Too-long packets report
  // type 0 because nothing was read into the buffer.
  const struct {
    const char* name;
    Bytes in;
    Result cycle;  // the read cycle's result
    int type;      // and the packet type it reports (0: none read)
    bool connected;
  } cases[] = {
      {"PUBLISH filling the buffer", publishPacket("ab", fits), Result::Success, PUBLISH, true},
      {"PUBLISH one byte over", publishPacket("ab", fits + "x"), Result::BufferTooShort, 0, false},
      {"largest remaining length",
       {0x30, 0xFF, 0xFF, 0xFF, 0x7F, 0x00},
       Result::BufferTooShort,
       0,
       false},
      {"five-byte remaining length",
       {0x30, 0x80, 0x80, 0x80, 0x80, 0x01},
       Result::Malformed,
       0,
       false},
      {"PUBLISH topic longer than packet",
       {0x30, 0x04, 0x00, 0x05, 'a', 'b'},
       Result::Malformed,
       PUBLISH,
       false},
      {"PINGRESP", kPingresp, Result::Success, PINGRESP, true},
      {"stray PUBACK", puback(9), Result::Success, PUBACK, true},
      {"stray CONNACK", connack(0), Result::Success, CONNACK, true},
      {"PUBREC", pubrec(9), Result::UnexpectedPacket, PUBREC, false},
      {"PUBREL", pubrel(9), Result::UnexpectedPacket, PUBREL, false},
      {"PUBCOMP", ack(0x70, 9), Result::UnexpectedPacket, PUBCOMP, false},
      {"PINGREQ", kPingreq, Result::UnexpectedPacket, PINGREQ, false},
      {"DISCONNECT", kDisconnect, Result::UnexpectedPacket, DISCONNECT, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh broker per case, whose only step after the handshake is sending c.in.
    Session<> s(connected({FakeBroker::send(c.in)}));
    ASSERT_EQ(s.connect(), Result::Success);
    Countdown timer(2000);
    // Starting from -1 shows that cycle writes the type even when it is 0.
    int type = -1;
    // One read cycle handles at most one packet, so the result and type belong to c.in alone.
    EXPECT_EQ(s.client.cycle(timer, &type), c.cycle);
    EXPECT_EQ(type, c.type);
    EXPECT_EQ(s.client.isConnected(), c.connected);
    s.net.disconnect();  // unread bytes stay behind
    EXPECT_EQ(s.broker.finish(), "");
  }
}

TEST(MqttClient, OversizedPacketEndsYield) {
  // 1000 payload bytes plus topic and header exceed the 1000-byte buffer, so the first read fails.
  Session<> s(connected({FakeBroker::send(publishPacket("ab", std::string(1000, 'x')))}));
  ASSERT_EQ(s.connect(), Result::Success);
  // yield returns the read error at once and closes the session rather than spending its full 2000
  // ms.
  EXPECT_EQ(s.client.yield(2000), Result::BufferTooShort);
  EXPECT_FALSE(s.client.isConnected());
}

// An unexpected PUBREL closes the session; clean session frees every slot, so
// after reconnecting the old subscription delivers nothing.
TEST(MqttClient, UnexpectedPubrelClosesTheSessionAndFreesSlots) {
  // After the PUBREL the broker accepts a new connection, replays the handshake and publishes on
  // "a"; nothing may be delivered because the reconnect does not resubscribe.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "a")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::send(pubrel(1)),
      FakeBroker::accept(),
      FakeBroker::expect(connectPacket(10)),
      FakeBroker::send(connack(0)),
      FakeBroker::send(publishPacket("a", "old")),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("a", MQTT::QOS1, onMessage), Result::Success);
  // Keeps reading until the PUBREL has been handled and the session dropped.
  s.yieldUntil([&] { return !s.client.isConnected(); });
  EXPECT_FALSE(s.client.isConnected());
  // Reconnects the same transport; the broker's accept step takes the new connection.
  ASSERT_EQ(s.net.connect("127.0.0.1", s.broker.port()), 0);
  ASSERT_EQ(s.connect(), Result::Success);
  // Gives the "old" publication time to arrive and, if a handler were still registered, to be
  // delivered.
  s.client.yield(300);
  EXPECT_TRUE(g_deliveries.empty());
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, InboundQos1IsAcknowledgedAfterTheHandler) {
  // The gate stops the broker before it reads the PUBACK. A PUBACK sent before the handler ran
  // would sit unread and make brokerPending 4 rather than 0.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "cmd/#")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::send(publishPacket("cmd/x", "one", 1, 7)),
      FakeBroker::gate(),  // opened by the handler
      FakeBroker::expect(puback(7)),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("cmd/#", MQTT::QOS1, onMessageOpenGate), Result::Success);
  s.yieldUntil([] { return g_deliveries.size() == 1; });
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].topic, "cmd/x");
  EXPECT_EQ(g_deliveries[0].qos, 1);
  EXPECT_EQ(g_deliveries[0].id, 7);
  EXPECT_EQ(g_deliveries[0].brokerPending, 0);  // no PUBACK before the handler ran
  EXPECT_EQ(s.broker.finish(), "");
}

// The client does not do the QoS 2 exchange: a QoS 2 PUBLISH (which a broker
// sends only to a QoS 2 subscription) is neither delivered nor acknowledged,
// and the session closes; a clean reconnection delivers again.
TEST(MqttClient, InboundQos2IsRefusedUndeliveredAndClosesTheSession) {
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "cmd/#")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::send(publishPacket("cmd/y", "two", 2, 8)),
      FakeBroker::accept(),
      FakeBroker::expect(connectPacket(10)),
      FakeBroker::send(connack(0)),
      FakeBroker::expect(subscribePacket(2, "cmd/#")),
      FakeBroker::send(suback(2, 1)),
      FakeBroker::send(publishPacket("cmd/z", "three", 0)),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("cmd/#", MQTT::QOS1, onMessage), Result::Success);
  Countdown timer(2000);
  int type = 0;
  // cycle reads the QoS 2 PUBLISH and returns this result without calling the handler.
  EXPECT_EQ(s.client.cycle(timer, &type), Result::Qos2Unsupported);
  EXPECT_FALSE(s.client.isConnected());
  EXPECT_TRUE(g_deliveries.empty());
  // The clean reconnection subscribes again, so the later QoS 0 "cmd/z" publication reaches the
  // handler.
  ASSERT_EQ(s.net.connect("127.0.0.1", s.broker.port()), 0);
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("cmd/#", MQTT::QOS1, onMessage), Result::Success);
  s.yieldUntil([] { return !g_deliveries.empty(); });
  ASSERT_EQ(g_deliveries.size(), 1u);
  EXPECT_EQ(g_deliveries[0].topic, "cmd/z");
  EXPECT_EQ(s.broker.finish(), "") << "no PUBREC was sent";
}

TEST(MqttClient, TopicMatchingTwoFiltersIsDeliveredTwice) {
  // "x/y/z" matches both filters and "x/q" only "x/#"; handlers run in the order the filters were
  // subscribed.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "x/+/z")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::expect(subscribePacket(2, "x/#")),
      FakeBroker::send(suback(2, 1)),
      FakeBroker::send(publishPacket("x/y/z", "both")),
      FakeBroker::send(publishPacket("x/q", "one")),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("x/+/z", MQTT::QOS1, onMessage), Result::Success);
  ASSERT_EQ(s.client.subscribe("x/#", MQTT::QOS1, onOther), Result::Success);
  s.yieldUntil([] { return g_deliveries.size() >= 3; });
  ASSERT_EQ(g_deliveries.size(), 3u);
  // One publication calls every matching handler, so the same message is recorded twice.
  EXPECT_EQ(g_deliveries[0].topic + g_deliveries[0].handler, "x/y/zfirst");
  EXPECT_EQ(g_deliveries[1].topic + g_deliveries[1].handler, "x/y/zother");
  EXPECT_EQ(g_deliveries[2].topic + g_deliveries[2].handler, "x/qother");
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, PeerCloseIsNoticedAtOnce) {
  Session<> s(connected({FakeBroker::close()}));
  ASSERT_EQ(s.connect(), Result::Success);
  auto start = Clock::now();
  // The broker closes right after CONNACK; yield must return ConnectionLost long before its 5000
  // ms run out.
  EXPECT_EQ(s.client.yield(5000), Result::ConnectionLost);
  EXPECT_LT(msSince(start), 4000);
  EXPECT_FALSE(s.client.isConnected());
}

// ---- Waiting for acknowledgements -----------------------------------------------

TEST(MqttClient, PublishIsDeliveredWhileSubscribeWaits) {
  // The broker sends a QoS 1 PUBLISH between SUBSCRIBE and SUBACK and expects its PUBACK before
  // sending the SUBACK, so subscribe succeeds only if it delivers and acknowledges while waiting.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "a")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::expect(subscribePacket(2, "b")),
      FakeBroker::send(publishPacket("a", "during", 1, 5)),
      FakeBroker::expect(puback(5)),
      FakeBroker::send(suback(2, 1)),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("a", MQTT::QOS1, onMessage), Result::Success);
  EXPECT_EQ(s.client.subscribe("b", MQTT::QOS1, onMessage), Result::Success);
  ASSERT_EQ(g_deliveries.size(), 1u);  // delivered inside subscribe
  EXPECT_EQ(g_deliveries[0].payload, "during");
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, PublishIsDeliveredWhileQos1PublishWaits) {
  // The inbound publication is QoS 0, so no PUBACK is expected in the middle; the outbound one
  // carries id 2 because subscribe took id 1.
  Session<> s(connected({
      FakeBroker::expect(subscribePacket(1, "in")),
      FakeBroker::send(suback(1, 1)),
      FakeBroker::expect(publishPacket("out", "report", 1, 2)),
      FakeBroker::send(publishPacket("in", "during")),
      FakeBroker::send(puback(2)),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  ASSERT_EQ(s.client.subscribe("in", MQTT::QOS1, onMessage), Result::Success);
  char payload[] = "report";
  // The id starts at 0; publish writes the packet id it used back into m.
  MQTT::Message m = {MQTT::QOS1, false, false, 0, payload, 6};
  EXPECT_EQ(s.client.publish("out", m), Result::Success);
  EXPECT_EQ(m.id, 2);
  ASSERT_EQ(g_deliveries.size(), 1u);  // delivered inside publish
  EXPECT_EQ(g_deliveries[0].payload, "during");
  EXPECT_EQ(s.broker.finish(), "");
}

TEST(MqttClient, PublishResultsAndDiagnostics) {
  // 1000 payload bytes cannot fit the 1000-byte buffer with a header; unlike an oversized inbound
  // packet, this outbound failure leaves the session connected.
  const std::string big(1000, 'x');
  const struct {
    const char* name;
    bool connect;
    MQTT::QoS qos;
    std::string payload;
    std::vector<Step> broker;  // after the handshake
    Result rc;
    const char* printed;
    bool connectedAfter;
  } cases[] = {
      {"not connected",
       false,
       MQTT::QOS0,
       "p",
       {},
       Result::NotConnected,
       "mqtt is not connected\n",
       false},
      {"too big",
       true,
       MQTT::QOS1,
       big,
       {},
       Result::BufferTooShort,
       "MQTTSerialize_publish return len <= 0\n",
       true},
      {"qos0",
       true,
       MQTT::QOS0,
       "p",
       {FakeBroker::expect(publishPacket("t", "p"))},
       Result::Success,
       "",
       true},
      {"qos1 acknowledged",
       true,
       MQTT::QOS1,
       "p",
       {FakeBroker::expect(publishPacket("t", "p", 1, 1)), FakeBroker::send(puback(1))},
       Result::Success,
       "qos == QOS1\nwaitfor(PUBACK, timer) == PUBACK\n",
       true},
      {"qos1 without PUBACK",
       true,
       MQTT::QOS1,
       "p",
       {FakeBroker::expect(publishPacket("t", "p", 1, 1))},
       Result::Timeout,
       "qos == QOS1\nwaitfor(PUBACK, timer) != PUBACK\n",
       false},
      // Refused before sending: the broker gets nothing.
      {"qos2 refused", true, MQTT::QOS2, "p", {}, Result::Qos2Unsupported, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The "not connected" case gets its script without a handshake and never connects.
    Session<> s(c.connect ? connected(c.broker) : c.broker, 300);
    if (c.connect) {
      ASSERT_EQ(s.connect(), Result::Success);
    }
    std::string payload = c.payload;
    // The payload points into a local copy, since the message takes a non-const pointer and c is
    // const.
    MQTT::Message m = {c.qos, false, false, 0, &payload[0], payload.size()};
    testing::internal::CaptureStdout();
    Result rc = s.client.publish("t", m);
    // Flushes buffered stdout so everything publish printed is in the capture before it is read.
    std::fflush(stdout);
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(rc, c.rc);
    EXPECT_EQ(s.client.isConnected(), c.connectedAfter);
    EXPECT_EQ(s.broker.finish(), "");
  }
}

// A refused QoS 2 publish takes no packet id and leaves the session as it
// was: the next QoS 1 publish goes out with id 1 and is acknowledged.
TEST(MqttClient, OutboundQos2IsRefusedBeforeSending) {
  // The script expects only the QoS 1 publish with id 1; any bytes from the QoS 2 attempt would
  // fail finish.
  Session<> s(connected({
      FakeBroker::expect(publishPacket("t", "one", 1, 1)),
      FakeBroker::send(puback(1)),
  }));
  ASSERT_EQ(s.connect(), Result::Success);
  char two[] = "two";
  MQTT::Message m2 = {MQTT::QOS2, false, false, 0, two, 3};
  EXPECT_EQ(s.client.publish("t", m2), Result::Qos2Unsupported);
  // The refused publish leaves the id untouched at 0.
  EXPECT_EQ(m2.id, 0);
  EXPECT_TRUE(s.client.isConnected());
  char one[] = "one";
  MQTT::Message m1 = {MQTT::QOS1, false, false, 0, one, 3};
  EXPECT_EQ(s.client.publish("t", m1), Result::Success);
  EXPECT_EQ(m1.id, 1);
  EXPECT_EQ(s.broker.finish(), "");
}

// ---- Keep-alive and disconnect ----------------------------------------------------

// Keep-alive 1 s: an idle client pings; an answered ping keeps the session, a
// ping left unanswered for a keep-alive period closes it (and only one ping is
// ever outstanding: a second unanswered one would be an unexpected byte).
TEST(MqttClient, KeepAlivePingsWhenIdleAndClosesWithoutPingresp) {
  // Keep-alive 1 s on both sides: ping answered, then a second ping left unanswered until the
  // client gives up.
  Session<> s(connected(
      {FakeBroker::expect(kPingreq), FakeBroker::send(kPingresp), FakeBroker::expect(kPingreq)},
      1));
  ASSERT_EQ(s.connect(1), Result::Success);
  auto start = Clock::now();
  Result rc = Result::Success;
  while (s.client.isConnected() && msSince(start) < 8000) rc = s.client.yield(100);
  EXPECT_FALSE(s.client.isConnected());
  // The unanswered ping ends the last yield with Timeout.
  EXPECT_EQ(rc, Result::Timeout);
  EXPECT_GE(msSince(start), 2000);  // two idle periods and an unanswered wait
  EXPECT_EQ(s.broker.finish(), "");
}

// A transport over IPStack whose link can stall: once `budget` is set, it
// sends that many more bytes, then nothing (a full socket buffer).
struct StallingNet {
  // Reads pass straight through; only writes are throttled.
  IPStack net;
  // Counts down with each write once set; at 0 every write sends nothing.
  int budget = -1;  // bytes still let through; -1: no stall
  int read(unsigned char* buffer, int len, int timeout_ms) {
    return net.read(buffer, len, timeout_ms);
  }
  int write(unsigned char* buffer, int len, int timeout_ms) {
    // No stall: writes go through unchanged.
    if (budget < 0) return net.write(buffer, len, timeout_ms);
    // A write larger than the budget is cut short: len 2 with budget 1 sends one byte and returns
    // 1.
    int n = std::min(len, budget);
    if (n == 0) {
      // With nothing left to send it waits like a blocked socket, but at most 50 ms and at least
      // 1: timeout 1000 waits 50 ms, timeout 0 waits 1 ms.
      std::this_thread::sleep_for(std::chrono::milliseconds(std::min(std::max(timeout_ms, 1), 50)));
      return 0;
    }
    // Debits only the bytes handed on, so a later write sees what remains.
    budget -= n;
    return net.write(buffer, n, timeout_ms);
  }
};

// A PINGREQ cut short by a stalled link: the session is closed at once, and
// no later packet follows the stale byte once the link flows again.
TEST(MqttClient, PingCutShortClosesTheSessionAndNothingFollowsIt) {
  // After a handshake with keep-alive 1 the broker expects just the first PINGREQ byte, 0xC0; a
  // second byte or any later packet would be unexpected.
  FakeBroker broker(connected({FakeBroker::expect({0xC0})}, 1));
  StallingNet net;
  // Built without Session so the client can use StallingNet as its transport.
  MQTT::Client<StallingNet, Countdown, 1000, 500> client(net, 5000);
  ASSERT_EQ(net.net.connect("127.0.0.1", broker.port()), 0);
  MQTTPacket_connectData options = agentOptions(1);
  ASSERT_EQ(client.connect(options), Result::Success);
  // Set after connect so the handshake goes through whole; from here on only one more byte leaves.
  net.budget = 1;

  auto start = Clock::now();
  Result rc = Result::Success;
  while (client.isConnected() && msSince(start) < 6000) rc = client.yield(100);
  EXPECT_FALSE(client.isConnected()) << "the half-sent ping was ignored";
  EXPECT_EQ(rc, Result::Timeout);

  // The link flows again, but the session is already closed, so publish must send nothing after
  // the stray 0xC0.
  net.budget = -1;
  char payload[] = "report";
  MQTT::Message m = {MQTT::QOS0, false, false, 0, payload, sizeof payload - 1};
  EXPECT_EQ(client.publish("kv30/screen/cloud/heartbeat", m), Result::NotConnected);
  EXPECT_EQ(broker.finish(), "");
}

TEST(MqttClient, DisconnectSendsDisconnectAndClosesTheSession) {
  // The only step after the handshake is the two-byte DISCONNECT, 0xE0 0x00.
  Session<> s(connected({FakeBroker::expect(kDisconnect)}));
  ASSERT_EQ(s.connect(), Result::Success);
  EXPECT_EQ(s.client.disconnect(), Result::Success);
  EXPECT_FALSE(s.client.isConnected());
  EXPECT_EQ(s.broker.finish(), "");
}

}  // namespace
