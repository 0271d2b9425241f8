// Firmware upgrade and broadcast on the device: the hand-over files under
// /upgrade and the OTA launcher.
#include <gtest/gtest.h>

#include <optional>

#include "device_inside.h"
#include "handlers/handlers.h"

using namespace devicetest;

namespace {

const char kVersionFile[] = "/software/version.ini";
const char kMd5File[] = "/upgrade/ota_md5";
const char kUrlFile[] = "/upgrade/ota_url";
// Digest text passed through unchanged; tests only check that it reaches the digest file byte for
// byte.
const char kDigest[] = "d41d8cd98f00b204e9800998ecf8427e";
const char kUrl[] = "http://ota.example.com/fw/SStarOta.bin.gz";
const std::vector<std::string> kLauncherStarted{"/upgrade/ota_launcher"};

// Fields of an Upgrade command; nullopt leaves a string out.
struct UpgradeFields {
  std::optional<std::string> deviceid = std::string("A12");
  std::optional<std::string> softver = std::string("1.0.0.9");
  std::optional<std::string> targetpath = std::string("/upgrade");
  int upgradetype = 1;
  std::optional<std::string> url = std::string(kUrl);
  std::optional<std::string> reply = std::string(kDigest);
  std::optional<std::string> reason = std::string("new firmware");
};

Command upgradeCommand(const UpgradeFields& f) {
  return buildCommand(msg::Payloads_Upgrade, [&](flatbuffers::FlatBufferBuilder& b) {
    auto text = [&](const std::optional<std::string>& s) {
      return s ? b.CreateString(*s) : flatbuffers::Offset<flatbuffers::String>();
    };
    // All strings are created before CreateUpgrade starts the table, since FlatBuffers cannot
    // build a string while a table is open.
    auto deviceid = text(f.deviceid), softver = text(f.softver), targetpath = text(f.targetpath), url = text(f.url),
         reply = text(f.reply), reason = text(f.reason);
    return msg::CreateUpgrade(b, deviceid, softver, targetpath, 0, f.upgradetype, url, reply, msg::Result_Success,
                              reason)
        .Union();
  });
}

class FirmwareUpgradeTest : public testing::Test {
 protected:
  // Also called at the start of each loop pass in ControlCharactersAreRefused. The /upgrade/pwned
  // marker is removed so a leftover cannot hide a run shell command.
  void SetUp() override {
    writeFile(kVersionFile, "[version]\nsversion=1.0.0.10\n");
    removeFile(kMd5File);
    removeFile(kUrlFile);
    removeFile("/upgrade/pwned");
    clearProgramsLog();
  }
  Output send(const UpgradeFields& fields) {
    Command command = upgradeCommand(fields);
    return capture([&] { upgradeMsgProcess(command.payload()); });
  }
  // The digest file is checked separately, because some refusals come after the digest was already
  // written.
  void expectNothingLaunched() {
    EXPECT_FALSE(fileExists(kUrlFile));
    EXPECT_TRUE(programsLog().empty());
  }
};

TEST_F(FirmwareUpgradeTest, NewVersionHandsPackageToLauncher) {
  Output out = send(UpgradeFields());

  // Digest, two spaces, then the package name: one md5sum check line.
  EXPECT_EQ(readFile(kMd5File), std::string(kDigest) + "  SStarOta.bin.gz\n");
  EXPECT_EQ(readFile(kUrlFile), std::string(kUrl) + "\n");
  EXPECT_EQ(programsLog(1), kLauncherStarted);
  const std::string md5Command = std::string("echo '") + kDigest + "  SStarOta.bin.gz' > /upgrade/ota_md5;";
  const std::string launchCommand = std::string("echo '") + kUrl + "' > /upgrade/ota_url;/upgrade/ota_launcher &";
  // The digest command appears between the reply and the reason, and the launch command comes
  // last. Logging puts targetpath and reason at ERROR level.
  EXPECT_EQ(out.printed,
            "deviceId = A12\nsoftver = 1.0.0.9\ntargetpath = /upgrade\nupgradetype = 1\n"
            "url = " +
                std::string(kUrl) + "\nreply = " + kDigest + "\n" + md5Command + "\nreason = new firmware\n" +
                launchCommand + "\n");
  EXPECT_EQ(out.logged,
            "INFO deviceId = A12\nINFO softver = 1.0.0.9\nERROR targetpath = /upgrade\n"
            "INFO upgradetype = 1\nINFO url = " +
                std::string(kUrl) + "\nINFO reply = " + kDigest + "\nINFO " + md5Command +
                "\nERROR reason = new firmware\nINFO " + launchCommand + "\n");
}

TEST_F(FirmwareUpgradeTest, SameVersionDoesNothing) {
  writeFile(kVersionFile, "[version]\nsversion=1.0.0.9\n");
  Output out = send(UpgradeFields());
  EXPECT_TRUE(out.printedLine("version is not changed"));
  EXPECT_TRUE(out.loggedLine("ERROR version is not changed"));
  EXPECT_FALSE(fileExists(kMd5File));
  expectNothingLaunched();
}

TEST_F(FirmwareUpgradeTest, MissingInstalledVersionCountsAs1000) {
  writeFile(kVersionFile, "[version]\ntversion=2.0\n");
  UpgradeFields fields;
  fields.softver = "1.0.0.0";
  Output out = send(fields);
  EXPECT_EQ(out.printed, "deviceId = A12\nsoftver = 1.0.0.0\nsversion is empty\nversion is not changed\n");
  EXPECT_FALSE(fileExists(kMd5File));
  expectNothingLaunched();
}

// A missing version and an empty one give different messages; both stop before the details are
// shown.
TEST_F(FirmwareUpgradeTest, MissingOrEmptyOfferedVersionStops) {
  UpgradeFields fields;
  fields.softver = std::nullopt;
  Output out = send(fields);
  EXPECT_TRUE(out.printedLine("softver == NULL"));
  EXPECT_TRUE(out.loggedLine("ERROR softver == NULL"));

  fields.softver = "";
  out = send(fields);
  EXPECT_TRUE(out.printedLine("dp->softver() is empty"));
  EXPECT_TRUE(out.loggedLine("ERROR dp->softver() is empty!"));
  EXPECT_FALSE(fileExists(kMd5File));
  expectNothingLaunched();
}

TEST_F(FirmwareUpgradeTest, HttpsIsRefusedAfterTheDigestWasWritten) {
  UpgradeFields fields;
  fields.url = "https://ota.example.com/fw/SStarOta.bin.gz";
  Output out = send(fields);
  EXPECT_TRUE(out.printedLine("invalid url scheme!"));
  EXPECT_TRUE(out.loggedLine("ERROR invalid url scheme!"));
  EXPECT_EQ(readFile(kMd5File), std::string(kDigest) + "  SStarOta.bin.gz\n");
  expectNothingLaunched();
}

TEST_F(FirmwareUpgradeTest, WrongPackageNameIsRefused) {
  UpgradeFields fields;
  fields.url = "http://ota.example.com/fw/other.bin.gz";
  Output out = send(fields);
  EXPECT_TRUE(out.printedLine("invalid url no otapack!"));
  EXPECT_TRUE(out.loggedLine("ERROR invalid url no otapack!"));
  expectNothingLaunched();
}

// showDetails reports the missing URL first; the scheme check then refuses it.
TEST_F(FirmwareUpgradeTest, MissingUrlFailsTheSchemeCheck) {
  UpgradeFields fields;
  fields.url = std::nullopt;
  Output out = send(fields);
  EXPECT_TRUE(out.printedLine("url == NULL"));
  EXPECT_TRUE(out.printedLine("invalid url scheme!"));
  expectNothingLaunched();
}

// deviceid, targetpath and reason are only reported; their absence does not block the launch.
TEST_F(FirmwareUpgradeTest, AbsentOptionalFieldsStillLaunch) {
  UpgradeFields fields;
  fields.deviceid = std::nullopt;
  fields.targetpath = std::nullopt;
  fields.reason = std::nullopt;
  Output out = send(fields);
  EXPECT_TRUE(out.printedLine("deviceId == NULL"));
  EXPECT_TRUE(out.loggedLine("ERROR deviceId == NULL!"));
  EXPECT_TRUE(out.printedLine("targetpath == NULL"));
  EXPECT_TRUE(out.loggedLine("ERROR reason == NULL"));
  EXPECT_EQ(readFile(kUrlFile), std::string(kUrl) + "\n");
  EXPECT_EQ(programsLog(1), kLauncherStarted);
}

// Both the null and the empty reply skip the digest write but still launch, hence two launcher
// runs and the earlier file unchanged.
TEST_F(FirmwareUpgradeTest, AbsentOrEmptyDigestKeepsTheEarlierOne) {
  writeFile(kMd5File, "earlier  SStarOta.bin.gz\n");
  UpgradeFields fields;
  fields.reply = std::nullopt;
  Output out = send(fields);
  EXPECT_TRUE(out.loggedLine("ERROR reply == NULL"));
  fields.reply = "";
  out = send(fields);
  EXPECT_TRUE(out.printedLine("reply = "));
  EXPECT_EQ(out.printed.find("ota_md5"), std::string::npos);
  EXPECT_EQ(readFile(kMd5File), "earlier  SStarOta.bin.gz\n");
  EXPECT_EQ(programsLog(2), std::vector<std::string>(2, "/upgrade/ota_launcher"));
}

// The values are full of shell quoting and substitution. They must land in the files verbatim, and
// the marker must never appear.
TEST_F(FirmwareUpgradeTest, HostileValuesReachTheFilesExactlyAndRunNothing) {
  UpgradeFields fields;
  fields.reply = "x'; touch /upgrade/pwned; echo '$(touch /upgrade/pwned)`touch /upgrade/pwned`\\n";
  fields.url = "http://h/SStarOta.bin.gz'; touch /upgrade/pwned; '\\c\"$HOME\"";
  send(fields);
  EXPECT_EQ(readFile(kMd5File), *fields.reply + "  SStarOta.bin.gz\n");
  EXPECT_EQ(readFile(kUrlFile), *fields.url + "\n");
  EXPECT_EQ(programsLog(1), kLauncherStarted);
  EXPECT_FALSE(fileExists("/upgrade/pwned"));
}

// Longest value whose command still fits the 512-byte buffer, for each file.
const size_t kLongestDigest = 511 - (sizeof "echo '  SStarOta.bin.gz' > /upgrade/ota_md5;" - 1);
// 511 leaves room for snprintf's terminator in 512 bytes. Subtracting the literal without its NUL
// gives 511 - 50 = 461 for the URL and 511 - 44 = 467 for the digest.
const size_t kLongestUrl = 511 - (sizeof "echo '' > /upgrade/ota_url;/upgrade/ota_launcher &" - 1);

// Pads with 'a' between a valid scheme and the package name, so only the length check can refuse.
// Callers pass at least 25, the length of head plus tail.
std::string urlOfLength(size_t length) {
  std::string head = "http://h/", tail = "/SStarOta.bin.gz";
  return head + std::string(length - head.size() - tail.size(), 'a') + tail;
}

TEST_F(FirmwareUpgradeTest, LongestValuesAreAccepted) {
  UpgradeFields fields;
  fields.reply = std::string(kLongestDigest, 'f');
  fields.url = urlOfLength(kLongestUrl);
  send(fields);
  EXPECT_EQ(readFile(kMd5File), *fields.reply + "  SStarOta.bin.gz\n");
  EXPECT_EQ(readFile(kUrlFile), *fields.url + "\n");
  EXPECT_EQ(programsLog(1), kLauncherStarted);
}

// The digest is refused before anything is written, so neither file appears.
TEST_F(FirmwareUpgradeTest, DigestTooLongIsRefused) {
  UpgradeFields fields;
  fields.reply = std::string(kLongestDigest + 1, 'f');
  Output out = send(fields);
  EXPECT_TRUE(out.loggedLine("ERROR reply is too long for the digest command, upgrade refused"));
  EXPECT_FALSE(fileExists(kMd5File));
  expectNothingLaunched();
}

TEST_F(FirmwareUpgradeTest, UrlTooLongIsRefused) {
  UpgradeFields fields;
  fields.url = urlOfLength(kLongestUrl + 1);
  Output out = send(fields);
  EXPECT_TRUE(out.loggedLine("ERROR url is too long for the launch command, upgrade refused"));
  expectNothingLaunched();
}

TEST_F(FirmwareUpgradeTest, ControlCharactersAreRefused) {
  struct Case {
    const char* name;
    std::optional<std::string> reply, url;
    const char* logged;
  };
  // The NUL case uses the length-26 constructor so the embedded NUL and "x" survive; the handler
  // checks the FlatBuffers string's full length.
  const Case cases[] = {
      {"line feed in the digest", std::string("abc\nrm -rf /"), std::string(kUrl),
       "ERROR reply holds a control character, upgrade refused"},
      {"line feed in the url", std::string(kDigest), std::string("http://h/SStarOta.bin.gz\nx"),
       "ERROR url holds a control character, upgrade refused"},
      {"NUL inside the url", std::string(kDigest), std::string("http://h/SStarOta.bin.gz\0x", 26),
       "ERROR url holds a control character, upgrade refused"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    UpgradeFields fields;
    fields.reply = c.reply;
    fields.url = c.url;
    Output out = send(fields);
    EXPECT_TRUE(out.loggedLine(c.logged)) << out.logged;
    // Only the URL file and the launch are checked: in the URL cases the digest is valid and is
    // written first.
    EXPECT_FALSE(fileExists(kUrlFile));
    EXPECT_TRUE(programsLog().empty());
  }
}

// Reuses the upgrade fixture so it can assert that a broadcast touches none of the upgrade files.
class BroadcastCommandTest : public FirmwareUpgradeTest {};

TEST_F(BroadcastCommandTest, OnlyPrintsAndLogs) {
  // The value 2^32 - 5 prints as -5 because only its low 32 bits are shown, as a signed int.
  Command command = buildCommand(msg::Payloads_Broadcast, [](flatbuffers::FlatBufferBuilder& b) {
    return msg::CreateBroadcastDirect(b, 3, -4, (int64_t{1} << 32) - 5, "http://h/a.jpg", "a.jpg", "r",
                                      msg::Result_Failure, "why")
        .Union();
  });
  Output out = capture([&] { broadcastMsgProcess(command.payload()); });
  EXPECT_EQ(out.printed,
            " type = 3\n mode = -4\n value = -5\n url = http://h/a.jpg\n filename = a.jpg\n"
            " reply = r\n reason = why\n");
  EXPECT_EQ(out.logged,
            "INFO type = 3, mode = -4, value = -5, url = http://h/a.jpg, filename = a.jpg, "
            "reply = r, reason = why\n");
  EXPECT_FALSE(fileExists(kMd5File));
  expectNothingLaunched();
}

// An empty table prints zeros for the numbers and "(null)" for every string.
TEST_F(BroadcastCommandTest, AbsentStringsArePrintedAsNull) {
  Command command = buildCommand(msg::Payloads_Broadcast,
                                 [](flatbuffers::FlatBufferBuilder& b) { return msg::CreateBroadcast(b).Union(); });
  Output out = capture([&] { broadcastMsgProcess(command.payload()); });
  EXPECT_EQ(out.printed,
            " type = 0\n mode = 0\n value = 0\n url = (null)\n filename = (null)\n"
            " reply = (null)\n reason = (null)\n");
}

}  // namespace
