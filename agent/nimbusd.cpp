// The agent's entry: start-up, the main loop and the orderly stop.
#include <signal.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "agent/broker_session.h"
#include "agent/device_id.h"
#include "agent/local_queues.h"
#ifndef NIMBUSD_BASIC
#include "agent/make_csr.h"
#endif
#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "protocol/subscriptions.h"
#include "reports/reports.h"

// The agent runs on one thread: these are touched only by it and by the
// stop-signal handler (which writes toStop alone).
volatile int toStop = 0;  // set by SIGINT/SIGTERM; the main loop ends
int screenGroupId = -1;   // group whose topics are subscribed, -1 none

void cfinish(int sig) {
  (void)sig;
  signal(SIGINT, SIG_DFL);
  toStop = 1;
}

namespace {

// The local queues, opened once at start-up.
struct LocalQueues {
  int id;                 // demo player
  int screenConfigMsgId;  // screen-configuration process
#ifndef NIMBUSD_BASIC
  int ssplayerMsgId;  // video player
#endif
};

int readGroupId() { return static_cast<int>(ini_getl("screen", "groupId", -1, groupInifile)); }

// True when the last firmware update left a status beginning with "fail".
bool lastUpgradeFailed() {
  FILE* fp = fopen(OTAStatusPath, "r");
  if (fp == nullptr) return false;
  char status[32] = {0};
  size_t n = fread(status, 1, sizeof status, fp);
  fclose(fp);
  return n >= 4 && strncmp(status, "fail", 4) == 0;
}

void fillConnectOptions(MQTTPacket_connectData& data, char* szBuf, size_t szBufSize,
                        const char* deviceId) {
  data.willFlag = 0;
  data.MQTTVersion = 3;
  // The client id carries no line feed: brokers refuse control characters.
  snprintf(szBuf, szBufSize, "pad_%s", deviceId);
  data.clientID.cstring = szBuf;
  data.keepAliveInterval = 10;
  data.cleansession = 1;
  data.username.cstring = builtInUser;
  data.password.cstring = builtInPassword;
  printf("will flag %d\n", data.willFlag);
}

// When the heartbeat and status were last reported, on the monotonic clock:
// a step of the wall clock (NTP correcting the boot time) neither holds the
// reports back nor brings them forward.
struct ReportCadence {
  bool reported = false;
  int64_t lastTimeStamp = 0;
};

void reportIfDue(MqttClient& client, const char* deviceId, ReportCadence* cadence) {
  int64_t now = getMonotonicMs();
  if (!cadence->reported || now - cadence->lastTimeStamp > 29999) {
    uploadHeartBeat(client, deviceId);
    uploadStatus(client, deviceId);
    cadence->reported = true;
    cadence->lastTimeStamp = now;
  }
}

void followGroupChange(MqttClient& client) {
  int groupId = readGroupId();
  if (groupId == screenGroupId) return;
  unSubscribeGroupTopics(client);
  screenGroupId = groupId;
  if (groupId != -1) subscribeGroupTopics(client, groupId);
}

void reconnectIfDown(BrokerNetwork& ipstack, MqttClient& client, MQTTPacket_connectData& data,
                     const char* deviceId) {
  if (client.isConnected()) return;
  puts("mqtt reconnecting...");
  if (!myconnect(ipstack, client, data)) return;  // stopping
  subscribeTopics(client, deviceId);
  subscribeGroupTopics(client, screenGroupId);
  uploadScreenGroupStatus(client, deviceId);
}

}  // namespace

int main(int argc, char** argv) {
#ifndef NIMBUSD_BASIC
  if (isMakeCsrCall(argc, argv)) return runMakeCsr(argc, argv);
#endif
  (void)argc;
  (void)argv;
  setvbuf(stdout, nullptr, _IOLBF, 0);  // progress lines appear as they happen

  setupLogging();
  log4cpp::Category::getRoot().info("------nimbusd start-------");

  LocalQueues queues;
  queues.id = openLocalQueue(DEMO_QUEUE_PROJ);
  queues.screenConfigMsgId = openLocalQueue(SCREEN_CONFIG_QUEUE_PROJ);
#ifndef NIMBUSD_BASIC
  queues.ssplayerMsgId = openLocalQueue(SSPLAYER_QUEUE_PROJ);
#endif

  char deviceId[128] = {0};
  if (!readDeviceId(deviceId, sizeof deviceId)) return -1;

  BrokerNetwork ipstack;
  ipstack.setGiveUp([] { return toStop != 0; });  // a stop ends a connection attempt
  MqttClient client(ipstack, command_timeout_ms);
  signal(SIGINT, cfinish);
  signal(SIGTERM, cfinish);

  MQTTPacket_connectData data = MQTTPacket_connectData_initializer;
  char szBuf[128] = {0};
  fillConnectOptions(data, szBuf, sizeof szBuf, deviceId);
  if (!myconnect(ipstack, client, data)) {  // a stop came during the connection attempt
    puts("Stopping");
    return 0;
  }

  subscribeTopics(client, deviceId);
  int groupId = readGroupId();
  screenGroupId = groupId;
  subscribeGroupTopics(client, groupId);
  int needCheckUpgrade = lastUpgradeFailed() ? 0 : 1;
  if (needCheckUpgrade) uploadCheckUpgrade(client, deviceId);
  uploadScreenGroupStatus(client, deviceId);
  ReportCadence cadence;

  while (!toStop) {
    client.yield(1000);
    reportIfDue(client, deviceId, &cadence);
    followGroupChange(client);
    reconnectIfDown(ipstack, client, data, deviceId);
#ifdef NIMBUSD_BASIC
    drainMsgList(queues.id);
#else
    drainMsgList(queues.id, queues.ssplayerMsgId);
#endif
    drainScreenConfigMsgList(queues.screenConfigMsgId);
    usleep(500000);
  }

  puts("Stopping");
  client.disconnect();
  ipstack.disconnect();
  return 0;
}
