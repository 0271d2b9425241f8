// Whether a named process runs, as the players are looked for.
#include "device/processes.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/diagnostics.h"

bool isPlainProcessName(const char* name) {
  if (*name == '\0') return false;
  for (const char* p = name; *p; p++) {
    bool ok = (*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') ||
              *p == '_' || *p == '-' || *p == '.';
    if (!ok) return false;
  }
  return true;
}

int isProcessRuning(const char* name) {
  if (name == nullptr || *name == '\0') return 0;
  if (!isPlainProcessName(name)) {
    logError() << "isProcessRuning: refused process name " << name;
    return 0;
  }
  char cmd[150] = {0};
  int n = snprintf(cmd, sizeof cmd, "ps -ef | grep %s | grep -v grep | wc -l", name);
  if (n < 0 || n >= static_cast<int>(sizeof cmd)) {
    logError() << "isProcessRuning: process name too long: " << name;
    return 0;
  }
  FILE* fp = popen(cmd, "r");
  if (fp == nullptr) return 0;
  char line[150] = {0};
  if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
  pclose(fp);
  return atoi(line) > 0 ? 1 : 0;
}
