// The client against a real mosquitto broker started by the test on a free
// loopback port (LocalBroker), with a password file and no anonymous access. Messages are
// injected with mosquitto_pub and observed with mosquitto_sub.
#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iostream>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "fake_broker.h"
#include "local_broker.h"
#include "mqtt/client.h"
#include "mqtt/result_print.h"
#include "mqtt/countdown.h"
#include "mqtt/ip_stack.h"

namespace {

const char* const kUser = sandbox::LocalBroker::kUser;
const char* const kPassword = sandbox::LocalBroker::kPassword;
using Clock = std::chrono::steady_clock;

long long msSince(Clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - start).count();
}

// Starts `argv` with stdout (and stderr) on `outFd` (-1: inherited). The
// child dies with the test process; `runAs`, when given and we are root, is
// the account it runs under (set before the parent-death signal, which a
// change of credentials would clear).
pid_t spawn(const std::vector<std::string>& argv, int outFd = -1,
            const struct passwd* runAs = nullptr) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t parent = getpid();
  pid_t pid = fork();
  if (pid != 0) return pid;
  if (outFd >= 0) {
    dup2(outFd, 1);
    dup2(outFd, 2);
  }
  if (runAs != nullptr && getuid() == 0) {
    if (setgroups(0, nullptr) != 0 || setgid(runAs->pw_gid) != 0 || setuid(runAs->pw_uid) != 0) {
      _exit(126);
    }
  }
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(125);
  execv(args[0], args.data());
  _exit(127);
}

// Exit status of `pid`, or -1 when it did not end within timeout_ms (it is
// then killed).
int waitExit(pid_t pid, int timeout_ms) {
  auto start = Clock::now();
  int status = 0;
  while (waitpid(pid, &status, WNOHANG) == 0) {
    if (msSince(start) > timeout_ms) {
      kill(pid, SIGKILL);
      waitpid(pid, &status, 0);
      return -1;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Received messages.
std::vector<std::pair<std::string, std::string>> g_messages;  // topic, payload
std::vector<int> g_qos;

void onMessage(MQTT::MessageData& md) {
  g_messages.emplace_back(
      std::string(md.topicName.lenstring.data, md.topicName.lenstring.len),
      std::string(static_cast<char*>(md.message.payload), md.message.payloadlen));
  g_qos.push_back(md.message.qos);
}

class MqttBroker : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!sandbox::LocalBroker::available()) GTEST_SKIP() << "mosquitto is not installed";
    for (const char* tool : {MQTT_TEST_MOSQUITTO_PUB, MQTT_TEST_MOSQUITTO_SUB, MQTT_TEST_STDBUF}) {
      if (access(tool, X_OK) != 0) GTEST_SKIP() << "tool not installed: " << tool;
    }
    broker_ = std::make_unique<sandbox::LocalBroker>();
    port_ = broker_->port();
    g_messages.clear();
    g_qos.clear();
  }

  void TearDown() override {
    if (broker_ && HasFailure()) std::cerr << "broker log:\n" << brokerLog();
    broker_.reset();
  }

  std::string brokerLog() const { return broker_->log(); }
  std::vector<std::string> clientArgs(const char* tool) const { return broker_->clientArgs(tool); }

  std::unique_ptr<sandbox::LocalBroker> broker_;
  int port_ = 0;
};

MQTTPacket_connectData options(const char* clientId, const char* password) {
  MQTTPacket_connectData d = MQTTPacket_connectData_initializer;
  d.MQTTVersion = 3;
  d.clientID.cstring = clientId;
  d.keepAliveInterval = 10;
  d.cleansession = 1;
  d.username.cstring = kUser;
  d.password.cstring = password;
  return d;
}

TEST_F(MqttBroker, RefusedConnects) {
  const struct {
    const char* name;
    const char* clientId;
    const char* password;
    MQTT::Result rc;
    int connackCode;  // -1: no CONNACK
  } cases[] = {
      // MQTT 3.1 code 5: not authorised
      {"wrong password", "pad_A1", "wrong", MQTT::Result::Refused, 5},
      // mosquitto drops a client id with a control character without any
      // CONNACK; the client sees the closed connection at once.
      {"line feed in the client id", "pad_A1\n", kPassword, MQTT::Result::ConnectionLost, -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    IPStack net;
    MQTT::Client<IPStack, Countdown, 1000, 500> client(net);
    ASSERT_EQ(net.connect("127.0.0.1", port_), 0);
    MQTTPacket_connectData d = options(c.clientId, c.password);
    auto start = Clock::now();
    int connackCode = -1;
    EXPECT_EQ(client.connect(d, &connackCode), c.rc);
    EXPECT_EQ(connackCode, c.connackCode);
    EXPECT_LT(msSince(start), 4000);
    EXPECT_FALSE(client.isConnected());
  }
}

TEST_F(MqttBroker, Qos1RoundTrip) {
  IPStack net;
  MQTT::Client<IPStack, Countdown, 1000, 500> client(net);
  ASSERT_EQ(net.connect("127.0.0.1", port_), 0);
  MQTTPacket_connectData d = options("pad_A1", kPassword);
  ASSERT_EQ(client.connect(d), MQTT::Result::Success) << brokerLog();
  ASSERT_TRUE(client.isConnected());

  // Inbound QoS 1 from mosquitto_pub.
  static char inTopic[] = "nimbusd/test/in";
  ASSERT_EQ(client.subscribe(inTopic, MQTT::QOS1, onMessage), MQTT::Result::Success);
  std::vector<std::string> pub = clientArgs(MQTT_TEST_MOSQUITTO_PUB);
  pub.insert(pub.end(), {"-q", "1", "-t", inTopic, "-m", "hello-from-pub"});
  pid_t p = spawn(pub);
  auto start = Clock::now();
  while (g_messages.empty() && msSince(start) < 5000) client.yield(100);
  EXPECT_EQ(waitExit(p, 5000), 0);
  ASSERT_EQ(g_messages.size(), 1u);
  EXPECT_EQ(g_messages[0].first, inTopic);
  EXPECT_EQ(g_messages[0].second, "hello-from-pub");
  EXPECT_EQ(g_qos[0], MQTT::QOS1);

  // Outbound QoS 0 and QoS 1, seen by mosquitto_sub (debug lines show the QoS).
  int fds[2];
  ASSERT_EQ(pipe2(fds, O_CLOEXEC), 0);
  // Line-buffered, so that its SUBACK line comes before we publish.
  std::vector<std::string> sub = {MQTT_TEST_STDBUF, "-oL"};
  for (const std::string& a : clientArgs(MQTT_TEST_MOSQUITTO_SUB)) sub.push_back(a);
  sub.insert(sub.end(), {"-d", "-v", "-q", "1", "-C", "2", "-W", "10", "-t", "nimbusd/test/out"});
  pid_t s = spawn(sub, fds[1]);
  close(fds[1]);
  FILE* out = fdopen(fds[0], "r");
  ASSERT_NE(out, nullptr);
  std::string seen;
  char line[512];
  while (seen.find("received SUBACK") == std::string::npos && fgets(line, sizeof line, out)) {
    seen += line;
  }
  ASSERT_NE(seen.find("received SUBACK"), std::string::npos) << seen;
  char p0[] = "payload-qos0";
  char p1[] = "payload-qos1";
  MQTT::Message m0 = {MQTT::QOS0, false, false, 0, p0, std::strlen(p0)};
  MQTT::Message m1 = {MQTT::QOS1, false, false, 0, p1, std::strlen(p1)};
  EXPECT_EQ(client.publish("nimbusd/test/out", m0), MQTT::Result::Success);
  EXPECT_EQ(client.publish("nimbusd/test/out", m1), MQTT::Result::Success);
  while (fgets(line, sizeof line, out)) seen += line;  // ends after two messages
  fclose(out);
  EXPECT_EQ(waitExit(s, 5000), 0) << seen;
  EXPECT_NE(seen.find("q0, r0, m0, 'nimbusd/test/out'"), std::string::npos) << seen;
  EXPECT_NE(seen.find("nimbusd/test/out payload-qos0"), std::string::npos) << seen;
  EXPECT_NE(seen.find("(d0, q1, r0, m"), std::string::npos) << seen;
  EXPECT_NE(seen.find("nimbusd/test/out payload-qos1"), std::string::npos) << seen;

  // After unsubscribing nothing more arrives.
  EXPECT_EQ(client.unsubscribe(inTopic), MQTT::Result::Success);
  EXPECT_EQ(waitExit(spawn(pub), 5000), 0);
  client.yield(300);
  EXPECT_EQ(g_messages.size(), 1u);
  EXPECT_TRUE(client.isConnected());

  EXPECT_EQ(client.disconnect(), MQTT::Result::Success);
  EXPECT_FALSE(client.isConnected());
}

}  // namespace
