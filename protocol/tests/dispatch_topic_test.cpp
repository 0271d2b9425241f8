// The dispatch's topic on the sandboxed device: a download command on a topic
// that fits the handlers' 256-byte buffer reaches its handler whole; a longer
// topic is refused, never cut; a topic is printed on one line.
#include <gtest/gtest.h>
#include <stdio.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "mqtt/client.h"
#include "protocol/dispatch.h"
#include "tesela_generated.h"

namespace {

namespace msg = lumora::cloud::msg;

std::vector<uint8_t> downloadPicture() {
  flatbuffers::FlatBufferBuilder fbb;
  auto table = msg::CreateDownloadPictureDirect(fbb, "s1", "http://h/p.jpg", "p.jpg", 2, 1);
  fbb.Finish(msg::CreatePayload(fbb, msg::Payloads_DownloadPicture, table.Union()));
  return std::vector<uint8_t>(fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize());
}

// Standard output while the message on `topic` is dispatched.
std::string dispatch(std::string topic) {
  // Must outlive messageArrived, because the message below points into this vector rather than
  // holding its own bytes; topic is a by-value copy, so &topic[0] points at this call's own
  // string.
  std::vector<uint8_t> payload = downloadPicture();
  MQTTString topicName = MQTTString_initializer;
  topicName.lenstring.data = &topic[0];
  topicName.lenstring.len = static_cast<int>(topic.size());
  MQTT::Message message{MQTT::QOS1, false, false, 7, payload.data(), payload.size()};
  MQTT::MessageData md(topicName, message);

  // Flushed before the redirect so output buffered by earlier tests goes to the real stdout and
  // not into this capture.
  fflush(stdout);
  FILE* capture = tmpfile();
  int saved = dup(fileno(stdout));
  // From here on, file descriptor 1 is the temporary file, so everything messageArrived prints
  // lands there.
  dup2(fileno(capture), fileno(stdout));
  messageArrived(md);
  // Flushed before restoring, or output still in the stdio buffer would reach the terminal instead
  // of the capture.
  fflush(stdout);
  dup2(saved, fileno(stdout));
  close(saved);
  std::string out;
  rewind(capture);
  for (int c; (c = fgetc(capture)) != EOF;) out += static_cast<char>(c);
  fclose(capture);
  return out;
}

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

TEST(DispatchTopic, DownloadHandlersGetTopicsThatFitAndNoneThatDoNot) {
  system("mkdir -p /customer/picture /customer/picture_cache");
  // 255 characters plus the terminating NUL fill a 256-byte buffer exactly.
  const std::string fits(255, 't');
  std::string out = dispatch(fits);
  EXPECT_TRUE(contains(out, "payload->type_type() == lumora::cloud::msg::Payloads_DownloadPicture\n"));
  // The handler prints "fileName = ", so its presence shows that the download handler ran.
  EXPECT_TRUE(contains(out, "fileName = ")) << out;

  // Cleared so that the check below sees only what the second dispatch leaves.
  system("rm -f /customer/picture_cache/*");
  // 256 characters need 257 bytes with the NUL, one more than the buffer holds.
  out = dispatch(std::string(256, 't'));
  EXPECT_TRUE(contains(out, "topic too long, message dropped\n")) << out;
  EXPECT_FALSE(contains(out, "fileName = "));
  // grep -q exits with 1 when the directory listing is empty; system returns that as the wait
  // status 256.
  EXPECT_EQ(system("ls /customer/picture_cache | grep -q ."), 256) << "no task was left";
}

TEST(DispatchTopic, TopicIsPrintedWithItsControlCharactersEscaped) {
  system("mkdir -p /customer/picture /customer/picture_cache");
  // 22 bytes: a newline, the control bytes 0x01 and 0x7F, a UTF-8 é and a backslash; all of them
  // must still print on a single line.
  std::string out = dispatch(std::string("t/\nERROR forged\x01\x7f/x\xc3\xa9\\", 22));
  // rfind at position 0 matches only a prefix. The newline becomes \n and the control bytes become
  // uppercase hex escapes, while é and the backslash pass through unchanged.
  EXPECT_EQ(out.rfind("t/\\nERROR forged\\x01\\x7F/x\xc3\xa9\\\tMessage qos 1, retained 0, dup 0, packetid 7\n", 0), 0u)
      << out;
}

}  // namespace
