// The player outbox: texts that command handlers leave for the player
// processes and the screen-configuration process.
//
// Handlers append a text and forget it; the agent drains both lists onto the
// local System V queues (agent/local_queues.h), lstMsg first, front to back:
// as soon as each command's handler returns (the dispatch calls
// sendPlayerOutbox()), and once more in every pass of its main loop.
//
// Module state: the lists are filled by the handlers, which cannot reach the
// agent that drains them, so they live here, for the whole run (built before
// main, freed at exit), with the sender that the agent registers at start-up.
// Only the agent's one thread touches them.
#ifndef NIMBUSD_DEVICE_PLAYER_OUTBOX_H
#define NIMBUSD_DEVICE_PLAYER_OUTBOX_H

#include <list>
#include <string>

// Texts for the players (routed by content to the demo and the video
// player; the reduced build has the demo player only).
extern std::list<std::string> lstMsg;

// Texts for the screen-configuration process.
extern std::list<std::string> lstScreenConfigMsg;

// Sends both lists on; `context` is handed back to it.
typedef void (*PlayerOutboxSender)(void* context);

// Registers the sender of the lists (the agent's drain), or none with null.
// The registrant keeps `context` valid until it registers none again.
void setPlayerOutboxSender(PlayerOutboxSender sender, void* context);

// Sends what is queued now through the registered sender; without one the
// texts stay queued (for a caller that drains the lists itself).
void sendPlayerOutbox();

#endif  // NIMBUSD_DEVICE_PLAYER_OUTBOX_H
