// One identity per screen over mutual TLS, end to end: the screen makes its
// key and request ("nimbusd --make-csr"), the operator's CA signs it
// ("nimbusctl pki", run on the host as on the operator's machine), the
// device's broker takes the listener, revocation list and ACL that
// "nimbusctl pki broker" prints, and the screen's pair is rotated, revoked,
// mismatched and checked for expiry.
#include <gtest/gtest.h>
#include <pwd.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <optional>
#include <string>
#include <vector>

#include "built_in_broker.h"
#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;

const char kAgent[] = "/opt/nimbusd/nimbusd";
const char kCaInside[] = "/opt/ca";  // the CA directory, shown read-only inside
const char kConnectedAsA1[] = "as pad_A1 (p1, c1, k10, u'A1').";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

int countOf(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }));
}

void replaceAll(std::string* text, const std::string& from, const std::string& to) {
  for (size_t at = text->find(from); at != std::string::npos; at = text->find(from, at + to.size()))
    text->replace(at, from.size(), to);
}

std::string directoryOf(const std::string& path) { return path.substr(0, path.rfind('/')); }
std::string fileName(const std::string& path) { return path.substr(path.rfind('/') + 1); }

// Runs `command` with the shell on the host; its standard output, the
// status in *status.
std::string hostOutput(const std::string& command, int* status) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (p == nullptr) {
    *status = -1;
    return out;
  }
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int raw = pclose(p);
  *status = WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
  return out;
}

std::string readHostFile(const std::string& path) {
  int status = 0;
  return hostOutput("cat '" + path + "'", &status);
}

// The operator's console: "nimbusctl pki ARGS" on the host. Its standard
// output; it must succeed.
std::string pki(const std::string& args) {
  static const std::string console = sandbox::DeviceSandboxOptions().consoleDir + "/nimbusctl";
  char errors[] = "/tmp/nimbusd-pki-err.XXXXXX";
  int fd = mkstemp(errors);
  if (fd >= 0) close(fd);
  int status = 0;
  std::string out = hostOutput(console + " pki " + args + " 2>" + errors, &status);
  EXPECT_EQ(status, 0) << "nimbusctl pki " << args << ":\n" << readHostFile(errors);
  unlink(errors);
  return out;
}

class IdentityAgentTest : public ::testing::Test {
 public:
  // The fleet's CA, and the broker's certificate for the agent's built-in
  // host name; the lines of the screens' listener name the CA directory as
  // it is seen inside.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/nimbusd-ca.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    caDir_ = dir;
    pki("init --dir " + caDir_);
    brokerLines_ = pki("broker --dir " + caDir_ + " --host " + NIMBUSD_HOSTNAME);
    replaceAll(&brokerLines_, caDir_, kCaInside);
    // mosquitto reads its files as its own user: on a broker host the
    // operator grants it the same.
    ASSERT_EQ(chmod(caDir_.c_str(), 0755), 0);
    const passwd* broker = getpwnam("mosquitto");
    ASSERT_NE(broker, nullptr);
    ASSERT_EQ(chown((caDir_ + "/broker/broker.key").c_str(), broker->pw_uid, 0), 0);
  }
  static void TearDownTestSuite() {
    if (!caDir_.empty()) system(("rm -rf " + caDir_).c_str());
  }

  void SetUp() override {
    sandbox::DeviceSandboxOptions options;
    options.readOnlyBinds.push_back({caDir_, kCaInside});
    options.readOnlyBinds.push_back({directoryOf(SWAP_LINK_ON_KEY_OPEN), "/opt/faults"});
    device.emplace(options);
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
  }

  // Starts the device with the screens' listener of "pki broker" beside its
  // password listener on 1883 (which the console and the tests use).
  void startDeviceWithTheFleetsBroker() {
    device->start();
    std::string conf = device->readFile("sandbox/conf/mosquitto.conf");
    std::string lines = brokerLines_;
    replaceAll(&lines, "per_listener_settings true\n", "");
    device->writeFile("sandbox/conf/mosquitto.conf", "per_listener_settings true\n" + conf + lines);
    restartBroker();
  }
  void restartBroker() const {
    device->stopBroker();
    device->startBroker();
  }

  // "nimbusd --make-csr /software/tls/NAME" on the screen.
  ExecResult makeCsr(const std::string& name, bool replace = false) const {
    std::vector<std::string> argv = {kAgent, "--make-csr", "/software/tls/" + name};
    if (replace) argv.push_back("--replace");
    return device->exec(argv);
  }

  // The operator signs the screen's request: the certificate's PEM, and the
  // lines for "/software/mqtt.ini" in *ini.
  std::string issue(const std::string& screen, const std::string& csr, int days, std::string* ini = nullptr) {
    std::string request = caDir_ + "/request.csr";
    FILE* f = fopen(request.c_str(), "w");
    EXPECT_NE(f, nullptr);
    if (f == nullptr) return "";
    fputs(csr.c_str(), f);
    fclose(f);
    std::string out = caDir_ + "/out-" + std::to_string(issued_++);
    std::string lines = pki("issue --dir " + caDir_ + " --screen '" + screen + "' --csr " + request + " --out " + out +
                            " --days " + std::to_string(days));
    if (ini != nullptr) *ini = lines;
    int status = 0;
    return hostOutput("cat " + out + "/software/tls/identity.*/screen.pem", &status);
  }

  // What the screen does with its certificate: puts it beside its key in
  // /software/tls/NAME and points /software/tls/identity at that directory
  // in one rename(); the CA and the settings come with it.
  void install(const std::string& name, const std::string& certificate, const std::string& ini) const {
    device->writeFile("software/tls/" + name + "/screen.pem", certificate);
    device->writeFile("software/tls/ca.pem", readHostFile(caDir_ + "/ca.pem"));
    std::string link = device->hostPath("software/tls/identity");
    unlink((link + ".new").c_str());
    ASSERT_EQ(symlink(name.c_str(), (link + ".new").c_str()), 0);
    ASSERT_EQ(rename((link + ".new").c_str(), link.c_str()), 0);
    device->writeFile("software/mqtt.ini", ini);
  }

  // A new key on the screen in /software/tls/NAME, its certificate issued
  // for `days` and installed.
  void takeNewIdentity(const std::string& name, int days = 397) {
    ExecResult csr = makeCsr(name);
    ASSERT_EQ(csr.status, 0) << csr.err;
    std::string ini;
    std::string certificate = issue("A1", csr.out, days, &ini);
    ASSERT_TRUE(contains(certificate, "BEGIN CERTIFICATE"));
    install(name, certificate, ini);
  }

  void startConnectedAgent(const std::vector<std::string>& environment = {}) {
    int before = countOf(device->brokerLog(), "A1/screen/lumora/cloud/setvolume[-flat]/kv30 (QoS 1)");
    device->startAgent(kAgent, {}, environment);
    ASSERT_TRUE(DeviceSandbox::waitFor([&] {
      return countOf(device->brokerLog(), "A1/screen/lumora/cloud/setvolume[-flat]/kv30 (QoS 1)") > before;
    })) << device->agentStdout()
        << device->agentStderr();
  }

  void stopAgent() {
    ASSERT_TRUE(device->sendSignal(SIGTERM));
    ASSERT_EQ(device->waitForExit(), 0);
  }

  // Sends a command to A1 with the console, on the password listener.
  void send(const std::vector<std::string>& commandAndFields) const {
    std::vector<std::string> argv = {"send", "--screen", "A1"};
    argv.insert(argv.end(), commandAndFields.begin(), commandAndFields.end());
    ExecResult r = device->nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  bool reportPublished(const std::string& report) const {
    return device->waitForText(DeviceSandbox::kBrokerLog,
                               "Received PUBLISH from pad_A1 (d0, q0, r0, m0, 'kv30/screen/cloud/" + report);
  }

  static std::string caDir_;
  static std::string brokerLines_;
  static int issued_;  // numbers the operator's output trees
  std::optional<DeviceSandbox> device;
};

std::string IdentityAgentTest::caDir_;
std::string IdentityAgentTest::brokerLines_;
int IdentityAgentTest::issued_ = 0;

TEST_F(IdentityAgentTest, ScreenWithACertificateFromItsOwnRequestGetsItsCommandsAndReports) {
  startDeviceWithTheFleetsBroker();
  takeNewIdentity("identity.1");
  startConnectedAgent();
  EXPECT_EQ(countOf(device->brokerLog(), kConnectedAsA1), 1) << "the certificate's CN is the user";

  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7")) << device->agentStdout();
  EXPECT_TRUE(reportPublished("heartbeat[-flat]/A1"));
  EXPECT_TRUE(reportPublished("status[-flat]/A1"));
  EXPECT_EQ(countOf(device->brokerLog(), "Denied"), 0);
  EXPECT_FALSE(contains(device->agentStdout(), "certificate")) << "no expiry notice for a year's certificate";
}

TEST_F(IdentityAgentTest, AnotherScreensCertificateGetsNoneOfThisScreensTraffic) {
  startDeviceWithTheFleetsBroker();
  // B2's factory-made pair, issued straight into this screen's tree.
  device->writeFile("software/mqtt.ini", pki("issue --dir " + caDir_ + " --screen B2 --out " + device->dir()));
  startConnectedAgent();
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_A1 (p1, c1, k10, u'B2')."), 1);

  send({"setbrightness", "--value", "7"});  // acknowledged by the broker: routing is done
  EXPECT_TRUE(
      device->waitForText(DeviceSandbox::kBrokerLog,
                          "Denied PUBLISH from pad_A1 (d0, q0, r0, m0, 'kv30/screen/cloud/heartbeat[-flat]/A1'"));
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog,
                                  "Denied PUBLISH from pad_A1 (d0, q0, r0, m0, 'kv30/screen/cloud/status[-flat]/A1'"));
  EXPECT_EQ(countOf(device->brokerLog(), "Sending PUBLISH to pad_A1"), 0);
  EXPECT_FALSE(contains(device->readFile("customer/config.ini"), "luma_level"));
}

TEST_F(IdentityAgentTest, RevokedScreenIsRefusedAndOtherScreensKeepTheirAccess) {
  startDeviceWithTheFleetsBroker();
  takeNewIdentity("identity.1");
  pki("issue --dir " + caDir_ + " --screen B2 --out " + device->hostPath("customer/b2"));
  startConnectedAgent();

  pki("revoke --dir " + caDir_ + " --screen A1");
  restartBroker();  // with the new list: the session ends, and so does the agent
  EXPECT_EQ(device->waitForExit(), 255) << device->agentStdout();
  device->startAgent(kAgent);
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  EXPECT_TRUE(contains(out, std::string("TLS: handshake with ") + NIMBUSD_HOSTNAME + ":8883 failed")) << out;
  EXPECT_TRUE(contains(out, "Failed to connect, return code -1\n")) << out;
  EXPECT_EQ(countOf(device->brokerLog(), kConnectedAsA1), 1) << "only the session before the revocation";
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "SSL routines::certificate verify failed"));

  // Another screen's certificate still opens a session.
  const std::string b2 = "/customer/b2/software/tls/identity/";
  ExecResult r =
      device->exec({"mosquitto_pub", "-h", NIMBUSD_HOSTNAME, "-p", "8883", "--cafile",
                    std::string(kCaInside) + "/ca.pem", "--cert", b2 + "screen.pem", "--key", b2 + "screen.key", "-i",
                    "pad_B2", "-t", "kv30/screen/cloud/heartbeat[-flat]/B2", "-m", "x"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kBrokerLog, "Received PUBLISH from pad_B2"));
  EXPECT_EQ(countOf(device->brokerLog(), "Denied PUBLISH from pad_B2"), 0);
}

TEST_F(IdentityAgentTest, RotatedPairIsUsedAtTheNextConnectionWithoutARestart) {
  startDeviceWithTheFleetsBroker();
  takeNewIdentity("identity.1", 10);
  startConnectedAgent();
  const std::string notice = "TLS: warning: the screen's certificate ";
  EXPECT_EQ(countOf(device->lines(DeviceSandbox::kAgentStdout), notice + "/software/tls/identity.1/screen.pem"), 1)
      << "the pair is read through the directory the link resolves to";

  // A new key and certificate, swapped in; the old pair is gone.
  takeNewIdentity("identity.2");
  ASSERT_EQ(system(("rm -rf " + device->hostPath("software/tls/identity.1")).c_str()), 0);
  // A client taking over the agent's id ends its session: it connects again.
  ExecResult r =
      device->exec({"mosquitto_pub", "-i", "pad_A1", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-t", "x", "-m", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "mqtt reconnecting...\n"));
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return countOf(device->brokerLog(), kConnectedAsA1) == 2; }))
      << device->agentStdout();
  EXPECT_TRUE(device->agentRunning());
  EXPECT_EQ(countOf(device->lines(DeviceSandbox::kAgentStdout), notice), 1) << "the new pair lasts a year";

  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7")) << device->agentStdout();
}

TEST_F(IdentityAgentTest, LinkSwappedWhileTheAgentReadsItsPairStillGivesItOnePair) {
  // The swapping library is built for this machine: an agent run under
  // emulation (scripts/build-armhf) cannot preload it.
  if (access((sandbox::DeviceSandboxOptions().agentDir + "/nimbusd.arm").c_str(), F_OK) == 0)
    GTEST_SKIP() << "the agent runs under emulation, where the host's preload library cannot reach it";
  startDeviceWithTheFleetsBroker();
  takeNewIdentity("identity.1");
  // The next pair, ready in identity.2, and a link to it waiting.
  ExecResult csr = makeCsr("identity.2");
  ASSERT_EQ(csr.status, 0) << csr.err;
  device->writeFile("software/tls/identity.2/screen.pem", issue("A1", csr.out, 397));
  ASSERT_EQ(symlink("identity.2", device->hostPath("software/tls/identity.next").c_str()), 0);

  // The link is swapped after the certificate is read, before the key is.
  device->startAgent(kAgent, {},
                     {"LD_PRELOAD=/opt/faults/" + fileName(SWAP_LINK_ON_KEY_OPEN),
                      "SWAP_LINK_FROM=/software/tls/identity.next", "SWAP_LINK_TO=/software/tls/identity"});
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return countOf(device->brokerLog(), kConnectedAsA1) == 1; }))
      << device->agentStdout();
  char target[64] = {0};
  ASSERT_GT(readlink(device->hostPath("software/tls/identity").c_str(), target, sizeof target - 1), 0);
  EXPECT_STREQ(target, "identity.2") << "the swap came during the connection";
  EXPECT_TRUE(device->agentRunning());
}

TEST_F(IdentityAgentTest, MismatchedPairIsRefusedBeforeAnyConnect) {
  startDeviceWithTheFleetsBroker();
  takeNewIdentity("identity.1");
  // A new key made over the live one: the certificate beside it is the old one's.
  ExecResult csr = makeCsr("identity.1", true);
  ASSERT_EQ(csr.status, 0) << csr.err;
  device->startAgent(kAgent);
  EXPECT_EQ(device->waitForExit(), 255);
  std::string out = device->agentStdout();
  EXPECT_TRUE(contains(out,
                       "TLS: the key file \"/software/tls/identity.1/screen.key\" does not belong to the "
                       "certificate \"/software/tls/identity.1/screen.pem\"\n"))
      << out;
  EXPECT_EQ(countOf(device->brokerLog(), "pad_A1"), 0);
  EXPECT_TRUE(DeviceSandbox::waitFor([&] { return countOf(device->programsLog(), "/software/restart_wifi.sh") == 1; }));
}

// The day (UTC) the certificate of the screen's live pair ends.
std::string endDay(const DeviceSandbox& device) {
  int status = 0;
  std::string out = hostOutput(
      "openssl x509 -noout -enddate -dateopt iso_8601 -in " + device.hostPath("software/tls/identity/screen.pem"),
      &status);
  size_t at = out.find('=');
  return at == std::string::npos ? out : out.substr(at + 1, 10);
}

struct ExpiryCase {
  const char* name;
  int days;                 // the certificate's validity
  const char* clockOffset;  // the screen's clock ahead (libfaketime), or ""
  const char* notice;       // "" none, else printed, "DAY" the end day
  const char* logged;       // its log level
};

TEST_F(IdentityAgentTest, CertificateEndingWithinThirtyDaysIsWarnedAndAnExpiredOneNamed) {
  const ExpiryCase cases[] = {
      {"a month and a day left", 31, "", "", ""},
      {"ten days left", 10, "", "TLS: warning: the screen's certificate %s expires on DAY", "WARN"},
      {"expired ten days ago", 10, "+20d", "TLS: the screen's certificate %s expired on DAY", "ERROR"},
  };
  startDeviceWithTheFleetsBroker();
  int n = 0;
  for (const ExpiryCase& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> environment;
    if (c.clockOffset[0] != '\0') {
      if (std::string(NIMBUSD_LIBFAKETIME).empty()) {
        std::cout << "[  SKIPPED ] " << c.name << ": libfaketime is not installed\n";
        continue;
      }
      // The broker's clock is not moved: it still accepts the certificate.
      environment = {std::string("LD_PRELOAD=") + NIMBUSD_LIBFAKETIME, std::string("FAKETIME=") + c.clockOffset,
                     "FAKETIME_DONT_FAKE_MONOTONIC=1"};
    }
    const std::string name = "identity." + std::to_string(++n);
    takeNewIdentity(name, c.days);
    startConnectedAgent(environment);
    std::string line = c.notice;
    replaceAll(&line, "%s", "/software/tls/" + name + "/screen.pem");
    replaceAll(&line, "DAY", endDay(*device));
    if (line.empty()) {
      EXPECT_FALSE(contains(device->agentStdout(), "certificate")) << device->agentStdout();
    } else {
      EXPECT_TRUE(contains(device->agentStdout(), line + "\n")) << device->agentStdout();
      EXPECT_TRUE(contains(device->agentStderr(), std::string(c.logged) + " " + line)) << device->agentStderr();
    }
    stopAgent();
  }
}

TEST_F(IdentityAgentTest, MakeCsrKeepsAnExistingKeyUnlessToldAndWritesItPrivate) {
  device->start();
  const std::string key = "software/tls/next/screen.key";
  auto mode = [&](const std::string& path) {
    struct stat st {};
    stat(device->hostPath(path).c_str(), &st);
    return st.st_mode & 07777;
  };
  // The request's public key is the key's.
  auto requestMatchesKey = [&](const std::string& csr) {
    std::string file = device->hostPath("customer/request.csr");
    device->writeFile("customer/request.csr", csr);
    int status = 0;
    std::string fromRequest = hostOutput("openssl req -noout -pubkey -verify -in " + file + " 2>/dev/null", &status);
    std::string fromKey = hostOutput("openssl pkey -pubout -in " + device->hostPath(key), &status);
    return !fromKey.empty() && fromRequest == fromKey;
  };

  ExecResult first = makeCsr("next");
  ASSERT_EQ(first.status, 0) << first.err;
  EXPECT_TRUE(requestMatchesKey(first.out)) << first.out;
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(mode("software/tls/next"), 0700u);
  const std::string firstKey = device->readFile(key);

  ExecResult again = makeCsr("next");
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.out, "");
  EXPECT_TRUE(contains(again.err, "nimbusd: --make-csr: /software/tls/next/screen.key exists: it is kept"))
      << again.err;
  EXPECT_EQ(device->readFile(key), firstKey);

  ExecResult replaced = makeCsr("next", true);
  ASSERT_EQ(replaced.status, 0) << replaced.err;
  EXPECT_NE(device->readFile(key), firstKey);
  EXPECT_TRUE(requestMatchesKey(replaced.out));
  EXPECT_EQ(mode(key), 0600u);
  EXPECT_EQ(device->shell("ls -A /software/tls/next").out, "screen.key\n") << "no temporary file left";

  // The reduced program has no such mode: it starts as the agent.
  device->startAgent("/opt/nimbusd/nimbusd-basic", {"--make-csr", "/software/tls/basic"});
  EXPECT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "Connected\n")) << device->agentStdout();
  EXPECT_FALSE(device->exists("software/tls/basic"));
}

struct IdCase {
  const char* name;
  std::string id;
  const char* refusal;  // on standard error; "" when the request is made
};

TEST_F(IdentityAgentTest, RequestIsNamedByTheDeviceIdExactlyOrRefusedAsAtStartUp) {
  const IdCase cases[] = {
      {"commas, slashes, backslashes and UTF-8 kept", "hall/3,b\\c=\xC3\xA9", ""},
      {"sixty-four characters", std::string(64, 'a'), ""},
      {"empty", "", "no usable device id"},
      {"wildcard", "AB+12", "deviceId holds '+'"},
      {"control character",
       "A\x01"
       "1",
       "deviceId holds the control character \\x01"},
      {"over the CN's 64 characters", std::string(65, 'a'), "has 65 characters; a certificate's CN holds at most 64"},
  };
  device->start();
  int n = 0;
  for (const IdCase& c : cases) {
    SCOPED_TRACE(c.name);
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=" + c.id + "\n");
    const std::string name = "id." + std::to_string(++n);
    ExecResult r = makeCsr(name);
    if (c.refusal[0] != '\0') {
      EXPECT_EQ(r.status, 1);
      EXPECT_EQ(r.out, "");
      EXPECT_TRUE(contains(r.err, c.refusal)) << r.err;
      EXPECT_FALSE(device->exists("software/tls/" + name));
      continue;
    }
    ASSERT_EQ(r.status, 0) << r.err;
    // The CA signs a request only when its CN is the screen id.
    EXPECT_TRUE(contains(issue(c.id, r.out, 30), "BEGIN CERTIFICATE"));
  }
}

}  // namespace
