// Every row of the command table, dispatched on the sandboxed device with a
// payload whose tag names the row's table but holds none: the dispatch prints
// and logs the diagnostic from the row, and nothing reaches the handler (no
// file, cron table, queue text or program changes).
#include <gtest/gtest.h>

#include <map>
#include <string>

#include "device_inside.h"
#include "mqtt/client.h"
#include "protocol/commands.h"
#include "protocol/dispatch.h"

namespace {

using namespace devicetest;

// Every regular file under the directories a handler may touch, with its
// contents.
std::map<std::string, std::string> deviceFiles() {
  std::map<std::string, std::string> files;
  for (const char* root : {"/customer", "/upgrade", "/etc/crontabs", "/var/spool/cron"})
    for (const std::string& path : listTree(root))
      if (std::optional<std::string> content = readFile(path)) files[path] = *content;
  return files;
}

// The message whose payload has the tag `type` and no table.
std::vector<uint8_t> tagOnly(msg::Payloads type) {
  flatbuffers::FlatBufferBuilder builder;
  builder.Finish(msg::CreatePayload(builder, type, 0));
  return std::vector<uint8_t>(builder.GetBufferPointer(), builder.GetBufferPointer() + builder.GetSize());
}

class MissingTableTest : public DeviceTest, public ::testing::WithParamInterface<size_t> {
 protected:
  void SetUp() override {
    DeviceTest::SetUp();
    for (const char* table : {"/etc/crontabs/root", "/var/spool/cron/crontabs/root"}) writeFile(table, "old\n");
    writeFile("/customer/groupId.ini", "[screen]\ngroupId=7\nscreenNumber=2\n");
    startPlayers("demo ssplayer crond");
  }
};

TEST_P(MissingTableTest, IsReportedFromTheRowAndReachesNoHandler) {
  const CommandRow& row = commandTable[GetParam()];
  if (!inThisProgram(row)) GTEST_SKIP() << row.word << " is not in this program";
  const std::string table = msg::EnumNamePayloads(row.tag);
  // Broadcast's line has always been logged without the "!".
  const std::string logEnding = row.tag == msg::Payloads_Broadcast ? "" : "!";
  std::string topic = std::string("A1/screen/lumora/cloud/") + row.word + "[-flat]/kv30";
  std::vector<uint8_t> bytes = tagOnly(row.tag);
  const auto before = deviceFiles();

  MQTTString topicName = MQTTString_initializer;
  topicName.lenstring.data = &topic[0];
  topicName.lenstring.len = static_cast<int>(topic.size());
  MQTT::Message message{MQTT::QOS1, false, false, 7, bytes.data(), bytes.size()};
  MQTT::MessageData md(topicName, message);
  Output out = capture([&] { messageArrived(md); });

  const std::string chosen = "payload->type_type() == lumora::cloud::msg::Payloads_" + table;
  const std::string diagnostic = "dp is null, type_as_" + table + " fail";
  EXPECT_EQ(out.printed, topic + "\tMessage qos 1, retained 0, dup 0, packetid 7\n" + chosen + "\n" + diagnostic + "\n");
  EXPECT_EQ(out.logLines(), (Lines{"INFO messageArrived topicName=" + topic + ", qos=1, retained=0, dup=0, packetid=7",
                                   "INFO " + chosen, "ERROR " + diagnostic + logEnding}));
  EXPECT_EQ(deviceFiles(), before);
  Effects e = collectEffects();
  EXPECT_TRUE(e.demo.empty() && e.ssplayer.empty() && e.screenConfig.empty());
  EXPECT_TRUE(e.programs.empty()) << e.programs.front();
  EXPECT_TRUE(processRuns("crond"));
}

INSTANTIATE_TEST_SUITE_P(EveryCommand, MissingTableTest, ::testing::Range<size_t>(0, commandCount),
                         [](const ::testing::TestParamInfo<size_t>& testInfo) {
                           return std::string(commandTable[testInfo.param].word);
                         });

}  // namespace
