// Inbound dispatch: verification of each command and the choice of handler.
#include "protocol/dispatch.h"

#include <stdio.h>
#include <string.h>

#include <string>

#include "device/diagnostics.h"
#include "device/player_outbox.h"
#include "protocol/commands.h"

namespace msg = lumora::cloud::msg;

namespace {

void logArrival(const MQTTString& topic, const MQTT::Message& message) {
  const std::string topicText = printableText(
      topic.lenstring.data, topic.lenstring.len > 0 ? static_cast<size_t>(topic.lenstring.len) : 0);
  printf("%s\t", topicText.c_str());
  printf("Message qos %d, retained %d, dup %d, packetid %d\n", message.qos, message.retained,
         message.dup, message.id);
  logInfo() << "messageArrived topicName=" << topicText << ", qos=" << static_cast<int>(message.qos)
            << ", retained=" << message.retained << ", dup=" << message.dup
            << ", packetid=" << message.id;
}

// Calls a handler that takes the topic with the topic as a NUL-terminated
// text. A topic that does not fit the 256-byte buffer is refused, never cut.
void callWithTopic(const CommandRow& row, const Payload* payload, const MQTTString& topic) {
  char szTopic[256] = {0};
  if (topic.lenstring.len < 0 || topic.lenstring.len >= static_cast<int>(sizeof szTopic)) {
    puts("topic too long, message dropped");
    logError() << "topic too long (" << topic.lenstring.len << " bytes), message dropped";
    return;
  }
  memcpy(szTopic, topic.lenstring.data, static_cast<size_t>(topic.lenstring.len));
  row.topicHandler(payload, szTopic);
}

// A payload's copy that starts on an 8-byte boundary; it holds any payload
// that fits the client's 1000-byte packet buffer.
struct AlignedPayload {
  alignas(8) uint8_t bytes[1000];
};

// Copies the payload into `copy`; null when there is no payload or it does
// not fit.
const uint8_t* alignedPayload(const MQTT::Message& message, AlignedPayload& copy) {
  if (message.payload == nullptr || message.payloadlen == 0 ||
      message.payloadlen > sizeof copy.bytes)
    return nullptr;
  memcpy(copy.bytes, message.payload, message.payloadlen);
  return copy.bytes;
}

// A union tag whose table is missing passes verification; no handler is
// called for it. Printed as "dp is null, type_as_<Table> fail" and logged at
// ERROR with the row's ending.
void reportMissingTable(const CommandRow& row) {
  char text[96] = {0};
  snprintf(text, sizeof text, "dp is null, type_as_%s fail", msg::EnumNamePayloads(row.tag));
  puts(text);
  logError() << text << row.missingTableLogEnding;
}

}  // namespace

void messageArrived(MQTT::MessageData& md) {
  MQTT::Message& message = md.message;
  logArrival(md.topicName, message);

  // FlatBuffers reads its scalars in place and needs the buffer to start on
  // an 8-byte boundary, but an MQTT payload starts wherever its topic ends.
  // On 32-bit ARM a misaligned 64-bit field is loaded with LDRD, which
  // faults (SIGBUS, or a slow kernel fix-up): verify and read an aligned copy.
  // The copy lives on this call's stack: the handler reads it only during
  // the call, as it does the client's read buffer.
  AlignedPayload copy;
  const uint8_t* buffer = alignedPayload(message, copy);
  flatbuffers::Verifier verifier(buffer, message.payloadlen);
  if (buffer == nullptr || !msg::VerifyPayloadBuffer(verifier)) {
    puts("VerifyPayloads fail");
    logError() << "VerifyPayloads fail!";
    return;
  }
  const Payload* payload = msg::GetPayload(buffer);
  if (payload == nullptr) {
    puts("payload is null, GetPayload fail");
    logError() << "payload is null, GetPayload fail!";
    return;
  }
  const CommandRow* row = findCommandByTag(payload->type_type());
  if (row == nullptr) {
    printAndLogError("Invalid payload Type!");
    return;
  }
  printAndLogInfo("payload->type_type() == lumora::cloud::msg::Payloads_%s",
                  msg::EnumNamePayloads(row->tag));
  if (payload->type() == nullptr) {
    reportMissingTable(*row);
    return;
  }
  if (row->topicHandler)
    callWithTopic(*row, payload, md.topicName);
  else
    row->handler(payload);
  // The texts the handler left for the players leave now, not at the end of
  // the main loop's pass.
  sendPlayerOutbox();
}
