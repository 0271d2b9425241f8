// Wall-clock time in milliseconds, for the report cadence and file names.
#include <sys/time.h>

#include "agent/agent.h"

int64_t getTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
