// Texts from the cloud on the console and in the log, on the sandboxed
// device: every handler that prints or logs a text of its command shows it on
// one line with its control characters escaped, so a command cannot add a
// record of its own choosing; every other byte passes unchanged.
#include <gtest/gtest.h>

#include <functional>
#include <string>

#include "device_inside.h"
#include "handlers/handlers.h"

namespace {

using namespace devicetest;

// A text that tries to forge a log record, with other control characters
// around it, then bytes that pass unchanged: UTF-8 and a backslash.
const char kHostileBytes[] = "A\nERROR forged record\r\t\x1b[2J\x7f\x01\0caf\xc3\xa9\\z";
const std::string kHostile(kHostileBytes, sizeof kHostileBytes - 1);
const std::string kShown = "A\\nERROR forged record\\r\\t\\x1B[2J\\x7F\\x01\\x00caf\xc3\xa9\\z";

flatbuffers::Offset<flatbuffers::String> hostile(flatbuffers::FlatBufferBuilder& b) { return b.CreateString(kHostile); }

Command upgrade(bool withReply) {
  return buildCommand(msg::Payloads_Upgrade, [&](flatbuffers::FlatBufferBuilder& b) {
    auto deviceid = hostile(b), softver = hostile(b), targetpath = hostile(b), url = hostile(b), reason = hostile(b);
    auto reply = withReply ? hostile(b) : flatbuffers::Offset<flatbuffers::String>();
    return msg::CreateUpgrade(b, deviceid, softver, targetpath, 0, 1, url, reply, msg::Result_Success, reason).Union();
  });
}

Command broadcast() {
  return buildCommand(msg::Payloads_Broadcast, [](flatbuffers::FlatBufferBuilder& b) {
    auto url = hostile(b), filename = hostile(b), reply = hostile(b), reason = hostile(b);
    return msg::CreateBroadcast(b, 1, 2, 3, url, filename, reply, msg::Result_Success, reason).Union();
  });
}

Command leaveGroup() {
  return buildCommand(msg::Payloads_SetScreenGroupIDAndNO, [](flatbuffers::FlatBufferBuilder& b) {
    return msg::CreateSetScreenGroupIDAndNO(b, hostile(b), 0, 0).Union();
  });
}

Command sleepSchedule() {
  return buildCommand(msg::Payloads_SetSleepSchedule, [](flatbuffers::FlatBufferBuilder& b) {
    return msg::CreateSetSleepSchedule(b, hostile(b), 0, 0).Union();
  });
}

struct TextCase {
  const char* name;
  std::function<Command()> command;
  void (*handler)(const Payload*);
};

void downloadPictureWithoutTopic(const Payload* p) { downloadPictureMsgProcess(p, "t"); }
void downloadVideoWithoutTopic(const Payload* p) { downloadVideoMsgProcess(p, "t"); }

const TextCase kCases[] = {
    {"setplaymode", [] { return setPlayMode(3, 0, 0, kHostile); }, setPlayModeMsgProcess},
    {"playsync", [] { return playSync(5, kHostile); }, playSyncMsgProcess},
    {"downloadpicture", [] { return downloadPicture(kHostile, 1, kHostile, 9, kHostile); },
     downloadPictureWithoutTopic},
    {"downloadvideo", [] { return downloadVideo(kHostile, 1, kHostile, 9, kHostile); }, downloadVideoWithoutTopic},
    {"delpicture", [] { return delPicture(3, kHostile); }, delPictureMsgProcess},
    {"delvideo", [] { return delVideo(3, kHostile); }, delVideoMsgProcess},
    {"setbrightness", [] { return setBrightness(3, kHostile); }, setBrightnessMsgProcess},
    {"setcolortemp", [] { return setColorTemp(3, kHostile); }, setColorTempMsgProcess},
    {"turnon", [] { return turnOn(0, kHostile); }, turnOnMsgProcess},
    {"setvolume", [] { return setVolume(3, kHostile); }, setVolumeMsgProcess},
    {"setsleepschedule", sleepSchedule, setSleepScheduleMsgProcess},
    {"setscreengroupidandno", leaveGroup, setScreenGroupIDAndNOMsgProcess},
    {"upgrade", [] { return upgrade(true); }, upgradeMsgProcess},
    {"upgrade without reply", [] { return upgrade(false); }, upgradeMsgProcess},
    {"broadcast", broadcast, broadcastMsgProcess},
};

// The first control character of `text` other than the line feeds that end
// its lines, or "" when there is none.
std::string strayControlCharacter(const std::string& text) {
  for (char c : text)
    if ((static_cast<unsigned char>(c) < 0x20 && c != '\n') || c == 0x7f) return std::string(1, c);
  return "";
}

bool anyLineStartsWith(const std::string& text, const std::string& start) {
  return text.rfind(start, 0) == 0 || text.find("\n" + start) != std::string::npos;
}

TEST_F(DeviceTest, CommandTextsArePrintedAndLoggedOnOneLineEscaped) {
  for (const TextCase& c : kCases) {
    SCOPED_TRACE(c.name);
    resetDevice();
    Command command = c.command();
    Output out = capture([&] { c.handler(command.payload()); });

    EXPECT_NE(out.printed.find(kShown), std::string::npos) << out.printed;
    EXPECT_NE(out.logged.find(kShown), std::string::npos) << out.logged;
    EXPECT_EQ(strayControlCharacter(out.printed), "") << out.printed;
    EXPECT_EQ(strayControlCharacter(out.logged), "") << out.logged;
    EXPECT_FALSE(anyLineStartsWith(out.printed, "ERROR forged")) << out.printed;
    EXPECT_FALSE(anyLineStartsWith(out.logged, "ERROR forged")) << out.logged;
  }
}

}  // namespace
