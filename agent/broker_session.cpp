// Broker session: where to connect, how, and what happens when it fails.
#include "agent/broker_session.h"

#include <ctype.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"

const char* hostname = NIMBUSD_HOSTNAME;
const char* hostname_oversea = NIMBUSD_HOSTNAME_OVERSEA;
int port = 1883;
char ipaddr[16];

namespace {

// Reads the broker host and port of the device's region; a region other than
// 1 and 2 leaves the host empty and the port -1.
void chooseBroker(char* host, int hostSize, int* brokerPort) {
  long region = ini_getl("local", "local", 1, localIniFile);
  const char* hostKey = nullptr;
  const char* portKey = nullptr;
  const char* builtIn = nullptr;
  if (region == 1) {
    hostKey = "cn_host", portKey = "cn_port", builtIn = hostname;
  } else if (region == 2) {
    hostKey = "en_host", portKey = "en_port", builtIn = hostname_oversea;
  } else {
    return;
  }
  ini_gets("mqtt", hostKey, "", host, hostSize, mqttIniFile);
  if (host[0] == '\0') snprintf(host, hostSize, "%s", builtIn);
  *brokerPort = static_cast<int>(ini_getl("mqtt", portKey, -1, mqttIniFile));
  if (*brokerPort < 1) *brokerPort = port;
}

}  // namespace

void myconnect(IPStack& ipstack, MqttClient& client, MQTTPacket_connectData& data) {
  char host[256] = {0};
  int brokerPort = -1;
  chooseBroker(host, sizeof host, &brokerPort);

  printf("Connecting to %s:%d\n", host, brokerPort);
  logInfo() << "Connecting to " << host << ":" << brokerPort;
  int rc = ipstack.connect(host, brokerPort);
  if (rc != 0) {
    printf("rc from TCP connect is %d\n", rc);
    logInfo() << "rc from TCP connect is " << rc;
  }
  rc = client.connect(data);
  if (rc != 0) {
    printf("Failed to connect, return code %d\n", rc);
    logError() << "Failed to connect, return code " << rc << "exit";
    system("/software/restart_wifi.sh &");
    exit(-1);
  }
  puts("Connected");
  logInfo() << "Connected";
  getLocalIpAddress();
}

void getLocalIpAddress() {
  char line[32] = {0};
  FILE* fp = popen("ifconfig wlan0 | awk '/inet addr/ {print $2}' | cut -f2 -d ':'", "r");
  if (fp != nullptr) {
    if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
    pclose(fp);
  }
  rtrim(line);
  memset(ipaddr, 0, sizeof ipaddr);
  strncpy(ipaddr, line, sizeof ipaddr - 1);
}

char* rtrim(char* str) {
  if (str == nullptr || *str == '\0') return str;
  char* end = str + strlen(str);
  while (end > str && isspace(static_cast<unsigned char>(end[-1]))) end--;
  *end = '\0';
  return str;
}
