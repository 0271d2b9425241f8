// Local message queues: routing and sending of the handlers' texts.
#include "agent/local_queues.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ipc.h>
#include <sys/msg.h>

std::list<std::string> lstMsg;
std::list<std::string> lstScreenConfigMsg;

namespace {

// The texts that switch the video player off and start another player, with
// the script that starts it; tested in this order.
struct RestartText {
  const char* text;
  const char* script;
};
const RestartText restartTexts[] = {
    {"quit_video_restart_tesela", "/software/restart_tesela.sh &"},
    {"quit_video_restart_clock", "/software/restart_clock.sh &"},
    {"quit_video_restart_calender", "/software/restart_calender.sh &"},
    {"quit_video_restart_show_number", "/software/restart_show_number.sh &"},
};

const RestartText* findRestartText(const std::string& text) {
  for (const RestartText& r : restartTexts)
    if (text.find(r.text) != std::string::npos) return &r;
  return nullptr;
}

bool goesToSsplayer(const std::string& text) {
  return text.find("set_volume") != std::string::npos ||
         text.find("video") != std::string::npos;
}

// Fills a record with the text, cut to 511 bytes and zero-padded.
void fillRecord(mymesg& msg, const char* text) {
  msg.mtype = 1;
  memset(msg.mtext, 0, sizeof msg.mtext);
  strncpy(msg.mtext, text, sizeof msg.mtext - 1);
}

void sendRecord(int queueId, mymesg& msg) {
  printf("send msg %s\n", msg.mtext);
  if (msgsnd(queueId, &msg, sizeof msg.mtext, IPC_NOWAIT) != 0) puts("send msg error ");
}

void sendToSsplayer(int ssplayerQueueId, const std::string& text) {
  mymesg msg;
  const RestartText* restart = findRestartText(text);
  if (restart) {
    fillRecord(msg, "quit_video");
  } else {
    printf("msg.c_str() = %s\n", text.c_str());
    fillRecord(msg, text.c_str());
  }
  sendRecord(ssplayerQueueId, msg);
  if (restart) system(restart->script);
}

}  // namespace

int openLocalQueue(int projId) {
  return msgget(ftok("/tmp", projId), IPC_CREAT | 0666);
}

void drainMsgList(int demoQueueId, int ssplayerQueueId) {
  while (!lstMsg.empty()) {
    const std::string text = lstMsg.front();
    if (goesToSsplayer(text)) {
      sendToSsplayer(ssplayerQueueId, text);
    } else {
      mymesg msg;
      fillRecord(msg, text.c_str());
      sendRecord(demoQueueId, msg);
    }
    lstMsg.pop_front();
  }
}

void drainScreenConfigMsgList(int screenConfigQueueId) {
  while (!lstScreenConfigMsg.empty()) {
    mymesg msg;
    fillRecord(msg, lstScreenConfigMsg.front().c_str());
    sendRecord(screenConfigQueueId, msg);
    lstScreenConfigMsg.pop_front();
  }
}
