// TlsStack's contract where no broker is involved: an unconnected stack and
// settings refused before any connection is tried. Sessions with a real
// broker are the agent's TLS tests (tests/agent/tls_agent_test.cpp).
#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "mqtt/tls_stack.h"

namespace {

// A scratch directory with a valid CA certificate and key (EC P-256) made
// by openssl, removed afterwards.
class MqttTlsTrustFiles : public ::testing::Test {
 protected:
  void SetUp() override {
    char dir[] = "/tmp/nimbusd-trust.XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    dir_ = dir;
    chmod(dir, 0755);
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=t -days 2 -keyout " +
                      dir_ + "/key.pem -out " + dir_ + "/ca.pem 2>/dev/null";
    ASSERT_EQ(system(cmd.c_str()), 0);
    chmod((dir_ + "/ca.pem").c_str(), 0644);
    chmod((dir_ + "/key.pem").c_str(), 0600);
  }
  void TearDown() override { system(("rm -rf " + dir_).c_str()); }

  // Copies ca.pem or key.pem to `name` (in a new directory `dirMode` when
  // the name has one) with `mode`; returns its path.
  std::string place(const std::string& from, const std::string& name, mode_t mode, mode_t dirMode = 0755) const {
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
std::string connectError(const std::string& ca, const std::string& cert = "", const std::string& key = "") {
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
      {"CA file in a directory others can write", place("ca.pem", "open/ca.pem", 0644, 0777), "", "",
       "cannot use the CA file \"" + d + "/open/ca.pem\": its directory " + d +
           "/open can be written by group or others"},
      {"certificate that others can write", d + "/ca.pem", place("ca.pem", "cw.pem", 0666), d + "/key.pem",
       "cannot use the certificate file \"" + d + "/cw.pem\": it can be written by group or others"},
      {"key that group can write", d + "/ca.pem", d + "/ca.pem", place("key.pem", "kw.pem", 0660),
       "cannot use the key file \"" + d + "/kw.pem\": it can be written by group or others"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(connectError(c.ca, c.cert, c.key), c.reason);
  }
  // A link is judged by what it leads to.
  ASSERT_EQ(symlink((d + "/open/ca.pem").c_str(), (d + "/link.pem").c_str()), 0);
  EXPECT_EQ(connectError(d + "/link.pem"),
            "cannot use the CA file \"" + d + "/link.pem\": its directory " + d + "/open can be written by group or others");
}

TEST_F(MqttTlsTrustFiles, FilesOfAnotherUserAreRefused) {
  if (geteuid() != 0) GTEST_SKIP() << "needs root to give files away";
  std::string ca = place("ca.pem", "theirs.pem", 0644);
  ASSERT_EQ(chown(ca.c_str(), 4321, 4321), 0);
  EXPECT_EQ(connectError(ca), "cannot use the CA file \"" + ca + "\": it belongs to user 4321");
  std::string inTheirs = place("ca.pem", "theirs/ca.pem", 0644);
  ASSERT_EQ(chown((dir_ + "/theirs").c_str(), 4321, 4321), 0);
  EXPECT_EQ(connectError(inTheirs),
            "cannot use the CA file \"" + inTheirs + "\": its directory " + dir_ + "/theirs belongs to user 4321");
}

TEST_F(MqttTlsTrustFiles, SafeFilesPassEvenInAStickyDirectoryOrAKeyOthersCanRead) {
  // Others cannot rename or remove what is not theirs in a sticky directory;
  // a key others can read is the caller's warning, not a refusal.
  std::string ca = place("ca.pem", "sticky/ca.pem", 0644, 01777);
  std::string key = place("key.pem", "readable.key", 0644);
  EXPECT_EQ(connectError(ca, dir_ + "/ca.pem", key), "cannot reach 127.0.0.1:9 (rc from TCP connect is -1)");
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
      {"not a certificate", {"/etc/os-release", "", "", 5000}, "cannot use the CA file \"/etc/os-release\": X509 - "},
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

}  // namespace
