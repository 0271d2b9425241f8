// The messages and topics nimbusctl produces, read back with the generated
// readers, and the JSON lines it prints for reports.

#include "cli.h"
#include "commands.h"
#include "report_json.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace nimbusctl {
namespace {

// Tests nimbusctl's library functions directly, with no process and no broker. command looks a
// CommandDef up by name and throws when findCommand returns null, so a missing command fails the
// test that asked for it. The topic tests compare commandTopic and reportTopics with literal
// strings. sendBytes takes an argument list through parseCommandLine and buildPayload and checks
// the bytes verify; the message test then reads them back through the generated msg accessors.
// finish wraps a single union member in a Payload, so the report test can give hand-built buffers
// to describeReport and compare its JSON line.
const CommandDef& command(std::string_view name) {
  const CommandDef* def = findCommand(name);
  if (!def) throw std::runtime_error("no command " + std::string(name));
  return *def;
}

TEST(NimbusctlCommands, TopicsOfEveryCommandForScreenAndGroup) {
  // A screen topic starts with the device id and has the form
  // "<id>/screen/lumora/cloud/<command>[-flat]/kv30"; a group topic uses "<n>/group/" instead.
  struct Row {
    const char* command;
    const char* screenTopic;  // for device id A12
    const char* groupTopic;   // for group 0; null: no group topic
  };
  const Row rows[] = {
      {"downloadpicture", "A12/screen/lumora/cloud/downloadpicture[-flat]/kv30",
       "0/group/lumora/cloud/downloadpicture[-flat]/kv30"},
      {"downloadvideo", "A12/screen/lumora/cloud/downloadvideo[-flat]/kv30",
       "0/group/lumora/cloud/downloadvideo[-flat]/kv30"},
      {"setplaymode", "A12/screen/lumora/cloud/setplaymode[-flat]/kv30",
       "0/group/lumora/cloud/setplaymode[-flat]/kv30"},
      {"setbrightness", "A12/screen/lumora/cloud/setbrightness[-flat]/kv30",
       "0/group/lumora/cloud/setbrightness[-flat]/kv30"},
      {"setcolortemp", "A12/screen/lumora/cloud/setcolortemp[-flat]/kv30",
       "0/group/lumora/cloud/setcolortemp[-flat]/kv30"},
      {"turnon", "A12/screen/lumora/cloud/turnon[-flat]/kv30", "0/group/lumora/cloud/turnon[-flat]/kv30"},
      {"setsleepschedule", "A12/screen/lumora/cloud/setsleepschedule[-flat]/kv30",
       "0/group/lumora/cloud/setsleepschedule[-flat]/kv30"},
      {"playsync", "A12/screen/lumora/cloud/playsync[-flat]/kv30", "0/group/lumora/cloud/playsync[-flat]/kv30"},
      {"delpicture", "A12/screen/lumora/cloud/delpicture[-flat]/kv30", "0/group/lumora/cloud/delpicture[-flat]/kv30"},
      {"delvideo", "A12/screen/lumora/cloud/delvideo[-flat]/kv30", "0/group/lumora/cloud/delvideo[-flat]/kv30"},
      {"upgrade", "A12/screen/lumora/cloud/upgrade[-flat]/kv30", "0/group/lumora/cloud/upgrade[-flat]/kv30"},
      {"broadcast", "A12/screen/lumora/cloud/broadcast[-flat]/kv30", "0/group/lumora/cloud/broadcast[-flat]/kv30"},
      {"setscreengroupidandno", "A12/screen/lumora/cloud/setscreengroupidandno[-flat]/kv30", nullptr},
      {"setvolume", "A12/screen/lumora/cloud/setvolume[-flat]/kv30", "0/group/lumora/cloud/setvolume[-flat]/kv30"},
  };
  // The table must hold exactly these 14 commands, so adding a command fails here until a row for
  // it is added.
  ASSERT_EQ(commandTable().size(), std::size(rows));
  for (const Row& row : rows) {
    SCOPED_TRACE(row.command);
    const CommandDef& def = command(row.command);
    EXPECT_EQ(commandTopic(def, Target{std::string("A12"), std::nullopt}), row.screenTopic);
    // hasGroupTopic must agree with the row: setscreengroupidandno is the only row with a null
    // group topic. That is also why the CLI refuses --group for it.
    ASSERT_EQ(def.hasGroupTopic, row.groupTopic != nullptr);
    if (row.groupTopic) {
      // Group 0 is accepted here, in line with the CLI's --group range starting at 0.
      EXPECT_EQ(commandTopic(def, Target{std::nullopt, 0}), row.groupTopic);
    }
  }
}

TEST(NimbusctlCommands, ReportTopicsForOneScreenOrAll) {
  // Report topics put kv30 first and the device id last, one topic for each of the four report
  // kinds, in this order.
  EXPECT_EQ(reportTopics("A12"), (std::vector<std::string>{
                                     "kv30/screen/cloud/heartbeat[-flat]/A12",
                                     "kv30/screen/cloud/status[-flat]/A12",
                                     "kv30/screen/cloud/checkupgrade[-flat]/A12",
                                     "kv30/screen/cloud/screengroupstatus[-flat]/A12",
                                 }));
  // "+" stands in the id slot as the MQTT single-level wildcard, so one subscription covers every
  // screen.
  EXPECT_EQ(reportTopics("+").back(), "kv30/screen/cloud/screengroupstatus[-flat]/+");
}

// Parses a send command line, builds its message and returns its bytes,
// checked to verify as a Payload.
std::vector<uint8_t> sendBytes(const std::vector<std::string>& args) {
  const Request request = parseCommandLine(args);
  const auto* send = std::get_if<SendRequest>(&request);
  if (!send) throw std::runtime_error("not a send request");
  std::vector<uint8_t> bytes = buildPayload(*send->command, send->fields);
  if (!verifiesAsPayload(bytes.data(), bytes.size())) throw std::runtime_error("does not verify");
  return bytes;
}

// Turns a missing string field into "<absent>", so tests can tell an absent field from an empty
// one.
std::string str(const flatbuffers::String* s) { return s ? s->str() : "<absent>"; }

TEST(NimbusctlCommands, BuiltMessagesReadBackWithTheirFields) {
  struct Case {
    std::vector<std::string> args;
    std::function<void(const msg::Payload&)> check;  // on the verified root
  };
  const Case cases[] = {
      {{"send", "--screen", "A12", "setsleepschedule", "--wakeup", "07:30", "--sleep", "22:05"},
       [](const msg::Payload& p) {
         // The union tag is checked before the typed accessor. ASSERT stops the lambda when the
         // tag is wrong, so later lines never dereference a null table.
         ASSERT_EQ(p.type_type(), msg::Payloads_SetSleepSchedule);
         const auto* t = p.type_as_SetSleepSchedule();
         ASSERT_NE(t, nullptr);
         // A time of day packs hours into the high byte and minutes into the low byte: 07:30 gives
         // 0x07 and 0x1E (30), that is 0x071E. Likewise 22:05 gives 0x16 (22) and 0x05.
         EXPECT_EQ(t->wakeuptime(), 0x071E);
         EXPECT_EQ(t->sleeptime(), 0x1605);
         // screenid was never passed as a field; for a --screen target it is filled in from the
         // device id. reply was not given and stays absent.
         EXPECT_EQ(str(t->screenid()), "A12");
         EXPECT_EQ(str(t->reply()), "<absent>");
       }},
      {{"send", "--group", "5", "downloadpicture", "--url", "http://h/a.jpg", "--name", "a.jpg", "--num", "-1",
        "--tmstamp", "1700000000123", "--result", "failure"},
       [](const msg::Payload& p) {
         const auto* t = p.type_as_DownloadPicture();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(str(t->url()), "http://h/a.jpg");
         EXPECT_EQ(str(t->name()), "a.jpg");
         // --num takes a signed 32-bit value, so -1 is accepted. --result takes the words success
         // and failure as well as 0 and 1.
         EXPECT_EQ(t->num(), -1);
         EXPECT_EQ(t->tmstamp(), 1700000000123);
         EXPECT_EQ(t->result(), msg::Result_Failure);
         EXPECT_EQ(str(t->screenid()), "<absent>") << "a group has no screen id to fill in";
       }},
      {{"send", "--screen", "A12", "upgrade", "--softver", "1.0.0.10", "--url", "http://h/SStarOta.bin.gz", "--reply",
        "d41d8cd98f00b204e9800998ecf8427e", "--upgradetype=2"},
       [](const msg::Payload& p) {
         const auto* t = p.type_as_Upgrade();
         ASSERT_NE(t, nullptr);
         // For upgrade, the target id lands in the deviceid field.
         EXPECT_EQ(str(t->deviceid()), "A12");
         EXPECT_EQ(str(t->softver()), "1.0.0.10");
         EXPECT_EQ(str(t->url()), "http://h/SStarOta.bin.gz");
         EXPECT_EQ(str(t->reply()), "d41d8cd98f00b204e9800998ecf8427e");
         EXPECT_EQ(t->upgradetype(), 2);
       }},
      {{"send", "--screen", "A12", "setscreengroupidandno", "--screenid", "other", "--no", "4294967297", "--groupid",
        "-1"},
       [](const msg::Payload& p) {
         const auto* t = p.type_as_SetScreenGroupIDAndNO();
         ASSERT_NE(t, nullptr);
         // An explicit --screenid replaces the id that --screen would otherwise fill in.
         EXPECT_EQ(str(t->screenid()), "other");
         // 4294967297 is 2^32 + 1, so this passes only if NO holds more than 32 bits.
         EXPECT_EQ(t->NO(), 4294967297);
         EXPECT_EQ(t->groupId(), -1);
       }},
      {{"send", "--screen", "A12", "broadcast", "--type", "3", "--mode", "-2", "--value", "-9223372036854775808",
        "--filename", "f"},
       [](const msg::Payload& p) {
         const auto* t = p.type_as_Broadcast();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->type(), 3);
         EXPECT_EQ(t->mode(), -2);
         // The lowest 64-bit value parses and is stored exactly, matching the out-of-range check
         // one step past the upper limit.
         EXPECT_EQ(t->value(), INT64_MIN);
         EXPECT_EQ(str(t->filename()), "f");
       }},
      {{"send", "--screen", "A12", "setvolume", "--value", "30", "--reason", ""},
       [](const msg::Payload& p) {
         const auto* t = p.type_as_SetVolume();
         ASSERT_NE(t, nullptr);
         EXPECT_EQ(t->value(), 30);
         EXPECT_EQ(str(t->reason()), "") << "an empty text is still sent";
       }},
  };
  for (const Case& c : cases) {
    // args[3] is the command name in every case, since each line starts with send and a two-word
    // target.
    SCOPED_TRACE(c.args[3]);
    const std::vector<uint8_t> bytes = sendBytes(c.args);
    // GetPayload does no checking of its own; it is safe here only because sendBytes already
    // verified the bytes.
    c.check(*msg::GetPayload(bytes.data()));
  }
}

// Finishes the builder with a Payload holding one union member and copies the finished bytes out
// of the builder's buffer, as a message would arrive from the broker.
std::vector<uint8_t> finish(flatbuffers::FlatBufferBuilder& fbb, msg::Payloads type, flatbuffers::Offset<void> member) {
  fbb.Finish(msg::CreatePayload(fbb, type, member));
  return {fbb.GetBufferPointer(), fbb.GetBufferPointer() + fbb.GetSize()};
}

TEST(NimbusctlReports, JsonLines) {
  struct Case {
    std::string topic;
    std::function<std::vector<uint8_t>()> bytes;  // the report as received
    std::string json;
  };
  const Case cases[] = {
      {"kv30/screen/cloud/status[-flat]/A12",
       [] {
         flatbuffers::FlatBufferBuilder fbb;
         const auto version = fbb.CreateString("1.0 \"beta\"\n");
         // The fifth argument is the offset of the ip string; 0 leaves it unset, and the JSON
         // shows it as null.
         const auto status = msg::CreateStatus(fbb, 1, 1700000000000, version, 0, 1920, 1080, 1, 7, 2, 0, 10, 30);
         return finish(fbb, msg::Payloads_Status, status.Union());
       },
       "{\"topic\":\"kv30/screen/cloud/status[-flat]/A12\",\"report\":\"Status\",\"status\":1,"
       "\"time\":1700000000000,\"version\":\"1.0 \\\"beta\\\"\\u000a\",\"ip\":null,"
       "\"horizpixel\":1920,\"vertpixel\":1080,\"playmode\":1,\"brightness\":7,\"colortem\":2,"
       "\"SN\":0,\"carouseltime\":10,\"volume\":30}"},
      {"t",
       [] {
         flatbuffers::FlatBufferBuilder fbb;
         const auto group = msg::CreateScreenGroupStatusDirect(fbb, "A12", 3, -1);
         return finish(fbb, msg::Payloads_ScreenGroupStatus, group.Union());
       },
       "{\"topic\":\"t\",\"report\":\"ScreenGroupStatus\",\"screenid\":\"A12\",\"NO\":3,\"groupId\":-1}"},
      {"t",
       [] {
         flatbuffers::FlatBufferBuilder fbb;
         // A command is a valid Payload but not a report; describeReport names its type under "not
         // a report" rather than failing to parse it.
         const auto command = msg::CreateSetBrightness(fbb, 0, 7);
         return finish(fbb, msg::Payloads_SetBrightness, command.Union());
       },
       "{\"topic\":\"t\",\"error\":\"not a report\",\"type\":\"SetBrightness\"}"},
      {"t", [] { return std::vector<uint8_t>{0xFF, 0xFF, 0xFF, 0x7F, 1, 2, 3, 4}; },
       "{\"topic\":\"t\",\"error\":\"payload does not verify\",\"size\":8}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::vector<uint8_t> bytes = c.bytes();
    EXPECT_EQ(describeReport(c.topic, bytes.data(), bytes.size()), c.json);
  }
  // A null pointer with size 0 gets the same verify error, with size 0, rather than being read.
  EXPECT_EQ(describeReport("t", nullptr, 0), "{\"topic\":\"t\",\"error\":\"payload does not verify\",\"size\":0}");
}

}  // namespace
}  // namespace nimbusctl
