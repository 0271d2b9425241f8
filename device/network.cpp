// The device's network address.
#include "device/network.h"

#include <ctype.h>
#include <stdio.h>
#include <string.h>

#include "config/device_files.h"

char ipaddr[16];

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

char* rtrim(char* str) {
  if (str == nullptr || *str == '\0') return str;
  char* end = str + strlen(str);
  while (end > str && isspace(static_cast<unsigned char>(end[-1]))) end--;
  *end = '\0';
  return str;
}
