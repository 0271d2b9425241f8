// TlsStack's contract where no broker is involved: an unconnected stack,
// settings and trust files refused before any connection is tried, and a
// write while a record is pending, against a plain TLS server (openssl
// s_server). Sessions with a real broker are the agent's TLS tests
// (agent/tests/tls_agent_test.cpp).
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "mqtt/tls_stack.h"

namespace {

// A scratch directory with a valid CA certificate and key (EC P-256) made
// by openssl, removed afterwards. The certificate also names 127.0.0.1, so
// that a server may present it.
class MqttTlsTrustFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nimbusd-trust.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=t "
        "-days 2 -addext subjectAltName=IP:127.0.0.1 -keyout " +
        dir_ + "/key.pem -out " + dir_ + "/ca.pem 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    chmod((dir_ + "/ca.pem").c_str(), 0644);
    chmod((dir_ + "/key.pem").c_str(), 0600);
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  // Copies ca.pem or key.pem to `name` (in a new directory `dirMode` when
  // the name has one) with `mode`; returns its path.
  std::string place(const std::string& from, const std::string& name, mode_t mode,
                    mode_t dirMode = 0755) const {
    std::string path = dir_ + "/" + name;
    std::string sub = path.substr(0, path.rfind('/'));
    EXPECT_EQ(system(("mkdir -p " + sub + " && cp " + dir_ + "/" + from + " " + path).c_str()), 0);
    chmod(sub.c_str(), dirMode);
    chmod(path.c_str(), mode);
    return path;
  }

  std::string dir_;
};

// The reason of a connect() with these files: the settings are judged before
// the TCP connection (to a port where nothing listens) is tried.
std::string connectError(const std::string& ca, const std::string& cert = "",
                         const std::string& key = "") {
  TlsStack tls;
  tls.configure({ca, cert, key, 5000});
  EXPECT_EQ(tls.connect("127.0.0.1", 9), -1);
  return tls.lastError();
}

TEST_F(MqttTlsTrustFiles, FilesThatOthersCouldReplaceAreRefused) {
  const std::string d = dir_;
  struct Case {
    const char* name;
    std::string ca, cert, key;
    std::string reason;
  };
  const Case cases[] = {
      {"CA file that group can write", place("ca.pem", "gw.pem", 0664), "", "",
       "cannot use the CA file \"" + d + "/gw.pem\": it can be written by group or others"},
      {"CA file that others can write", place("ca.pem", "ow.pem", 0646), "", "",
       "cannot use the CA file \"" + d + "/ow.pem\": it can be written by group or others"},
      {"CA file in a directory others can write", place("ca.pem", "open/ca.pem", 0644, 0777), "",
       "",
       "cannot use the CA file \"" + d + "/open/ca.pem\": its directory " + d +
           "/open can be written by group or others"},
      {"certificate that others can write", d + "/ca.pem", place("ca.pem", "cw.pem", 0666),
       d + "/key.pem",
       "cannot use the certificate file \"" + d +
           "/cw.pem\": it can be written by group or others"},
      {"key that group can write", d + "/ca.pem", d + "/ca.pem", place("key.pem", "kw.pem", 0660),
       "cannot use the key file \"" + d + "/kw.pem\": it can be written by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectError(c.ca, c.cert, c.key), c.reason);
  }
  // A link is judged by what it leads to.
  ASSERT_EQ(symlink((d + "/open/ca.pem").c_str(), (d + "/link.pem").c_str()), 0);
  EXPECT_EQ(connectError(d + "/link.pem"), "cannot use the CA file \"" + d +
                                               "/link.pem\": its directory " + d +
                                               "/open can be written by group or others");
}

TEST_F(MqttTlsTrustFiles, FilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  std::string ca = place("ca.pem", "theirs.pem", 0644);
  ASSERT_EQ(chown(ca.c_str(), 4321, 4321), 0);
  EXPECT_EQ(connectError(ca), "cannot use the CA file \"" + ca + "\": it belongs to user 4321");
  std::string inTheirs = place("ca.pem", "theirs/ca.pem", 0644);
  ASSERT_EQ(chown((dir_ + "/theirs").c_str(), 4321, 4321), 0);
  EXPECT_EQ(connectError(inTheirs), "cannot use the CA file \"" + inTheirs + "\": its directory " +
                                        dir_ + "/theirs belongs to user 4321");
}

TEST_F(MqttTlsTrustFiles, SafeFilesPassEvenInAStickyDirectoryOrAKeyOthersCanRead) {
  // Others cannot rename or remove what is not theirs in a sticky directory;
  // a key others can read is the caller's warning, not a refusal.
  std::string ca = place("ca.pem", "sticky/ca.pem", 0644, 01777);
  std::string key = place("key.pem", "readable.key", 0644);
  EXPECT_EQ(connectError(ca, dir_ + "/ca.pem", key),
            "cannot reach 127.0.0.1:9 (rc from TCP connect is -1)");
}

TEST(MqttTlsStack, UnconnectedStackReadsAndWritesNothing) {
  TlsStack tls;
  unsigned char buf[4] = {1, 2, 3, 4};
  EXPECT_EQ(tls.read(buf, 4, 10), -1);
  EXPECT_EQ(tls.write(buf, 4, 10), -1);
  EXPECT_EQ(tls.disconnect(), -1);
  EXPECT_EQ(tls.lastError(), "");
}

TEST(MqttTlsStack, UnusableSettingsFailBeforeAnyConnection) {
  struct Case {
    const char* name;
    TlsSettings settings;
    const char* reason;
  };
  const Case cases[] = {
      {"no CA file", {"", "", "", 5000}, "cannot use the CA file \"\": none given"},
      {"missing CA file",
       {"/nonexistent/ca.pem", "", "", 5000},
       "cannot use the CA file \"/nonexistent/ca.pem\": No such file or directory"},
      {"not a certificate",
       {"/etc/os-release", "", "", 5000},
       "cannot use the CA file \"/etc/os-release\": X509 - "},
      {"key without certificate",
       {"/dev/null", "", "/dev/null", 5000},
       "a client certificate needs both a certificate file and a key file"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TlsStack tls;
    tls.configure(c.settings);
    // The settings are refused before the TCP connection is even tried.
    EXPECT_EQ(tls.connect("127.0.0.1", 9), -1);
    EXPECT_EQ(tls.lastError().rfind(c.reason, 0), 0u) << tls.lastError();
    unsigned char b = 0;
    EXPECT_EQ(tls.read(&b, 1, 0), -1);
  }
}

// A port of 127.0.0.1 where nothing listens right now.
int freePort() {
  int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  struct sockaddr_in a = {};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  int port = -1;
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 &&
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) == 0) {
    port = ntohs(a.sin_port);
  }
  close(fd);
  return port;
}

// A TLS server for one connection (openssl s_server) that presents the
// fixture's certificate and reads whatever comes, until frozen (SIGSTOP:
// it stops reading) and after it is thawed.
class TlsPeer {
 public:
  TlsPeer(const std::string& dir, int port) {
    int in[2];
    if (pipe2(in, O_CLOEXEC) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      int null = open("/dev/null", O_WRONLY);
      dup2(in[0], 0);  // kept open: s_server ends its session at the end of its input
      dup2(null, 1);
      dup2(null, 2);
      std::string accept = "127.0.0.1:" + std::to_string(port);
      execlp("openssl", "openssl", "s_server", "-accept", accept.c_str(), "-cert",
             (dir + "/ca.pem").c_str(), "-key", (dir + "/key.pem").c_str(), "-quiet", "-naccept",
             "1", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    input_ = in[1];
    char hexPort[40];
    snprintf(hexPort, sizeof hexPort, ":%04X 00000000:0000 0A", port & 0xFFFF);
    for (int i = 0; i < 200 && !listening(hexPort); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ~TlsPeer() {
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (input_ >= 0) close(input_);
  }
  void freeze() const { kill(pid_, SIGSTOP); }
  void thaw() const { kill(pid_, SIGCONT); }

 private:
  static bool listening(const char* entry) {
    std::ifstream tcp("/proc/net/tcp");
    std::stringstream text;
    text << tcp.rdbuf();
    return text.str().find(entry) != std::string::npos;
  }
  pid_t pid_ = -1;
  int input_ = -1;
};

// The trust files' scratch directory, for a server that presents them.
class MqttTlsPeer : public MqttTlsTrustFiles {};

// While a record is only partly sent, the library would send the rest of it
// on the next write of any bytes and report those bytes sent. A write of
// other bytes fails instead; the same bytes again complete the record.
TEST_F(MqttTlsPeer, WriteOfOtherBytesWhileARecordIsPendingFails) {
  int port = freePort();
  ASSERT_GT(port, 0);
  TlsPeer peer(dir_, port);
  TlsStack tls;
  tls.configure({dir_ + "/ca.pem", "", "", 5000});
  ASSERT_EQ(tls.connect("127.0.0.1", port), 0) << tls.lastError();

  peer.freeze();
  std::vector<unsigned char> record(16000, 'a');
  const int size = static_cast<int>(record.size());
  int rc = size;
  for (int i = 0; i < 20000 && rc == size; ++i) rc = tls.write(record.data(), size, 50);
  ASSERT_EQ(rc, 0) << "the link never filled";
  peer.thaw();  // it reads again: the pending record could go out now
  std::this_thread::sleep_for(std::chrono::milliseconds(500));

  unsigned char ping[] = {0xC0, 0x00};
  EXPECT_EQ(tls.write(ping, 2, 1000), -1) << "the pending record went out, reported as these bytes";
  EXPECT_EQ(tls.write(record.data(), size, 5000), size);
  EXPECT_EQ(tls.write(ping, 2, 1000), 2);
}

}  // namespace
