// The agent's start-up, main-loop pass and orderly stop.
#include "agent/agent.h"

#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include <utility>

#include "agent/device_id.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/player_outbox.h"
#include "reports/reports.h"

namespace {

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

// The pause after each pass.
const int kPauseMs = 500;

}  // namespace

Agent::Agent(IPStack::GiveUp stopAsked) : client(ipstack, command_timeout_ms) {
  ipstack.setGiveUp(std::move(stopAsked));
}

Agent::~Agent() { setPlayerOutboxSender(nullptr, nullptr); }

bool Agent::prepare() {
  queues = openLocalQueues();
  setPlayerOutboxSender(&Agent::drainQueues, this);
  return readDeviceId(deviceId, sizeof deviceId);
}

void Agent::drainQueues(void* agent) { drainLocalQueues(static_cast<Agent*>(agent)->queues); }

bool Agent::start() {
  fillConnectOptions();
  if (!myconnect(ipstack, client, connectOptions)) return false;
  subscribeTopics(client, topics, deviceId);
  int groupId = readGroupId();
  screenGroupId = groupId;
  subscribeGroupTopics(client, topics, groupId);
  int needCheckUpgrade = lastUpgradeFailed() ? 0 : 1;
  if (needCheckUpgrade) uploadCheckUpgrade(client, deviceId);
  uploadScreenGroupStatus(client, deviceId);
  return true;
}

void Agent::runPass() {
  client.yield(1000);
  reportIfDue();
  followGroupChange();
  reconnectIfDown();
  drainLocalQueues(queues);
  pause();
}

void Agent::stop() {
  puts("Stopping");
  client.disconnect();
  ipstack.disconnect();
}

// The pause is spent blocked in the transport's read, as in yield: a packet
// that arrives is handled at once, an idle broker costs no extra wake-up, and
// bytes the TLS layer has already decrypted are read before it waits on the
// socket again. When the read ends early (the connection failed), the rest
// is slept, so that the pass keeps its pace and never spins.
void Agent::pause() {
  Countdown pauseTimer(kPauseMs);
  client.yield(kPauseMs);
  int left = pauseTimer.left_ms();
  if (left > 0) usleep(static_cast<useconds_t>(left) * 1000);
}

void Agent::fillConnectOptions() {
  MQTTPacket_connectData& data = connectOptions.data;
  data.willFlag = 0;
  data.MQTTVersion = 3;
  // The client id carries no line feed: brokers refuse control characters.
  // prepare() refuses a device id longer than MAX_DEVICE_ID_LEN, so the
  // whole id always fits.
  snprintf(connectOptions.szBuf, sizeof connectOptions.szBuf, "pad_%.*s",
           static_cast<int>(MAX_DEVICE_ID_LEN), deviceId);
  data.clientID.cstring = connectOptions.szBuf;
  data.keepAliveInterval = 10;
  data.cleansession = 1;
  data.username.cstring = builtInUser;
  data.password.cstring = builtInPassword;
  printf("will flag %d\n", data.willFlag);
}

void Agent::reportIfDue() {
  int64_t now = getMonotonicMs();
  if (!cadence.reported || now - cadence.lastTimeStamp > 29999) {
    uploadHeartBeat(client, deviceId);
    uploadStatus(client, deviceId);
    cadence.reported = true;
    cadence.lastTimeStamp = now;
  }
}

void Agent::followGroupChange() {
  int groupId = readGroupId();
  if (groupId == screenGroupId) return;
  unSubscribeGroupTopics(client, topics);
  screenGroupId = groupId;
  if (groupId != -1) subscribeGroupTopics(client, topics, groupId);
}

void Agent::reconnectIfDown() {
  if (client.isConnected()) return;
  puts("mqtt reconnecting...");
  if (!myconnect(ipstack, client, connectOptions)) return;  // stopping
  subscribeTopics(client, topics, deviceId);
  subscribeGroupTopics(client, topics, screenGroupId);
  uploadScreenGroupStatus(client, deviceId);
}
