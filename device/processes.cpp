// Whether a process runs: the players as the handlers look for them, and the
// status report's own check. The logged refusals keep each check's old name.
#include "device/processes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "config/device_files.h"
#include "device/diagnostics.h"

// Rejects everything a shell could interpret, such as spaces, quotes, ';', '$' or '/'; an empty
// name fails at once.
bool isPlainProcessName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; p++) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_' || *p == '-' || *p == '.';
    if (!ok) return false;
  }
  return true;
}

int anyPsLineContains(const char* text) {
  if (text == nullptr || *text == '\0') return 0;
  if (!isPlainProcessName(text)) {
    logError() << "isProcessRuning: refused process name " << text;
    return 0;
  }
  char cmd[150] = {0};
  int n = snprintf(cmd, sizeof cmd, psLineCountFormat, text);
  // A formatting error or a name cut to fit is refused, so no command runs on a truncated name.
  if (n < 0 || n >= static_cast<int>(sizeof cmd)) {
    logError() << "isProcessRuning: process name too long: " << text;
    return 0;
  }
  FILE* fp = popen(cmd, "r");
  if (fp == nullptr) return 0;
  char line[150] = {0};
  if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
  pclose(fp);
  // The first output line is read as a number; empty or non-numeric output gives atoi's 0, which
  // counts as not running.
  return atoi(line) > 0 ? 1 : 0;
}

int pgrepMatchesProcessName(const char* pattern) {
  if (pattern == nullptr || !isPlainProcessName(pattern)) {
    logError() << "is_process_running: refused process name " << (pattern ? pattern : "(null)");
    return 0;
  }
  char command[256] = {0};
  int n = snprintf(command, sizeof command, pgrepFormat, pattern);
  if (n < 0 || n >= static_cast<int>(sizeof command)) {
    logError() << "is_process_running: process name too long: " << pattern;
    return 0;
  }
  int result = system(command);
  if (result == -1) return 0;
  // system returns a wait status whose second byte is the exit code; pgrep exits 0 only on a
  // match, so status 256, exit 1, gives 0.
  return ((result >> 8) & 0xFF) == 0 ? 1 : 0;
}
