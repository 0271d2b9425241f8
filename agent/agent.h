// Process-wide state and helpers of the agent, shared by its units.
//
// The agent runs on one thread: the globals below are touched only by it and
// by the stop-signal handler (which writes toStop alone).
#ifndef NIMBUSD_AGENT_AGENT_H
#define NIMBUSD_AGENT_AGENT_H

#include <log4cpp/Category.hh>
#include <log4cpp/Priority.hh>
#include <stdint.h>

#include "mqtt/client.h"
#include "mqtt/countdown.h"
#include "mqtt/ip_stack.h"

// The MQTT client over its TCP transport: 1000-byte packet buffers and 500
// subscription slots.
typedef MQTT::Client<IPStack, Countdown, 1000, 500> MqttClient;

extern volatile int toStop;      // set by SIGINT/SIGTERM; the main loop ends
extern int screenGroupId;        // group whose topics are subscribed, -1 none
extern int command_timeout_ms;   // MQTT command time-out

// Wall-clock milliseconds since the Unix epoch.
int64_t getTimestamp();

// True for a non-empty name of letters, digits, '_', '-' and '.': the only
// process names that are put into a shell command.
bool isPlainProcessName(const char* name);

// 1 when a running process's `ps -ef` line contains `name`, else 0 (also for
// an empty name, a name that is not a plain process name, or when the process
// list cannot be read).
int isProcessRuning(const char* name);

// Sets up logging from the device's log4cpp properties file; when that file
// is missing or unreadable, logs to standard error after one warning line.
void setupLogging();

// The root log category, ready for `<<` at INFO or ERROR.
inline log4cpp::CategoryStream logInfo() {
  return log4cpp::Category::getRoot() << log4cpp::Priority::INFO;
}
inline log4cpp::CategoryStream logError() {
  return log4cpp::Category::getRoot() << log4cpp::Priority::ERROR;
}

#endif  // NIMBUSD_AGENT_AGENT_H
