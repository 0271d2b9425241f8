// The player outbox: texts that command handlers leave for the player
// processes and the screen-configuration process.
//
// Handlers append a text and forget it; the agent's main loop drains both
// lists once per pass onto the local System V queues, lstMsg first, front to
// back. Used only by the agent's one thread.
#ifndef NIMBUSD_DEVICE_PLAYER_OUTBOX_H
#define NIMBUSD_DEVICE_PLAYER_OUTBOX_H

#include <list>
#include <string>

// Texts for the players (routed by content to the demo and the video
// player; the reduced build has the demo player only).
extern std::list<std::string> lstMsg;

// Texts for the screen-configuration process.
extern std::list<std::string> lstScreenConfigMsg;

#endif  // NIMBUSD_DEVICE_PLAYER_OUTBOX_H
