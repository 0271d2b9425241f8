// The device's network address.
#include "device/network.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "config/device_files.h"

namespace {

// Module state, for the whole run: the address that getLocalIpAddress()
// writes after each connection (from the agent's broker session) and the
// status report reads. It lives here because both need it and neither owns
// the other; only the agent's thread touches it.
char ipaddr[16];

}  // namespace

void getLocalIpAddress() {
  char line[32] = {0};
  FILE* fp = popen(wlan0AddressCommand, "r");
  if (fp != nullptr) {
    if (fgets(line, sizeof line, fp) == nullptr) line[0] = '\0';
    pclose(fp);
  }
  rtrim(line);
  memset(ipaddr, 0, sizeof ipaddr);
  snprintf(ipaddr, sizeof ipaddr, "%.15s", line);  // a dotted IPv4 address has at most 15
}

const char* localIpAddress() { return ipaddr; }

char* rtrim(char* str) {
  if (str == nullptr || *str == '\0') return str;
  char* end = str + strlen(str);
  while (end > str && isspace(static_cast<unsigned char>(end[-1]))) end--;
  *end = '\0';
  return str;
}
