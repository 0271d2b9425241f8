// The installed software's version, as the reports and the upgrade command
// read it.
#ifndef NIMBUSD_CONFIG_SOFTWARE_VERSION_H
#define NIMBUSD_CONFIG_SOFTWARE_VERSION_H

// Zero-fills `version` and reads `key` ("sversion": the software, "tversion":
// the panel's firmware) of section "version" of the software version file
// into it. An empty or missing value gives "1.0.0.0" and false, so that the
// caller can say so in its own words.
bool readSoftwareVersion(char (&version)[128], const char* key);

#endif  // NIMBUSD_CONFIG_SOFTWARE_VERSION_H
