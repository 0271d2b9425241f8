// The screen's identity towards the cloud.
#ifndef NIMBUSD_AGENT_DEVICE_ID_H
#define NIMBUSD_AGENT_DEVICE_ID_H

#include <stddef.h>

// Longest device id the agent accepts: every command topic built from the id
// must fit its 128-byte topic buffer (the longest format adds 54 characters),
// and "pad_" with the id the 128-byte client-id buffer.
const size_t MAX_DEVICE_ID_LEN = 73;

// Reads the device id into deviceId (size bytes, zero-filled first). False,
// with the reason logged, when the id is empty or too long to be used whole;
// false, with the reason printed and logged at ERROR, when it holds '+', '#'
// or a control character (0x00-0x1F, 0x7F), which no topic level may carry.
// A '/' is accepted.
bool readDeviceId(char* deviceId, size_t size);

#endif  // NIMBUSD_AGENT_DEVICE_ID_H
