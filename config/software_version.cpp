// The installed software's version.
#include "config/software_version.h"

#include <stdio.h>
#include <string.h>

#include "config/device_files.h"
#include "config/ini_file.h"

bool readSoftwareVersion(char (&version)[128], const char* key) {
  memset(version, 0, sizeof version);
  ini_gets("version", key, "", version, sizeof version, versionIniFile);
  // An empty value counts as missing here too, because ini_gets returns the default "" both for an
  // absent key and for a key with no value.
  if (version[0] != '\0') return true;
  snprintf(version, sizeof version, "%s", "1.0.0.0");
  return false;
}
