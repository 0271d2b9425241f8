// Fuzz target: every MQTT deserialiser, and the client's read cycle, on
// arbitrary bytes. A read or write outside the buffers is the fault sought
// (the sanitisers report it); the decoded values must also stay inside the
// input.
#include <stddef.h>
#include <stdint.h>
#include <string.h>

#include <algorithm>
#include <vector>

#include "mqtt/client.h"
#include "mqtt/countdown.h"
#include "mqtt/packet.h"

namespace {

// Feeds a CONNACK and then the fuzz input to the client; takes every write.
// The input must outlive it.
class ScriptedNetwork {
 public:
  ScriptedNetwork(const uint8_t* data, size_t size) : data_(data), size_(size) {}
  int read(unsigned char* buffer, int len, int) {
    const size_t total = sizeof kConnack + size_;
    if (pos_ >= total) return -1;  // end of input: the peer is gone
    size_t n = std::min(static_cast<size_t>(len), total - pos_);
    for (size_t i = 0; i < n; i++, pos_++)
      buffer[i] = pos_ < sizeof kConnack ? kConnack[pos_] : data_[pos_ - sizeof kConnack];
    return static_cast<int>(n);
  }
  int write(unsigned char*, int len, int) { return len; }

 private:
  static constexpr uint8_t kConnack[] = {0x20, 0x02, 0x00, 0x00};
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
};

// Where the handler leaves what it read, so the reads cannot be optimised away.
volatile uint8_t sink;

void onMessage(MQTT::MessageData& md) {
  // The topic and payload must lie inside the read buffer: touch every byte.
  for (int i = 0; i < md.topicName.lenstring.len; i++) sink = sink ^ md.topicName.lenstring.data[i];
  const uint8_t* p = static_cast<const uint8_t*>(md.message.payload);
  for (size_t i = 0; i < md.message.payloadlen; i++) sink = sink ^ p[i];
}

void deserialiseAll(const uint8_t* data, size_t size) {
  std::vector<unsigned char> buf(data, data + size);  // exact size: overreads are caught
  int len = static_cast<int>(size);
  unsigned char sessionPresent, rc, dup, retained, type;
  unsigned short id;
  int qos, payloadlen, count, granted[4], value;
  MQTTString topic = MQTTString_initializer;
  unsigned char* payload = nullptr;
  MQTTDeserialize_connack(&sessionPresent, &rc, buf.data(), len);
  if (MQTTDeserialize_publish(&dup, &qos, &retained, &id, &topic, &payload, &payloadlen, buf.data(),
                              len) == MQTT::Result::Success) {
    unsigned char* end = buf.data() + size;
    if (topic.lenstring.data + topic.lenstring.len > reinterpret_cast<char*>(end) ||
        payload + payloadlen > end)
      __builtin_trap();
  }
  MQTTDeserialize_suback(&id, 4, &count, granted, buf.data(), len);
  MQTTDeserialize_unsuback(&id, buf.data(), len);
  MQTTDeserialize_ack(&type, &dup, &id, buf.data(), len);
  MQTTPacket_decodeBuf(buf.data(), len, &value, &count);
}

void runClient(const uint8_t* data, size_t size) {
  ScriptedNetwork network(data, size);
  MQTT::Client<ScriptedNetwork, Countdown, 1000, 4> client(network, 50);
  MQTTPacket_connectData options = MQTTPacket_connectData_initializer;
  options.clientID.cstring = "pad_fuzz";
  if (client.connect(options) != MQTT::Result::Success) return;
  client.subscribe("a/+/c", MQTT::QOS1, onMessage);
  client.subscribe("#", MQTT::QOS1, onMessage);
  for (int i = 0; i < 64 && client.isConnected(); i++) client.yield(0);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  deserialiseAll(data, size);
  runClient(data, size);
  return 0;
}
