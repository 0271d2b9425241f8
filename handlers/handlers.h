// The command handlers: one per cloud command, called by the inbound dispatch
// with the verified root of the message (valid only during the call), whose
// union holds the handler's own table: a message whose table is missing is
// reported by the dispatch and never reaches a handler. They
// act on the device through INI files, sysfs, device scripts and the texts
// left for the players; they never touch the network and return nothing.
#ifndef NIMBUSD_HANDLERS_HANDLERS_H
#define NIMBUSD_HANDLERS_HANDLERS_H

#include "tesela_generated.h"

typedef lumora::cloud::msg::Payload Payload;

// Play mode and play sync.
void setPlayModeMsgProcess(const Payload* payload);
void playSyncMsgProcess(const Payload* payload);

// Media download; `topic` is the command's topic, NUL-terminated.
void downloadPictureMsgProcess(const Payload* payload, const char* topic);
void downloadVideoMsgProcess(const Payload* payload, const char* topic);

// Media deletion.
void delPictureMsgProcess(const Payload* payload);
#ifndef NIMBUSD_BASIC
void delVideoMsgProcess(const Payload* payload);
#endif

// Panel controls.
void setBrightnessMsgProcess(const Payload* payload);
void setColorTempMsgProcess(const Payload* payload);
void turnOnMsgProcess(const Payload* payload);
#ifndef NIMBUSD_BASIC
void setVolumeMsgProcess(const Payload* payload);
#endif

// Device administration.
void setScreenGroupIDAndNOMsgProcess(const Payload* payload);
void setSleepScheduleMsgProcess(const Payload* payload);
void upgradeMsgProcess(const Payload* payload);
void broadcastMsgProcess(const Payload* payload);

#endif  // NIMBUSD_HANDLERS_HANDLERS_H
