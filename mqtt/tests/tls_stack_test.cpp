// TlsStack's contract where no broker is involved: an unconnected stack and
// settings refused before any connection is tried. Sessions with a real
// broker are the agent's TLS tests (agent/tests/tls_agent_test.cpp).
#include <gtest/gtest.h>

#include <string>

#include "mqtt/tls_stack.h"

namespace {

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
      {"not a certificate", {"/dev/null", "", "", 5000}, "cannot use the CA file \"/dev/null\": "},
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
