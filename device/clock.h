// The agent's clocks: the wall clock for what is reported, the monotonic
// clock for intervals.
#ifndef NIMBUSD_DEVICE_CLOCK_H
#define NIMBUSD_DEVICE_CLOCK_H

#include <stdint.h>

// Wall-clock milliseconds since the Unix epoch: for the times that are
// reported or put into names, never for measuring an interval.
int64_t getTimestamp();

// Milliseconds on the monotonic clock (CLOCK_MONOTONIC), which no change of
// the wall clock moves: for measuring intervals.
int64_t getMonotonicMs();

#endif  // NIMBUSD_DEVICE_CLOCK_H
