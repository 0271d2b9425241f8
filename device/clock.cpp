// The agent's clock.
#include "device/clock.h"

#include <sys/time.h>

int64_t getTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
