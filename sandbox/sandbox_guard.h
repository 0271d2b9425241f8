// The one check that code acting on the device's fixed paths makes before it
// touches anything: is this process inside the device sandbox?
#ifndef NIMBUSD_TESTS_SANDBOX_SANDBOX_GUARD_H
#define NIMBUSD_TESTS_SANDBOX_SANDBOX_GUARD_H

#include <string.h>
#include <unistd.h>

namespace devicetest {

// The sandbox's host name, programs log and player tool (see device-sandbox).
inline constexpr char kDeviceHostName[] = "nimbus-device";
inline constexpr char kProgramsLog[] = "/var/log/sandbox/programs.log";
inline constexpr char kPlayerTool[] = "/opt/sandbox/bin/player";

// True inside the device sandbox: its host name and its own tools are there.
inline bool inDeviceSandbox() {
  char host[64] = {0};
  gethostname(host, sizeof host - 1);
  return strcmp(host, kDeviceHostName) == 0 && access(kProgramsLog, W_OK) == 0 && access(kPlayerTool, X_OK) == 0;
}

}  // namespace devicetest

#endif  // NIMBUSD_TESTS_SANDBOX_SANDBOX_GUARD_H
