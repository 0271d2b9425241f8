// The agent's clocks.
#include "device/clock.h"

#include <sys/time.h>
#include <time.h>

int64_t getTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  // Widened to 64 bits before multiplying; microseconds truncate, so 5 s and 999999 µs give 5999.
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}

int64_t getMonotonicMs() {
  struct timespec now;
  clock_gettime(CLOCK_MONOTONIC, &now);
  // Same scheme; nanoseconds truncate to whole milliseconds.
  return static_cast<int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}
