// Broker session: where to connect, how, and what happens when it fails.
#include "agent/broker_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>

#include <string>

#include "agent/screen_identity.h"
#include "built_in_broker.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "device/network.h"
#ifndef NIMBUSD_BASIC
#include "nimbusd_build_time.h"
#endif

const char* const builtInUser = NIMBUSD_USER;
const char* const builtInPassword = NIMBUSD_PASSWORD;
const char* hostname = NIMBUSD_HOSTNAME;
const char* hostname_oversea = NIMBUSD_HOSTNAME_OVERSEA;
int port = 1883;

namespace {

// Finds the broker host and port of the device's region; `defaultPort`
// stands for a port setting below 1. False for a region other than 1 and 2,
// which has no broker: the host stays empty.
bool chooseBroker(char* host, int hostSize, int* brokerPort, int defaultPort) {
  long region = ini_getl("local", "local", 1, localIniFile);
  if (region != 1 && region != 2) return false;
  const char* builtIn = region == 1 ? hostname : hostname_oversea;
#ifdef NIMBUSD_BASIC
  // The reduced build knows only the built-in brokers.
  snprintf(host, hostSize, "%s", builtIn);
  *brokerPort = defaultPort;
#else
  ini_gets("mqtt", region == 1 ? "cn_host" : "en_host", "", host, hostSize, mqttIniFile);
  if (host[0] == '\0') snprintf(host, hostSize, "%s", builtIn);
  *brokerPort =
      static_cast<int>(ini_getl("mqtt", region == 1 ? "cn_port" : "en_port", -1, mqttIniFile));
  if (*brokerPort < 1) *brokerPort = defaultPort;
#endif
  return true;
}

#ifndef NIMBUSD_BASIC
const int tlsPort = 8883;

void printAndLogWarning(const std::string& line) {
  puts(line.c_str());
  log4cpp::Category::getRoot() << log4cpp::Priority::WARN << line;
}

// A private key that group or others can read is used, with a warning.
void warnIfKeyExposed(const char* keyFile) {
  struct stat st;
  if (keyFile[0] == '\0' || stat(keyFile, &st) != 0 || (st.st_mode & 077) == 0) return;
  printAndLogWarning(std::string("TLS: warning: the key file ") + keyFile +
                     " can be read by group or others");
}

// Plain TCP, unless the MQTT settings file names a CA file: then TLS with the
// broker verified against it, and the screen's own certificate and key when
// set. Returns true for TLS.
bool chooseTransport(BrokerNetwork& ipstack) {
  char path[256] = {0};
  ini_gets("mqtt", "cafile", "", path, sizeof path, mqttIniFile);
  if (path[0] == '\0') {
    ipstack.usePlain();
    return false;
  }
  TlsSettings settings;
  settings.caFile = path;
  ini_gets("mqtt", "certfile", "", path, sizeof path, mqttIniFile);
  settings.certFile = path;
  ini_gets("mqtt", "keyfile", "", path, sizeof path, mqttIniFile);
  settings.keyFile = path;
  pinIdentityDirectory(settings);  // one pair, even while it is being swapped
  reportCertificateExpiry(settings);
  settings.handshakeTimeoutMs = command_timeout_ms;
  // A clock earlier than this program's build is surely wrong (a screen
  // that booted without its time): "not yet valid" cannot be judged by it.
  settings.clockKnownWrongBefore = NIMBUSD_BUILD_TIME;
  warnIfKeyExposed(settings.keyFile.c_str());
  ipstack.useTls(settings);
  return true;
}

// The user name and password of the MQTT settings file when set, otherwise
// the built-in ones. Credentials of the settings that go without TLS get a
// warning, once a run.
void chooseCredentials(ConnectOptions& options, bool tls) {
  char* user = options.user;
  char* password = options.password;
  ini_gets("mqtt", "user", "", user, sizeof options.user, mqttIniFile);
  ini_gets("mqtt", "password", "", password, sizeof options.password, mqttIniFile);
  options.data.username.cstring = user[0] != '\0' ? user : builtInUser;
  options.data.password.cstring = password[0] != '\0' ? password : builtInPassword;
  if (!tls && (user[0] != '\0' || password[0] != '\0') && !options.warnedInClear) {
    printAndLogWarning(std::string("MQTT: warning: the user and password of ") + mqttIniFile +
                       " go to the broker unencrypted (no cafile set)");
    options.warnedInClear = true;
  }
}

// Says what the TLS session let pass, if anything.
void reportTransportWarning(BrokerNetwork& ipstack) {
  std::string warning = ipstack.warning();
  if (!warning.empty()) printAndLogWarning("TLS: warning: " + warning);
}
#endif

// Opens the TCP connection; the reduced build makes no attempt without a
// broker. Returns the transport's result, non-zero on failure.
int connectTransport(BrokerNetwork& ipstack, bool haveBroker, const char* host, int brokerPort) {
#ifdef NIMBUSD_BASIC
  if (!haveBroker) return -1;
#else
  (void)haveBroker;
#endif
  printAndLogInfo("Connecting to %s:%d", host, brokerPort);
  return ipstack.connect(host, brokerPort);
}

// Says why the transport did not connect: the TLS reason, or the TCP code
// (after the reason when it is not in the code: no answer in time).
void reportTransportFailure(BrokerNetwork& ipstack, bool tls, int rc, const char* host,
                            int brokerPort) {
#ifndef NIMBUSD_BASIC
  if (tls) {
    // The transport stays closed: the MQTT connect that follows sends nothing.
    printAndLogError("TLS: %s", ipstack.lastError().c_str());
    return;
  }
#else
  (void)tls;
#endif
  if (!ipstack.lastError().empty()) {
    printAndLogError("TCP: cannot reach %s:%d (%s)", host, brokerPort, ipstack.lastError().c_str());
  }
  printAndLogInfo("rc from TCP connect is %d", rc);
}

}  // namespace

bool myconnect(BrokerNetwork& ipstack, MqttClient& client, ConnectOptions& options) {
  char host[256] = {0};
  int brokerPort = -1;
#ifdef NIMBUSD_BASIC
  const bool tls = false;
  bool haveBroker = chooseBroker(host, sizeof host, &brokerPort, port);
#else
  const bool tls = chooseTransport(ipstack);
  bool haveBroker = chooseBroker(host, sizeof host, &brokerPort, tls ? tlsPort : port);
  chooseCredentials(options, tls);
#endif
  int rc = connectTransport(ipstack, haveBroker, host, brokerPort);
  if (rc != 0 && ipstack.connectGivenUp()) return false;  // a stop signal came
  if (rc != 0) reportTransportFailure(ipstack, tls, rc, host, brokerPort);
#ifndef NIMBUSD_BASIC
  if (rc == 0) reportTransportWarning(ipstack);
#endif
  int connackCode = -1;
  MQTT::Result connected = client.connect(options.data, &connackCode);
  rc = connectReturnCode(connected, connackCode);
  if (rc != 0) {
    printf("Failed to connect, return code %d\n", rc);
    logError() << "Failed to connect, return code " << rc << "exit";
    system(restartWifiCommand);
    exit(-1);
  }
  printAndLogInfo("Connected");
  getLocalIpAddress();
  return true;
}
