// The full program's TLS session on a sandboxed device whose broker has TLS
// listeners (device-sandbox --tls) over a PKI made for the suite by
// make-test-pki: the verified session, mutual TLS confined by an ACL, the
// refusals, and the untouched plain default.
//
// With NIMBUSD_TLS_TEST_ARMHF=DIR (a cross build made by scripts/build-armhf)
// the suite runs that build's nimbusd under qemu-user instead, its target
// libraries taken from DIR/sysroot.
#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "built_in_broker.h"
#include "device_sandbox.h"

namespace {

using sandbox::DeviceSandbox;
using sandbox::ExecResult;

const char kAgent[] = "/opt/nimbusd/nimbusd";
const char kCa[] = "/opt/pki/ca.pem";

bool contains(const std::string& text, const std::string& part) { return text.find(part) != std::string::npos; }

std::string readHostFile(const std::string& path) {
  std::string text;
  FILE* f = fopen(path.c_str(), "r");
  if (f == nullptr) return text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, f)) > 0;) text.append(buf, n);
  fclose(f);
  return text;
}

int countOf(const std::vector<std::string>& lines, const std::string& part) {
  return static_cast<int>(
      std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return contains(l, part); }));
}

// "[mqtt]" with the given key=value lines.
std::string mqttIni(const std::vector<std::string>& lines) {
  std::string text = "[mqtt]\n";
  for (const std::string& l : lines) text += l + "\n";
  return text;
}

// "/software/mqtt.ini" lines of a mutual TLS session (port 8884) with the
// certificate and key of `screen`.
std::vector<std::string> mutualTls(const std::string& screen) {
  return {std::string("cafile=") + kCa, "cn_port=8884", "certfile=/opt/pki/screen-" + screen + ".pem",
          "keyfile=/opt/pki/screen-" + screen + ".key"};
}

// Listeners of the second broker with one TLS 1.2 cipher suite each.
struct Suite {
  const char* openssl;  // the broker's only cipher suite
  int port;
  bool accepted;
};
const Suite kSuites[] = {
    {"ECDHE-ECDSA-AES128-GCM-SHA256", 8890, true},
    {"ECDHE-ECDSA-AES256-GCM-SHA384", 8891, true},
    {"ECDHE-ECDSA-CHACHA20-POLY1305", 8892, true},
    {"ECDHE-ECDSA-AES128-SHA256", 8893, false},  // CBC
    {"ECDHE-ECDSA-AES256-SHA", 8894, false},     // CBC with SHA-1
    {"ECDHE-ECDSA-AES128-CCM8", 8895, false},    // 64-bit tag
};
// Its listener with a broker certificate valid only from next week.
const int kFuturePort = 8899;

class TlsAgentTest : public ::testing::Test {
 public:
  // One PKI for the suite: the CA, the broker's certificates and the
  // screens A1 and B2, with the mutual listener's ACL: each screen reads
  // only its own command topics and writes only its own reports.
  static void SetUpTestSuite() {
    char dir[] = "/tmp/nimbusd-pki.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    pkiDir_ = dir;
    chmod(dir, 0755);  // the broker reads it as its own user
    std::string cmd =
        std::string(MAKE_TEST_PKI) + " " + pkiDir_ + " --host " + NIMBUSD_HOSTNAME + " --screen A1 --screen B2";
    ASSERT_EQ(system(cmd.c_str()), 0);
    FILE* acl = fopen((pkiDir_ + "/acl.conf").c_str(), "w");
    ASSERT_NE(acl, nullptr);
    fputs("pattern read %u/screen/#\npattern write kv30/screen/cloud/+/%u\n", acl);
    fclose(acl);
    chmod((pkiDir_ + "/acl.conf").c_str(), 0644);
    makeFutureCertificate();
    writeExtraBrokerConfig();
  }

  // broker-future.pem/.key: the broker's names from the suite's CA, valid
  // only from ten days on (libfaketime moves openssl's clock). Not made
  // without libfaketime.
  static void makeFutureCertificate() {
    if (std::string(NIMBUSD_LIBFAKETIME).empty()) return;
    const std::string d = pkiDir_ + "/";
    std::string cmd = "cd " + pkiDir_ +
                      " && openssl genpkey -algorithm EC -pkeyopt ec_paramgen_curve:prime256v1 -out broker-future.key"
                      " && openssl req -new -key broker-future.key -subj /CN=broker -out future.csr"
                      " && printf 'subjectAltName=IP:127.0.0.1,DNS:localhost,DNS:" NIMBUSD_HOSTNAME "\\n' >future.ext"
                      " && LD_PRELOAD=" NIMBUSD_LIBFAKETIME " FAKETIME=+10d openssl x509 -req -in future.csr"
                      " -CA ca.pem -CAkey ca.key -CAcreateserial -days 30 -extfile future.ext -out broker-future.pem"
                      " && rm -f future.csr future.ext ca.srl && chmod 0644 broker-future.key";
    ASSERT_EQ(system((cmd + " 2>/dev/null").c_str()), 0);
  }

  // A second broker for the cases that need listeners of their own: one TLS
  // 1.2 cipher suite each (kSuites), and the certificate valid only from
  // next week on kFuturePort.
  static void writeExtraBrokerConfig() {
    std::string conf = "per_listener_settings true\npersistence false\nuser mosquitto\nlog_dest stdout\n";
    auto listener = [&](int port, const std::string& cert, const std::string& ciphers) {
      conf += "listener " + std::to_string(port) + " 127.0.0.1\ncafile /opt/pki/ca.pem\ncertfile /opt/pki/" + cert +
              ".pem\nkeyfile /opt/pki/" + cert +
              ".key\nallow_anonymous false\npassword_file /opt/sandbox/conf/mosquitto.passwd\n";
      if (!ciphers.empty()) conf += "tls_version tlsv1.2\nciphers " + ciphers + "\n";
    };
    for (const Suite& suite : kSuites) listener(suite.port, "broker", suite.openssl);
    if (!std::string(NIMBUSD_LIBFAKETIME).empty()) listener(kFuturePort, "broker-future", "");
    FILE* f = fopen((pkiDir_ + "/extra-broker.conf").c_str(), "w");
    ASSERT_NE(f, nullptr);
    fputs(conf.c_str(), f);
    fclose(f);
    chmod((pkiDir_ + "/extra-broker.conf").c_str(), 0644);
  }

  // Starts the second broker inside; its log goes to /customer/extra-broker.log.
  void startExtraBroker() const {
    ExecResult r = device->shell("mosquitto -c /opt/pki/extra-broker.conf >/customer/extra-broker.log 2>&1 &");
    ASSERT_EQ(r.status, 0) << r.err;
    for (const Suite& suite : kSuites) waitListening(suite.port);
  }

  // Waits until something listens on 127.0.0.1:`port` inside.
  void waitListening(int port) const {
    char hexPort[8];
    snprintf(hexPort, sizeof hexPort, "%04X", port);
    ExecResult r = device->shell(std::string("for i in $(seq 200); do grep -q ':") + hexPort +
                                 " 00000000:0000 0A' /proc/net/tcp && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(r.status, 0) << "no listener on " << port << ": " << device->readFile("customer/extra-broker.log");
  }

  // The agent's environment for a screen whose clock starts at `start`
  // (libfaketime; monotonic time stays real).
  static std::vector<std::string> clockAt(const std::string& start) {
    return {std::string("LD_PRELOAD=") + NIMBUSD_LIBFAKETIME, "FAKETIME=@" + start, "FAKETIME_DONT_FAKE_MONOTONIC=1"};
  }

  // Stops a running agent as the system does, and checks that it stopped in order.
  void stopAgent() {
    ASSERT_TRUE(device->sendSignal(SIGTERM));
    EXPECT_EQ(device->waitForExit(), 0);
  }
  static void TearDownTestSuite() {
    if (!pkiDir_.empty()) system(("rm -rf " + pkiDir_).c_str());
  }

  void SetUp() override {
    sandbox::DeviceSandboxOptions options;
    options.tlsDir = pkiDir_;
    if (const char* armhf = getenv("NIMBUSD_TLS_TEST_ARMHF")) {
      armhf_ = true;
      options.agentDir = std::string(armhf) + "/agent";
      options.readOnlyBinds.push_back({std::string(armhf) + "/sysroot", "/opt/sysroot"});
    }
    device.emplace(options);
    device->writeFile("customer/screenId.ini", "[screen]\ndeviceId=A1\n");
  }

  void setMqttIni(const std::vector<std::string>& lines) const {
    device->writeFile("software/mqtt.ini", mqttIni(lines));
  }

  // Starts the agent: natively, or the armhf build under qemu-user.
  void startAgent(const std::vector<std::string>& environment = {}) {
    if (!armhf_) return device->startAgent(kAgent, {}, environment);
    device->startAgent(
        "/usr/bin/qemu-arm-static",
        {"-L", "/usr/arm-linux-gnueabihf", "-E", "LD_LIBRARY_PATH=/opt/sysroot/usr/lib/arm-linux-gnueabihf", kAgent},
        environment);
  }

  // Starts the agent and waits until it is connected and subscribed.
  void startConnectedAgent(const std::vector<std::string>& environment = {}) {
    startAgent(environment);
    ASSERT_TRUE(device->waitUntilConnected()) << device->agentStdout() << device->agentStderr();
  }

  // Sends a command to screen A1 with the console over TLS (password, port 8883).
  void send(const std::vector<std::string>& commandAndFields) const {
    std::vector<std::string> argv = {"send",     "--host", NIMBUSD_HOSTNAME, "--port", "8883",
                                     "--cafile", kCa,      "--screen",       "A1"};
    argv.insert(argv.end(), commandAndFields.begin(), commandAndFields.end());
    ExecResult r = device->nimbusctl(argv);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
  }

  // Runs the Python script at `path` inside, in the background, and waits
  // until it listens on 127.0.0.1:`port`.
  void startListener(const std::string& path, int port) const {
    char hexPort[8];
    snprintf(hexPort, sizeof hexPort, "%04X", port);
    ExecResult r = device->shell("python3 " + path + " >/dev/null 2>&1 & for i in $(seq 100); do grep -q ':" + hexPort +
                                 " 00000000:0000 0A' /proc/net/tcp && exit 0; sleep 0.05; done; exit 1");
    ASSERT_EQ(r.status, 0) << "no listener on " << port;
  }

  bool reportPublished(const std::string& report) const {
    return device->waitForText(DeviceSandbox::kBrokerLog,
                               "Received PUBLISH from pad_A1 (d0, q0, r0, m0, 'kv30/screen/cloud/" + report);
  }

  static std::string pkiDir_;
  bool armhf_ = false;
  std::optional<DeviceSandbox> device;
};

std::string TlsAgentTest::pkiDir_;

TEST_F(TlsAgentTest, MutualSessionWithItsOwnCertificateCarriesCommandsAndReports) {
  setMqttIni(mutualTls("A1"));
  device->start();
  startConnectedAgent();
  std::vector<std::string> log = device->brokerLog();
  EXPECT_EQ(countOf(log, " on port 8884."), 2) << "its listening socket and the agent's TLS connection";
  EXPECT_EQ(countOf(log, "as pad_A1 (p1, c1, k10, u'A1')."), 1) << "the certificate's identity";

  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7")) << device->agentStdout();
  EXPECT_TRUE(reportPublished("heartbeat[-flat]/A1"));
  EXPECT_TRUE(reportPublished("status[-flat]/A1"));
  EXPECT_EQ(countOf(device->brokerLog(), "Denied"), 0);

  // A client taking over the agent's id drops its TLS session: the agent
  // connects again over TLS, with the same identity.
  ExecResult r =
      device->exec({"mosquitto_pub", "-i", "pad_A1", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-t", "x", "-m", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "mqtt reconnecting...\n"));
  EXPECT_TRUE(DeviceSandbox::waitFor([&] {
    return countOf(device->brokerLog(), "as pad_A1 (p1, c1, k10, u'A1').") == 2;
  })) << device->agentStdout();
  EXPECT_TRUE(device->agentRunning());
}

TEST_F(TlsAgentTest, CommandOfNearlyAThousandBytesArrivesWholeOverTls) {
  // By IP address: the broker certificate's IP address entry is checked.
  // Empty credentials mean the built-in ones.
  setMqttIni({std::string("cafile=") + kCa, "cn_host=127.0.0.1", "user=", "password="});
  device->start();
  startConnectedAgent();
  EXPECT_TRUE(contains(device->agentStdout(), "Connecting to 127.0.0.1:8883\n"));
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_A1 (p1, c1, k10, u'" NIMBUSD_USER "')."), 1);
  const std::string url = "http://media.invalid/" + std::string(300, 'u') + ".jpg";
  send({"downloadpicture", "--url", url, "--name", "a.jpg", "--num", "3", "--reason", std::string(500, 'r')});
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, " url = " + url + "\n name = a.jpg\n num = 3\n"))
      << device->agentStdout();
  std::vector<std::string> log = device->brokerLog();
  auto sent = std::find_if(log.begin(), log.end(),
                           [](const std::string& l) { return contains(l, "Sending PUBLISH to pad_A1"); });
  ASSERT_NE(sent, log.end());
  size_t open = sent->rfind('('), bytes = std::stoul(sent->substr(open + 1));
  // With its 51-byte topic and its header, the packet is just under 1000 bytes.
  EXPECT_GT(bytes, 900u) << *sent;
}

TEST_F(TlsAgentTest, UserAndPasswordOfTheSettingsReplaceTheBuiltInOnes) {
  // The broker knows the screen's own account beside the built-in one.
  std::string passwd = device->hostPath("sandbox/conf/mosquitto.passwd");
  std::string cmd = "mkdir -p " + device->hostPath("sandbox/conf") + " && mosquitto_passwd -b -c " + passwd +
                    " " NIMBUSD_USER " " NIMBUSD_PASSWORD " && mosquitto_passwd -b " + passwd + " screen-a1 s3cret-a1";
  ASSERT_EQ(system(cmd.c_str()), 0);
  setMqttIni({std::string("cafile=") + kCa, "user=screen-a1", "password=s3cret-a1"});
  device->start();
  startConnectedAgent();
  EXPECT_EQ(countOf(device->brokerLog(), "as pad_A1 (p1, c1, k10, u'screen-a1')."), 1);
}

TEST_F(TlsAgentTest, AnotherScreensCertificateGetsNoneOfThisScreensCommands) {
  setMqttIni(mutualTls("B2"));
  device->start();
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
  EXPECT_TRUE(device->agentRunning());
}

TEST_F(TlsAgentTest, RecordCutByAReadTimeOutIsCompletedNotLost) {
  // A relay in front of the TLS listener that delivers every large
  // application-data record from the broker in two halves, 1.5 s apart:
  // longer than the agent's one-second reads, which time out mid-record.
  device->writeFile("customer/relay.py",
                    "import socket, threading, time\n"
                    "def pump(src, dst, cut):\n"
                    "    while True:\n"
                    "        d = src.recv(4096)\n"
                    "        if not d: break\n"
                    "        if cut and d[0] == 0x17 and len(d) > 100:\n"
                    "            dst.sendall(d[:len(d) // 2]); time.sleep(1.5); d = d[len(d) // 2:]\n"
                    "        dst.sendall(d)\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', 9883)); s.listen(4)\n"
                    "while True:\n"
                    "    c, _ = s.accept()\n"
                    "    b = socket.create_connection(('127.0.0.1', 8883))\n"
                    "    threading.Thread(target=pump, args=(c, b, False), daemon=True).start()\n"
                    "    threading.Thread(target=pump, args=(b, c, True), daemon=True).start()\n");
  setMqttIni({std::string("cafile=") + kCa, "cn_port=9883"});
  device->start();
  startListener("/customer/relay.py", 9883);
  startConnectedAgent();
  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7")) << device->agentStdout();
  EXPECT_EQ(countOf(device->lines(DeviceSandbox::kAgentStdout), "mqtt reconnecting"), 0);
}

struct Refusal {
  const char* name;
  std::vector<std::string> ini;
  const char* reason;  // printed, and logged at ERROR
};

TEST_F(TlsAgentTest, RefusalsNameTheirReasonRestartWifiAndExitBeforeAnyConnect) {
  const std::string ca = std::string("cafile=") + kCa;
  const std::string at = std::string(NIMBUSD_HOSTNAME) + ":";
  const Refusal cases[] = {
      {"unknown authority", {ca, "cn_port=8885"}, "TLS: the certificate of %s8885 does not verify: unknown authority"},
      {"host name mismatch",
       {ca, "cn_port=8887"},
       "TLS: the certificate of %s8887 does not verify: wrong name (not issued for " NIMBUSD_HOSTNAME ")"},
      {"expired", {ca, "cn_port=8886"}, "TLS: the certificate of %s8886 does not verify: expired"},
      {"address not named",
       {ca, "cn_host=127.0.0.1", "cn_port=8887"},
       "TLS: the certificate of 127.0.0.1:8887 does not verify: wrong name (not issued for 127.0.0.1)"},
      {"cafile missing",
       {"cafile=/opt/pki/missing.pem"},
       "TLS: cannot use the CA file \"/opt/pki/missing.pem\": No such file or directory"},
      {"certfile without keyfile",
       {ca, "certfile=/opt/pki/screen-A1.pem"},
       "TLS: a client certificate needs both a certificate file and a key file"},
      {"CA file that others can write",
       {"cafile=/software/ca-writable.pem"},
       "TLS: cannot use the CA file \"/software/ca-writable.pem\": it can be written by group or others"},
      {"CA file in a directory that others can write",
       {"cafile=/software/open/ca.pem"},
       "TLS: cannot use the CA file \"/software/open/ca.pem\": its directory /software/open can be written by group or "
       "others"},
      {"key that group can write",
       {ca, "cn_port=8884", "certfile=/opt/pki/screen-A1.pem", "keyfile=/software/screen-writable.key"},
       "TLS: cannot use the key file \"/software/screen-writable.key\": it can be written by group or others"},
  };
  device->writeFile("software/ca-writable.pem", readHostFile(pkiDir_ + "/ca.pem"), 0666);
  device->writeFile("software/open/ca.pem", readHostFile(pkiDir_ + "/ca.pem"), 0644);
  chmod(device->hostPath("software/open").c_str(), 0777);
  device->writeFile("software/screen-writable.key", readHostFile(pkiDir_ + "/screen-A1.key"), 0660);
  device->start();
  for (const Refusal& c : cases) {
    SCOPED_TRACE(c.name);
    std::string reason = c.reason;
    if (size_t p = reason.find("%s"); p != std::string::npos) reason.replace(p, 2, at);
    setMqttIni(c.ini);
    int wifiRestarts = countOf(device->programsLog(), "/software/restart_wifi.sh");
    startAgent();
    EXPECT_EQ(device->waitForExit(), 255);
    std::string out = device->agentStdout();
    EXPECT_TRUE(contains(out, reason + "\nFailed to connect, return code -1\n")) << out;
    EXPECT_TRUE(contains(device->agentStderr(), "ERROR " + reason)) << device->agentStderr();
    EXPECT_TRUE(DeviceSandbox::waitFor(
        [&] { return countOf(device->programsLog(), "/software/restart_wifi.sh") == wifiRestarts + 1; }));
  }
  // The broker's certificates were seen and refused, but no CONNECT (and so
  // no password) ever reached it.
  EXPECT_EQ(countOf(device->brokerLog(), "pad_A1"), 0);
}

TEST_F(TlsAgentTest, KeyFileThatOthersCanReadIsUsedWithAWarning) {
  char keyText[512] = {0};
  FILE* key = fopen((pkiDir_ + "/screen-A1.key").c_str(), "r");
  ASSERT_NE(key, nullptr);
  ASSERT_GT(fread(keyText, 1, sizeof keyText - 1, key), 0u);
  fclose(key);
  device->writeFile("software/screen.key", keyText, 0644);
  setMqttIni({std::string("cafile=") + kCa, "cn_port=8884", "certfile=/opt/pki/screen-A1.pem",
              "keyfile=/software/screen.key"});
  device->start();
  startConnectedAgent();
  const char warning[] = "TLS: warning: the key file /software/screen.key can be read by group or others";
  EXPECT_TRUE(contains(device->agentStdout(), warning));
  EXPECT_TRUE(contains(device->agentStderr(), std::string("WARN ") + warning));
}

// Only TLS 1.2 with ECDHE and AES-GCM or ChaCha20-Poly1305 is offered: a
// broker whose only suite is one of these is accepted, one with nothing of
// them (CBC, CCM-8) refused with the reason, on the connect-failure path.
TEST_F(TlsAgentTest, OnlyStrongCipherSuitesAreAccepted) {
  device->start();
  startExtraBroker();
  const std::string ca = std::string("cafile=") + kCa;
  for (const Suite& suite : kSuites) {
    SCOPED_TRACE(suite.openssl);
    setMqttIni({ca, "cn_port=" + std::to_string(suite.port)});
    startAgent();
    const std::string where = std::string(NIMBUSD_HOSTNAME) + ":" + std::to_string(suite.port);
    if (suite.accepted) {
      EXPECT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "\nConnected\n")) << device->agentStdout();
      stopAgent();
      continue;
    }
    EXPECT_EQ(device->waitForExit(), 255) << device->agentStdout();
    const std::string reason = "TLS: handshake with " + where +
                               " refused: the broker accepts nothing of what is offered (TLS 1.2, ECDHE with AES-GCM "
                               "or ChaCha20-Poly1305, curves X25519, P-256, P-384, SHA-256 or stronger)";
    EXPECT_TRUE(contains(device->agentStdout(), reason + "\nFailed to connect, return code -1\n")) << device->agentStdout();
    EXPECT_TRUE(contains(device->agentStderr(), "ERROR " + reason)) << device->agentStderr();
  }
  EXPECT_EQ(countOf(device->programsLog(), "/software/restart_wifi.sh"), 3);
}

// A screen without a battery-backed clock boots in 1970: a certificate that
// is only "not yet valid" by that clock is accepted with one warning, while
// the chain and the name are still checked.
TEST_F(TlsAgentTest, ScreenWhoseClockSays1970ConnectsWithAWarning) {
  if (std::string(NIMBUSD_LIBFAKETIME).empty()) GTEST_SKIP() << "libfaketime is not installed";
  if (armhf_) GTEST_SKIP() << "libfaketime is the build host's";
  const std::string ca = std::string("cafile=") + kCa;
  const std::string at = std::string(NIMBUSD_HOSTNAME) + ":";
  device->start();
  setMqttIni({ca});
  startConnectedAgent(clockAt("1970-01-02 00:00:00"));
  const std::string warning = "TLS: warning: the clock reads 1970-01-02 00:00:0";
  const std::string accepted = ", known to be wrong (earlier than ";
  std::vector<std::string> out = device->lines(DeviceSandbox::kAgentStdout);
  EXPECT_EQ(countOf(out, warning), 1) << device->agentStdout();
  EXPECT_EQ(countOf(out, "): the certificate of " + at + "8883, not yet valid by it, is accepted"), 1);
  EXPECT_TRUE(contains(device->agentStdout(), accepted));
  EXPECT_TRUE(contains(device->agentStderr(), "WARN " + warning)) << device->agentStderr();
  send({"setbrightness", "--value", "7"});
  EXPECT_TRUE(device->waitForText("customer/config.ini", "luma_level=7")) << device->agentStdout();
  stopAgent();

  const Refusal stillChecked[] = {
      {"unknown authority", {ca, "cn_port=8885"}, "does not verify: unknown authority"},
      {"host name mismatch", {ca, "cn_port=8887"}, "does not verify: wrong name (not issued for " NIMBUSD_HOSTNAME ")"},
  };
  for (const Refusal& c : stillChecked) {
    SCOPED_TRACE(c.name);
    setMqttIni(c.ini);
    startAgent(clockAt("1970-01-02 00:00:00"));
    EXPECT_EQ(device->waitForExit(), 255);
    EXPECT_TRUE(contains(device->agentStdout(), c.reason)) << device->agentStdout();
  }
}

// Once the clock is right, "not yet valid" is a refusal like any other.
TEST_F(TlsAgentTest, ScreenWhoseClockIsSetRefusesACertificateValidOnlyFromNextWeek) {
  if (std::string(NIMBUSD_LIBFAKETIME).empty()) GTEST_SKIP() << "libfaketime is not installed";
  device->start();
  startExtraBroker();
  waitListening(kFuturePort);
  setMqttIni({std::string("cafile=") + kCa, "cn_port=" + std::to_string(kFuturePort)});
  startAgent();
  EXPECT_EQ(device->waitForExit(), 255);
  EXPECT_TRUE(contains(device->agentStdout(), "TLS: the certificate of " NIMBUSD_HOSTNAME ":8899 does not verify: not yet "
                                              "valid\nFailed to connect, return code -1\n"))
      << device->agentStdout();
  EXPECT_FALSE(contains(device->agentStdout(), "warning"));
}

// A user and password of the settings without a CA file go unencrypted:
// allowed, with a warning at the first connection of the run. The built-in
// credentials of a default screen get none.
TEST_F(TlsAgentTest, CredentialsOfTheSettingsWithoutTlsAreWarnedAboutOnceARun) {
  device->start();
  startConnectedAgent();
  EXPECT_FALSE(contains(device->agentStdout(), "warning")) << device->agentStdout();
  stopAgent();

  setMqttIni({std::string("user=") + NIMBUSD_USER, std::string("password=") + NIMBUSD_PASSWORD});
  startAgent();  // the broker's log already shows the first run's subscriptions
  ASSERT_TRUE(device->waitForText(DeviceSandbox::kAgentStdout, "subscribe setVolumeTopic topic success\n"))
      << device->agentStdout();
  // A client taking over the agent's id drops its session: it connects again.
  ExecResult r =
      device->exec({"mosquitto_pub", "-i", "pad_A1", "-u", NIMBUSD_USER, "-P", NIMBUSD_PASSWORD, "-t", "x", "-m", "y"});
  ASSERT_EQ(r.status, 0) << r.err;
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return countOf(device->brokerLog(), "as pad_A1 (p1, c1, k10") == 3; }))
      << device->agentStdout();
  const char warning[] =
      "MQTT: warning: the user and password of /software/mqtt.ini go to the broker unencrypted (no cafile set)";
  EXPECT_EQ(countOf(device->lines(DeviceSandbox::kAgentStdout), warning), 1) << device->agentStdout();
  EXPECT_TRUE(contains(device->agentStderr(), std::string("WARN ") + warning)) << device->agentStderr();
}

// The CONNECT that today's program sends for screen A1: MQTT 3.1, clean
// session, keep-alive 10, the built-in user name and password. Spelled out
// on purpose: a changed login in the CMake cache must fail here.
std::string todaysConnect() {
  std::string body = std::string("\x00\x06MQIsdp\x03\xC2\x00\x0A", 12) + std::string("\x00\x06pad_A1", 8) +
                     std::string("\x00\x08olihozoq", 10) + std::string("\x00\x0Emorvane-kq7315", 16);
  return std::string("\x10", 1) + static_cast<char>(body.size()) + body;
}

TEST_F(TlsAgentTest, WithoutTheNewKeysTheSessionIsPlainTcpByteForByte) {
  if (armhf_) GTEST_SKIP() << "the dynamic linker's report is the build host's";
  device->start();
  device->stopBroker();
  // A listener on 1883 that keeps the first packet and hangs up.
  device->writeFile("customer/capture.py",
                    "import socket\n"
                    "s = socket.socket()\n"
                    "s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)\n"
                    "s.bind(('127.0.0.1', 1883)); s.listen(1)\n"
                    "c, _ = s.accept(); c.settimeout(5); data = b''\n"
                    "while len(data) < 2 or len(data) < 2 + data[1]:\n"
                    "    d = c.recv(1000)\n"
                    "    if not d: break\n"
                    "    data += d\n"
                    "open('/customer/connect.bin', 'wb').write(data)\n");
  startListener("/customer/capture.py", 1883);
  // The dynamic linker reports every library function bound on its first
  // call once it has handed control to the program (load-time bindings,
  // such as of function addresses, come before).
  device->startAgent("/usr/bin/env", {"LD_DEBUG=files,bindings", "LD_DEBUG_OUTPUT=/customer/ld", kAgent});
  EXPECT_EQ(device->waitForExit(), 255);
  ASSERT_TRUE(DeviceSandbox::waitFor([&] { return device->exists("customer/connect.bin"); }));
  EXPECT_EQ(device->readFile("customer/connect.bin"), todaysConnect());
  EXPECT_TRUE(contains(device->agentStdout(), "Connecting to " NIMBUSD_HOSTNAME ":1883\n"));

  std::string linker = device->shell("cat /customer/ld.*").out;
  size_t running = linker.find("transferring control: /opt/nimbusd/nimbusd");
  ASSERT_NE(running, std::string::npos) << linker;
  std::string calls = linker.substr(running);
  ASSERT_TRUE(contains(calls, "normal symbol `connect'")) << "the report shows the calls";
  EXPECT_FALSE(contains(calls, "mbedtls_")) << "a TLS library function was called";
}

TEST(TlsLinking, OnlyTheFullProgramLinksTheTlsLibrary) {
  std::string agentDir = sandbox::DeviceSandboxOptions().agentDir;
  auto needed = [&](const std::string& program) {
    // Programs run under emulation are scripts that run PROGRAM.arm.
    std::string file = agentDir + "/" + program;
    if (access((file + ".arm").c_str(), F_OK) == 0) file += ".arm";
    std::string out;
    FILE* p = popen(("readelf -d " + file).c_str(), "r");
    if (p == nullptr) return out;
    char line[512];
    while (fgets(line, sizeof line, p) != nullptr) out += line;
    pclose(p);
    return out;
  };
  ASSERT_TRUE(contains(needed("nimbusd"), "[libmbedtls.so."));
  std::string basic = needed("nimbusd-basic");
  ASSERT_TRUE(contains(basic, "[liblog4cpp.so.")) << basic;
  EXPECT_FALSE(contains(basic, "libmbed")) << basic;
}

}  // namespace
