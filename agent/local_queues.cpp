// Local message queues: routing and sending of the handlers' texts.
#include "agent/local_queues.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

#include <string>

#include "config/device_files.h"

namespace {

// Fills a record with the text, cut to 511 bytes and zero-padded.
void fillRecord(mymesg& msg, const char* text) {
  // msgsnd needs a positive type; every record carries type 1, so a reader sees the records in the
  // order they were sent.
  msg.mtype = 1;
  memset(msg.mtext, 0, sizeof msg.mtext);
  // The last byte stays zero from the memset, so a text of 512 bytes or more is cut and still
  // terminated.
  strncpy(msg.mtext, text, sizeof msg.mtext - 1);
}

void sendRecord(int queueId, mymesg& msg) {
  printf("send msg %s\n", msg.mtext);
  // The size counts only the text field, not mtype, so the whole 512 bytes go. With IPC_NOWAIT a
  // full queue fails at once instead of blocking the agent's thread.
  if (msgsnd(queueId, &msg, sizeof msg.mtext, IPC_NOWAIT) != 0) puts("send msg error ");
}

void sendText(int queueId, const char* text) {
  mymesg msg;
  fillRecord(msg, text);
  sendRecord(queueId, msg);
}

#ifndef NIMBUSD_BASIC
// The first of the texts that switch the video player off and start another
// show (config/device_files.h) that `text` contains, or null.
const QuitVideoText* findRestartText(const std::string& text) {
  // Entries are tried in table order, so when a text contains several of them, the earliest entry
  // wins.
  for (const QuitVideoText& r : quitVideoTexts)
    if (text.find(r.text) != std::string::npos) return &r;
  return nullptr;
}

bool goesToSsplayer(const std::string& text) {
  return text.find("set_volume") != std::string::npos || text.find("video") != std::string::npos;
}

void sendToSsplayer(int ssplayerQueueId, const std::string& text) {
  const QuitVideoText* restart = findRestartText(text);
  // A restart text is not forwarded: the player gets "quit_video" first, and only after that send
  // does system() run the entry's script, blocking the drain until the script returns.
  if (restart) {
    sendText(ssplayerQueueId, "quit_video");
  } else {
    printf("msg.c_str() = %s\n", text.c_str());
    sendText(ssplayerQueueId, text.c_str());
  }
  if (restart) system(restart->script);
}
#endif

}  // namespace

// The key comes from "/tmp" and the project id, so any process using the same pair reaches the
// same queue.
int openLocalQueue(int projId) { return msgget(ftok("/tmp", projId), IPC_CREAT | 0666); }

#ifdef NIMBUSD_BASIC
void drainMsgList(int demoQueueId) {
  while (!lstMsg.empty()) {
    sendText(demoQueueId, lstMsg.front().c_str());
    lstMsg.pop_front();
  }
}
#else
void drainMsgList(int demoQueueId, int ssplayerQueueId) {
  while (!lstMsg.empty()) {
    // The reference stays valid until pop_front, which comes only after the text is sent.
    const std::string& text = lstMsg.front();
    // Any occurrence of either word counts, for example "set_volume 30" goes to the ssplayer
    // queue.
    if (goesToSsplayer(text))
      sendToSsplayer(ssplayerQueueId, text);
    else
      sendText(demoQueueId, text.c_str());
    lstMsg.pop_front();
  }
}
#endif

void drainScreenConfigMsgList(int screenConfigQueueId) {
  while (!lstScreenConfigMsg.empty()) {
    sendText(screenConfigQueueId, lstScreenConfigMsg.front().c_str());
    lstScreenConfigMsg.pop_front();
  }
}

LocalQueues openLocalQueues() {
  LocalQueues queues;
  queues.id = openLocalQueue(DEMO_QUEUE_PROJ);
  queues.screenConfigMsgId = openLocalQueue(SCREEN_CONFIG_QUEUE_PROJ);
#ifndef NIMBUSD_BASIC
  queues.ssplayerMsgId = openLocalQueue(SSPLAYER_QUEUE_PROJ);
#endif
  return queues;
}

void drainLocalQueues(const LocalQueues& queues) {
#ifdef NIMBUSD_BASIC
  drainMsgList(queues.id);
#else
  drainMsgList(queues.id, queues.ssplayerMsgId);
#endif
  drainScreenConfigMsgList(queues.screenConfigMsgId);
}
