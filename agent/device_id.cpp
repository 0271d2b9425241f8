// Reading and checking the screen's identity.
#include "agent/device_id.h"

#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"
#include "device/diagnostics.h"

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
  if (static_cast<size_t>(len) > MAX_DEVICE_ID_LEN || static_cast<size_t>(len) >= size) {
    logError() << "deviceId is too long (" << len << " characters, at most "
               << static_cast<int>(MAX_DEVICE_ID_LEN) << "): " << text;
    return false;
  }
  memcpy(deviceId, text, static_cast<size_t>(len));
  return true;
}
