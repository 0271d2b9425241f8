// Broker session: where to connect, how, and what happens when it fails.
#include "agent/broker_session.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"
#include "device/network.h"

const char* hostname = NIMBUSD_HOSTNAME;
const char* hostname_oversea = NIMBUSD_HOSTNAME_OVERSEA;
int port = 1883;

namespace {

// Finds the broker host and port of the device's region. False for a region
// other than 1 and 2, which has no broker: the host stays empty.
bool chooseBroker(char* host, int hostSize, int* brokerPort) {
  long region = ini_getl("local", "local", 1, localIniFile);
  if (region != 1 && region != 2) return false;
  const char* builtIn = region == 1 ? hostname : hostname_oversea;
#ifdef NIMBUSD_BASIC
  // The reduced build knows only the built-in brokers.
  snprintf(host, hostSize, "%s", builtIn);
  *brokerPort = port;
#else
  ini_gets("mqtt", region == 1 ? "cn_host" : "en_host", "", host, hostSize, mqttIniFile);
  if (host[0] == '\0') snprintf(host, hostSize, "%s", builtIn);
  *brokerPort =
      static_cast<int>(ini_getl("mqtt", region == 1 ? "cn_port" : "en_port", -1, mqttIniFile));
  if (*brokerPort < 1) *brokerPort = port;
#endif
  return true;
}

// Opens the TCP connection; the reduced build makes no attempt without a
// broker. Returns the transport's result, non-zero on failure.
int connectTransport(IPStack& ipstack, bool haveBroker, const char* host, int brokerPort) {
#ifdef NIMBUSD_BASIC
  if (!haveBroker) return -1;
#else
  (void)haveBroker;
#endif
  printAndLogInfo("Connecting to %s:%d", host, brokerPort);
  return ipstack.connect(host, brokerPort);
}

}  // namespace

void myconnect(IPStack& ipstack, MqttClient& client, MQTTPacket_connectData& data) {
  char host[256] = {0};
  int brokerPort = -1;
  bool haveBroker = chooseBroker(host, sizeof host, &brokerPort);
  int rc = connectTransport(ipstack, haveBroker, host, brokerPort);
  if (rc != 0) {
    printAndLogInfo("rc from TCP connect is %d", rc);
  }
  int connackCode = -1;
  MQTT::Result connected = client.connect(data, &connackCode);
  rc = connectReturnCode(connected, connackCode);
  if (rc != 0) {
    printf("Failed to connect, return code %d\n", rc);
    logError() << "Failed to connect, return code " << rc << "exit";
    system("/software/restart_wifi.sh &");
    exit(-1);
  }
  printAndLogInfo("Connected");
  getLocalIpAddress();
}
