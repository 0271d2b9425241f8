// Process-wide state of the agent and its clock.
#include <sys/time.h>

#include "agent/agent.h"

volatile int toStop = 0;
int screenGroupId = -1;
int command_timeout_ms = 5000;

int64_t getTimestamp() {
  struct timeval tv;
  gettimeofday(&tv, nullptr);
  return static_cast<int64_t>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
}
