// Local message queues: the drains that send the player outbox
// (device/player_outbox.h) on System V queues.
//
// The agent drains both lists as each command's handler returns and once per
// pass of its main loop, lstMsg first, front to back.
// Every text becomes one record of type 1 with a 512-byte, zero-filled text
// field, sent without waiting (a full or missing queue prints
// "send msg error " and the text is dropped).
#ifndef NIMBUSD_AGENT_LOCAL_QUEUES_H
#define NIMBUSD_AGENT_LOCAL_QUEUES_H

#include "device/player_outbox.h"

// Project ids of the queue keys, all derived from "/tmp".
enum { DEMO_QUEUE_PROJ = 67, SCREEN_CONFIG_QUEUE_PROJ = 66, SSPLAYER_QUEUE_PROJ = 68 };

// Record sent on every queue.
struct mymesg {
  long mtype;
  char mtext[512];
};

// Opens (creating when missing, mode 0666) the queue of a project id; the
// result of msgget, -1 on failure.
int openLocalQueue(int projId);

#ifdef NIMBUSD_BASIC
// Sends every text of lstMsg unchanged on the demo queue.
void drainMsgList(int demoQueueId);
#else
// Sends every text of lstMsg: texts holding "set_volume" or "video" go to the
// ssplayer queue (the "quit_video_restart_" texts as "quit_video", followed
// by their restart script), all others to the demo queue.
void drainMsgList(int demoQueueId, int ssplayerQueueId);
#endif

// Sends every text of lstScreenConfigMsg on the screen-configuration queue.
void drainScreenConfigMsgList(int screenConfigQueueId);

// The queues of this program, opened once at start-up.
struct LocalQueues {
  int id = -1;                 // demo player
  int screenConfigMsgId = -1;  // screen-configuration process
#ifndef NIMBUSD_BASIC
  int ssplayerMsgId = -1;  // video player
#endif
};

// Opens the demo queue, then the screen-configuration queue, then (full
// program) the ssplayer queue. A queue that failed to open has id -1 and
// shows later as a failed send.
LocalQueues openLocalQueues();

// Drains lstMsg, then lstScreenConfigMsg, onto their queues.
void drainLocalQueues(const LocalQueues& queues);

#endif  // NIMBUSD_AGENT_LOCAL_QUEUES_H
