// Reading and checking the screen's identity.
#include "agent/device_id.h"

#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"

namespace {

// The first character of `id` that a topic level cannot carry: the MQTT
// wildcards (an id "+" would subscribe to every screen's commands, "AB+12"
// is refused by the broker) and control characters. 0 when there is none.
// A '/' is allowed: it only makes the screen's topics deeper.
char firstForbiddenChar(const char* id) {
  for (const char* p = id; *p; p++) {
    unsigned char c = static_cast<unsigned char>(*p);
    if (c == '+' || c == '#' || c < 0x20 || c == 0x7F) return *p;
  }
  return 0;
}

// Refuses an id that holds a wildcard or a control character, naming it
// ('+', or \xHH for a control character, so the line stays one line).
bool refuseForbiddenChar(const char* id) {
  char c = firstForbiddenChar(id);
  if (c == 0) return true;
  unsigned char byte = static_cast<unsigned char>(c);
  if (byte < 0x20 || byte == 0x7F) {
    printAndLogError("deviceId holds the control character \\x%02X, which a topic cannot carry", byte);
  } else {
    printAndLogError("deviceId holds '%c', which a topic cannot carry", c);
  }
  return false;
}

}  // namespace

bool readDeviceId(char* deviceId, size_t size) {
  // Read through a larger buffer, so that an id too long for its uses is
  // seen whole and refused rather than silently cut.
  char text[512] = {0};
  int len = ini_gets("screen", "deviceId", "", text, sizeof text, screenIdIniFile);
  memset(deviceId, 0, size);
  if (len == 0) {
    log4cpp::Category::getRoot().info("deviceId is empty!");
    return false;
  }
  if (!refuseForbiddenChar(text)) return false;
  if (static_cast<size_t>(len) > MAX_DEVICE_ID_LEN || static_cast<size_t>(len) >= size) {
    logError() << "deviceId is too long (" << len << " characters, at most "
               << static_cast<int>(MAX_DEVICE_ID_LEN) << "): " << text;
    return false;
  }
  memcpy(deviceId, text, static_cast<size_t>(len));
  return true;
}
