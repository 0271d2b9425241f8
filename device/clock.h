// The agent's clock.
#ifndef NIMBUSD_DEVICE_CLOCK_H
#define NIMBUSD_DEVICE_CLOCK_H

#include <stdint.h>

// Wall-clock milliseconds since the Unix epoch.
int64_t getTimestamp();

#endif  // NIMBUSD_DEVICE_CLOCK_H
