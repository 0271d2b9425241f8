// nimbusctl against a real mosquitto (LocalBroker) that the test suite starts
// on a free port of 127.0.0.1, with a password file, and stops at the end.

#include "broker.h"
#include "local_broker.h"
#include "report_payloads.h"
#include "test_process.h"

#include "tesela_generated.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

namespace nimbusctl::test {
namespace {

namespace msg = lumora::cloud::msg;

// The login of the broker, the console's built-in one.
const char* const kPassword = sandbox::LocalBroker::kPassword;
// Time limit passed to runProcess for every child process. The tests' own --timeout and -W values
// stay at 10 seconds or less, so they finish well inside it.
constexpr auto kToolLimit = std::chrono::seconds(20);

// One broker is shared by every test of the fixture: it is started once in SetUpTestSuite and
// destroyed in TearDownTestSuite. Each test skips when mosquitto or its client tools are missing,
// and fails when they exist but the broker did not start.
class NimbusctlBroker : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // Returns without a broker when the tools are missing. SetUp repeats the same check and skips,
    // so broker_ is null only then or after a failed start.
    if (!sandbox::LocalBroker::available() || !*MOSQUITTO_SUB_PATH || !*MOSQUITTO_PUB_PATH) return;
    try {
      // A failed start is kept as text instead of propagating, so every test reports the reason
      // through the ASSERT_TRUE in SetUp.
      broker_ = std::make_unique<sandbox::LocalBroker>();
    } catch (const std::exception& e) {
      startError_ = e.what();
    }
  }
  static void TearDownTestSuite() { broker_.reset(); }

  void SetUp() override {
    // The same check as SetUpTestSuite, so a missing tool leads to a skip rather than to the
    // assertion below.
    if (!sandbox::LocalBroker::available() || !*MOSQUITTO_SUB_PATH || !*MOSQUITTO_PUB_PATH)
      GTEST_SKIP() << "mosquitto and its client tools are not installed";
    ASSERT_TRUE(broker_) << startError_;
  }

  // Runs nimbusctl VERB pointed at the test broker, then ARGS.
  static ProcessResult nimbusctl(const std::string& verb, const std::vector<std::string>& args) {
    // --port comes right after the verb, ahead of the test's own arguments. No --host is given, so
    // nimbusctl uses its default host, which the connection-failure test shows is 127.0.0.1.
    std::vector<std::string> argv = {NIMBUSCTL_PATH, verb, "--port", std::to_string(broker_->port())};
    argv.insert(argv.end(), args.begin(), args.end());
    return runProcess(argv, kToolLimit);
  }

  // A fresh directory per test, holding the payload files passed to nimbusctl.
  TempDir files_;  // payload files of this test
  static std::unique_ptr<sandbox::LocalBroker> broker_;
  static std::string startError_;
};

std::unique_ptr<sandbox::LocalBroker> NimbusctlBroker::broker_;
std::string NimbusctlBroker::startError_;

// Decodes pairs of hex digits from mosquitto_sub's %x output. A trailing odd digit is dropped, and
// "0102ff" gives {1, 2, 255}.
std::vector<uint8_t> fromHex(const std::string& hex) {
  std::vector<uint8_t> bytes;
  for (size_t i = 0; i + 1 < hex.size(); i += 2)
    bytes.push_back(static_cast<uint8_t>(std::stoi(hex.substr(i, 2), nullptr, 16)));
  return bytes;
}

// The root of `bytes` when they verify, else null with a test failure.
const msg::Payload* verifiedRoot(const std::vector<uint8_t>& bytes) {
  // Uses the limits report_json.h states for nimbusctl (depth 64, 1 000 000 tables, alignment
  // checked), so the test and the tool judge a buffer alike.
  flatbuffers::Verifier::Options options;
  options.max_depth = 64;
  options.max_tables = 1000000;
  options.check_alignment = true;
  flatbuffers::Verifier verifier(bytes.data(), bytes.size(), options);
  // An empty buffer is rejected before verification, so GetPayload never reads through an empty
  // vector's data().
  if (!bytes.empty() && msg::VerifyPayloadBuffer(verifier)) return msg::GetPayload(bytes.data());
  ADD_FAILURE() << "payload does not verify";
  return nullptr;
}

// One send scenario: the nimbusctl arguments, the topic the message must arrive on, and a check
// run on the bytes received.
struct SendCase {
  std::string name;
  std::vector<std::string> args;  // after "send"
  std::string topic;
  std::function<void(const std::vector<uint8_t>& payload)> check;
};

TEST_F(NimbusctlBroker, SendPublishesWithQos1OnTheCommandTopic) {
  // Three raw bytes that are not a valid payload. The third case checks that --payload publishes
  // them unchanged.
  const std::string handMade = files_.write("hand-made.bin", std::string("\x01\x02\x03", 3));
  // Command topics put the target first (<id>/screen or <n>/group), then the command name as typed
  // on the command line, then "[-flat]/kv30".
  const SendCase cases[] = {
      {"screen",
       {"--screen", "A12", "setbrightness", "--value", "7"},
       "A12/screen/lumora/cloud/setbrightness[-flat]/kv30",
       [](const std::vector<uint8_t>& bytes) {
         const msg::Payload* p = verifiedRoot(bytes);
         const auto* t = p ? p->type_as_SetBrightness() : nullptr;
         ASSERT_TRUE(t && t->screenid());
         EXPECT_EQ(t->value(), 7);
         EXPECT_EQ(t->screenid()->str(), "A12");
       }},
      {"group",
       {"--group", "5", "downloadpicture", "--url", "http://h/a.jpg", "--name", "a.jpg", "--num", "3"},
       "5/group/lumora/cloud/downloadpicture[-flat]/kv30",
       [](const std::vector<uint8_t>& bytes) {
         const msg::Payload* p = verifiedRoot(bytes);
         const auto* t = p ? p->type_as_DownloadPicture() : nullptr;
         ASSERT_TRUE(t && t->url() && t->name());
         EXPECT_EQ(t->url()->str(), "http://h/a.jpg");
         EXPECT_EQ(t->name()->str(), "a.jpg");
         EXPECT_EQ(t->num(), 3);
       }},
      {"handmade",
       {"--group", "0", "setvolume", "--payload", handMade},
       "0/group/lumora/cloud/setvolume[-flat]/kv30",
       [](const std::vector<uint8_t>& bytes) {
         EXPECT_EQ(bytes, (std::vector<uint8_t>{1, 2, 3}));
       }},
  };
  for (const SendCase& c : cases) {
    SCOPED_TRACE(c.name);
    // A durable session subscribed to everything before the send keeps the
    // message for the second mosquitto_sub, which prints it.
    auto sub = broker_->clientArgs(MOSQUITTO_SUB_PATH);
    // -c with a fixed client id makes a persistent session, and -q 1 lets the message be queued
    // between the two mosquitto_sub runs. Each case has its own id, so one case's leftover cannot
    // reach the next.
    sub.insert(sub.end(), {"-c", "-i", "nimbusctl-test-" + c.name, "-q", "1", "-t", "#"});
    auto subscribe = sub;
    // -E exits as soon as the subscription is acknowledged. This registers the session before
    // nimbusctl publishes; otherwise the message could go out before anyone was subscribed and be
    // lost.
    subscribe.push_back("-E");
    ASSERT_EQ(runProcess(subscribe, kToolLimit).exitCode, 0);

    const ProcessResult sent = nimbusctl("send", c.args);
    ASSERT_EQ(sent.exitCode, 0) << sent.err;
    // nimbusctl names the topic it published on in its stderr line, so the topic is checked on
    // both ends.
    EXPECT_NE(sent.err.find("on " + c.topic), std::string::npos) << sent.err;

    // The second run resumes the same session and takes the one queued message (-C 1), waiting at
    // most 10 seconds (-W 10). -F prints the QoS, topic and payload hex on one line.
    sub.insert(sub.end(), {"-C", "1", "-W", "10", "-F", "%q %t %x"});
    const ProcessResult got = runProcess(sub, kToolLimit);
    ASSERT_EQ(got.exitCode, 0) << got.err;
    std::istringstream line(got.out);
    std::string qos, topic, hex;
    // Splitting on blanks works because these topics and the %x hex contain no spaces.
    line >> qos >> topic >> hex;
    EXPECT_EQ(qos, "1");
    EXPECT_EQ(topic, c.topic);
    c.check(fromHex(hex));
  }
}

TEST_F(NimbusctlBroker, WatchPrintsAPublishedReportAsJson) {
  flatbuffers::FlatBufferBuilder fbb;
  // tver is passed as nullptr, so the field is absent and must print as null. The time needs more
  // than 32 bits, so it goes through the int64 path of number().
  const auto check = msg::CreateCheckUpgradeDirect(fbb, "A12", "1.0.0.9", nullptr, 1, 1700000000123);
  fbb.Finish(msg::CreatePayload(fbb, msg::Payloads_CheckUpgrade, check.Union()));
  const std::string file = files_.write(
      "report.bin", std::string(reinterpret_cast<const char*>(fbb.GetBufferPointer()), fbb.GetSize()));

  // Retained, so the report is there whenever watch's subscription lands.
  auto pub = broker_->clientArgs(MOSQUITTO_PUB_PATH);
  // -r retains the report, so watch receives it even if its subscription lands after the publish.
  // Report topics are laid out as kv30/screen/cloud/<report>[-flat]/<id>.
  pub.insert(pub.end(), {"-q", "1", "-r", "-t", "kv30/screen/cloud/checkupgrade[-flat]/A12", "-f", file});
  ASSERT_EQ(runProcess(pub, kToolLimit).exitCode, 0);

  const ProcessResult watched = nimbusctl("watch", {"--screen", "A12", "--count", "1", "--timeout", "10"});
  EXPECT_EQ(watched.exitCode, 0) << watched.err;
  // The whole line is compared byte for byte: members in addFields order, followed by exactly one
  // line feed.
  EXPECT_EQ(watched.out,
            "{\"topic\":\"kv30/screen/cloud/checkupgrade[-flat]/A12\",\"report\":\"CheckUpgrade\","
            "\"deviceid\":\"A12\",\"sver\":\"1.0.0.9\",\"tver\":null,\"type\":1,\"time\":1700000000123}\n");
}

// Exit status 3 marks a watch that reached --timeout before --count messages, distinct from the 1
// of a connection failure; nothing goes to stdout.
TEST_F(NimbusctlBroker, WatchTimesOutBeforeItsCount) {
  const ProcessResult watched = nimbusctl("watch", {"--screen", "nobody", "--count", "1", "--timeout", "1"});
  EXPECT_EQ(watched.exitCode, 3) << watched.err;
  EXPECT_NE(watched.err.find("timed out after 0 of 1 messages"), std::string::npos) << watched.err;
  EXPECT_EQ(watched.out, "");
}

// Two ways a connection fails, both ending in exit 1: a password the broker refuses, and a port
// where nothing listens.
TEST_F(NimbusctlBroker, ConnectionFailuresExitWith1) {
  const ProcessResult refused =
      nimbusctl("send", {"--password", "wrong", "--screen", "A12", "setbrightness", "--value", "7"});
  EXPECT_EQ(refused.exitCode, 1);
  EXPECT_NE(refused.err.find("refused the connection"), std::string::npos) << refused.err;

  // A free loopback port with no listener, so the connect itself fails. The error must name the
  // address and port that were tried.
  const int closedPort = sandbox::LocalBroker::freeLoopbackPort();
  const ProcessResult unreachable =
      runProcess({NIMBUSCTL_PATH, "watch", "--port", std::to_string(closedPort), "--timeout", "1"}, kToolLimit);
  EXPECT_EQ(unreachable.exitCode, 1);
  EXPECT_NE(unreachable.err.find("cannot connect to 127.0.0.1:" + std::to_string(closedPort)), std::string::npos)
      << unreachable.err;
}

std::vector<std::string> words(const std::string& line) {
  std::vector<std::string> out;
  std::istringstream in(line);
  for (std::string w; in >> w;) out.push_back(w);
  return out;
}

// Thousands of screens' reports, retained so that they are all there when
// the console subscribes, among reports that do not verify.
TEST_F(NimbusctlBroker, FleetOnceListsThousandsOfScreensAndCountsReportsThatDoNotVerify) {
  // Retained messages: 3 per screen (group status, status, heartbeat), giving 9000 reports, plus
  // 40 that fail verification and 1 command, and fleet's header must count each kind.
  constexpr int kScreens = 3000;
  constexpr int kGarbage = 40;
  constexpr auto kAck = std::chrono::seconds(10);
  BrokerOptions options;
  options.port = broker_->port();
  {
    BrokerSession screens(options, kAck);
    for (int i = 1; i <= kScreens; ++i) {
      char id[16];
      std::snprintf(id, sizeof id, "fleet-%05d", i);
      StatusFields fields;
      fields.brightness = i % 10;
      // The third argument is the group, (i-1)%10+1, and the second the number, (i-1)/10+1.
      // fleet-00011 is group 1, number 2; fleet-03000 is group 10, number 300, the last row.
      screens.publishQos1(reportTopic("screengroupstatus", id), groupStatus(id, (i - 1) / 10 + 1, (i - 1) % 10 + 1),
                          kAck, true);
      screens.publishQos1(reportTopic("status", id), status(fields), kAck, true);
      screens.publishQos1(reportTopic("heartbeat", id), heartbeat(i), kAck, true);
    }
    // Bytes that fail verification. Each copy goes to its own topic so that retention keeps all
    // 40.
    const std::vector<uint8_t> garbage = {0x10, 0x00, 0x00, 0x00, 0xff, 0xff, 0xff, 0x7f, 0x00, 0x00};
    for (int i = 0; i < kGarbage; ++i)
      screens.publishQos1(reportTopic("status", "garbage-" + std::to_string(i)), garbage, kAck, true);
    // A valid payload that is a command rather than a report, so it counts as ignored and not
    // among those that did not verify.
    screens.publishQos1(reportTopic("status", "command"), setBrightness(3), kAck, true);
  }

  const ProcessResult shown = nimbusctl("fleet", {"--once", "--for", "10"});
  ASSERT_EQ(shown.exitCode, 0) << shown.err;
  std::istringstream out(shown.out);
  std::vector<std::string> table;
  for (std::string line; std::getline(out, line);) table.push_back(line);
  // Two lines precede the rows, then exactly one row per screen: the garbage and command ids must
  // not appear as screens.
  ASSERT_EQ(table.size(), 2u + kScreens) << table.front();
  EXPECT_NE(table[0].find("3000 screens: 3000 online, 0 offline; 9000 reports; 40 did not verify"), std::string::npos)
      << table[0];
  EXPECT_NE(table[0].find("1 other messages ignored"), std::string::npos) << table[0];
  // Group 1 first, by number: fleet-00001, fleet-00011, ...; the last row is
  // the highest number of group 10.
  auto first = words(table[2]);
  ASSERT_EQ(first.size(), 11u) << table[2];
  // The heartbeat's age depends on timing, so it is removed before the row is compared.
  first.erase(first.begin() + 8);  // the heartbeat's age in seconds
  EXPECT_EQ(first, (std::vector<std::string>{"fleet-00001", "1", "1", "1", "1", "40", "1.0.3.7", "192.168.7.23", "s",
                                             "online"}));
  EXPECT_EQ(words(table[3])[0], "fleet-00011");
  EXPECT_EQ(words(table.back())[0], "fleet-03000");
}

// The password's sources, each over the next: --password, --password-file,
// NIMBUSCTL_PASSWORD, the built-in one. The broker knows only kPassword.
TEST_F(NimbusctlBroker, PasswordComesFromTheOptionThenTheFileThenTheEnvironment) {
  const TempDir files;
  const std::string right = files.write("right.pw", std::string(kPassword) + "\n", 0600);
  // Only the first line counts, and its CR is stripped along with the LF; "more" is never read as
  // part of the password.
  const std::string rightCrLf = files.write("right-crlf.pw", std::string(kPassword) + "\r\nmore\n", 0600);
  const std::string wrong = files.write("wrong.pw", "not-it\n", 0600);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::optional<std::string> environment;
    bool accepted;
  };
  // environment: nullopt leaves NIMBUSCTL_PASSWORD unset, while an empty string sets it empty, and
  // that case is accepted with the built-in password.
  const Case cases[] = {
      {"built-in", {}, std::nullopt, true},
      {"empty environment", {}, "", true},
      {"environment over built-in", {}, "not-it", false},
      {"environment", {}, kPassword, true},
      {"file over environment", {"--password-file", right}, "not-it", true},
      {"wrong file over environment", {"--password-file", wrong}, kPassword, false},
      {"first line of a CRLF file", {"--password-file", rightCrLf}, std::nullopt, true},
      {"option over file", {"--password", kPassword, "--password-file", wrong}, std::nullopt, true},
      {"wrong option over file", {"--password", "not-it", "--password-file", right}, kPassword, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // env -u removes any NIMBUSCTL_PASSWORD inherited by the test, so only the case's own value
    // reaches nimbusctl.
    std::vector<std::string> argv = {"/usr/bin/env", "-u", "NIMBUSCTL_PASSWORD"};
    if (c.environment) argv.push_back("NIMBUSCTL_PASSWORD=" + *c.environment);
    argv.insert(argv.end(), {NIMBUSCTL_PATH, "send", "--port", std::to_string(broker_->port())});
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    argv.insert(argv.end(), {"--screen", "A12", "setbrightness", "--value", "1"});
    const ProcessResult r = runProcess(argv, kToolLimit);
    // Exit 1 with "refused the connection" means the broker rejected the password, which reveals
    // which source nimbusctl chose.
    EXPECT_EQ(r.exitCode, c.accepted ? 0 : 1) << r.err;
    if (!c.accepted) {
      EXPECT_NE(r.err.find("refused the connection"), std::string::npos) << r.err;
    }
  }
}

// Credentials in clear text are fine on this machine and worth a warning
// anywhere else. The other machine is 192.0.2.1 (a documentation address)
// seen from an empty network namespace: nothing leaves this machine.
TEST_F(NimbusctlBroker, CredentialsInClearTextToAnotherMachineGetAWarning) {
  const TempDir files;
  // Never read: the connection to the unreachable address fails first, so only the presence of
  // --cafile matters.
  const std::string ca = files.write("some-ca.pem", "not used: the connection fails first\n");
  const std::string port = std::to_string(broker_->port());
  struct Case {
    const char* name;
    std::vector<std::string> argv;
    int exitCode;
    bool warned;
  };
  const std::vector<std::string> offMachine = {"/usr/bin/unshare", "--net", NIMBUSCTL_PATH, "watch", "--host",
                                               "192.0.2.1"};
  auto with = [](std::vector<std::string> argv, const std::vector<std::string>& more) {
    argv.insert(argv.end(), more.begin(), more.end());
    return argv;
  };
  const Case cases[] = {
      {"127.0.0.1", {NIMBUSCTL_PATH, "watch", "--port", port, "--timeout", "1"}, 0, false},
      {"localhost", {NIMBUSCTL_PATH, "watch", "--host", "localhost", "--port", port, "--timeout", "1"}, 0, false},
      {"another machine", with(offMachine, {"--timeout", "1"}), 1, true},
      {"another machine over TLS", with(offMachine, {"--cafile", ca, "--timeout", "1"}), 1, false},
  };
  const std::string warning = "nimbusctl: warning: the user name and password go to 192.0.2.1 unencrypted";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ProcessResult r = runProcess(c.argv, kToolLimit);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    if (c.warned) {
      // Position 0: the warning must be the very first text on stderr, written before the failed
      // attempt's message.
      EXPECT_EQ(r.err.find(warning), 0u) << "no warning before the attempt: " << r.err;
    } else {
      // Loopback hosts and TLS connections print no warning of any kind.
      EXPECT_EQ(r.err.find("warning"), std::string::npos) << r.err;
    }
  }
}

// TLS 1.2 or later, whatever the machine's OpenSSL policy allows: the
// console runs under a policy that permits TLS 1.0, and a broker that goes
// no further than TLS 1.1 is still refused; one that speaks only TLS 1.3 is
// accepted.
TEST(NimbusctlTls, OlderThanTls12IsRefusedAndTls13Accepted) {
  // A separate test with its own broker per case, because each case needs a listener with a
  // different TLS configuration.
  if (!sandbox::LocalBroker::available()) GTEST_SKIP() << "mosquitto is not installed";
  TempDir dir;
  // MAKE_TEST_PKI writes ca.pem, broker.pem and broker.key into dir/pki; the listener lines below
  // read them there.
  const ProcessResult pki = runProcess({MAKE_TEST_PKI, dir.path() + "/pki"}, kToolLimit);
  ASSERT_EQ(pki.exitCode, 0) << pki.err;
  const std::string tls = "cafile " + dir.path() + "/pki/ca.pem\ncertfile " + dir.path() +
                          "/pki/broker.pem\nkeyfile " + dir.path() + "/pki/broker.key\n";
  // OpenSSL configuration for the broker process only: it caps the protocol at TLS 1.1 and lowers
  // the security level, so that broker can offer nothing newer.
  const std::string oldTls = dir.write("tls-1.1.cnf",
                                       "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\nsystem_default = sys\n"
                                       "[sys]\nMinProtocol = TLSv1\nMaxProtocol = TLSv1.1\n"
                                       "CipherString = DEFAULT:@SECLEVEL=0\n");
  // Given to nimbusctl. Its OpenSSL policy allows TLS 1.0 and up, so a refused TLS 1.1 handshake
  // shows that nimbusctl itself demands TLS 1.2.
  const std::string permissive = dir.write("permissive.cnf",
                                           "openssl_conf = conf\n[conf]\nssl_conf = ssl\n[ssl]\n"
                                           "system_default = sys\n[sys]\nMinProtocol = TLSv1\n"
                                           "CipherString = DEFAULT:@SECLEVEL=0\n");
  struct Case {
    const char* name;
    std::string listenerConf;
    std::vector<std::string> brokerEnvironment;
    int exitCode;
  };
  // The expected exit is 1 when the broker tops out at TLS 1.1, and 0 when it speaks only TLS 1.3.
  const Case cases[] = {
      {"TLS 1.1 at most", tls + "tls_version tlsv1.1\nciphers DEFAULT:@SECLEVEL=0\n", {"OPENSSL_CONF=" + oldTls}, 1},
      {"TLS 1.3 only", tls + "tls_version tlsv1.3\n", {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sandbox::LocalBroker broker(c.listenerConf, c.brokerEnvironment);
    // --cafile makes nimbusctl connect over TLS and trust the test CA that signed broker.pem.
    const ProcessResult r =
        runProcess({"/usr/bin/env", "OPENSSL_CONF=" + permissive, NIMBUSCTL_PATH, "send", "--host", "localhost",
                    "--port", std::to_string(broker.port()), "--cafile", dir.path() + "/pki/ca.pem", "--screen",
                    "A12", "setbrightness", "--value", "1"},
                   kToolLimit);
    // The broker's log is attached to the failure message, to show its side of the handshake.
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err << broker.log();
    if (c.exitCode != 0) {
      // A refused handshake must show up as this text on nimbusctl's stderr.
      EXPECT_NE(r.err.find("A TLS error occurred"), std::string::npos) << r.err;
    }
  }
}

}  // namespace
}  // namespace nimbusctl::test
