// Firmware upgrade.
//
// An upgrade whose version differs from the installed one and whose URL is a
// plain-HTTP link to the OTA package is handed to the device's OTA launcher:
// the package's md5sum check line goes to the digest file, the URL to the URL
// file, then the launcher starts in the background (config/device_files.h). The two files are written from here, byte for byte as the
// logged commands describe them, so no value from the cloud ever reaches a
// shell.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "device/diagnostics.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "config/software_version.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

namespace {

// Replaces `path` with `text`, optionally `suffix`, and a line feed: what
// `echo 'text suffix' > path` leaves, without a shell.
bool writeLine(const char* path, const char* text, const char* suffix) {
  FILE* fp = fopen(path, "w");
  if (fp == nullptr) return false;
  bool ok = fprintf(fp, "%s%s\n", text, suffix) >= 0;
  return fclose(fp) == 0 && ok;
}

// The offered version, or null (after the diagnostic) when there is none.
const char* offeredVersion(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->softver() == nullptr) {
    printAndLogError("softver == NULL");
    return nullptr;
  }
  const char* softver = dp->softver()->c_str();
  if (softver[0] == '\0') {
    puts("dp->softver() is empty");
    logError() << "dp->softver() is empty!";
    return nullptr;
  }
  printAndLogInfo("softver = %s", printedText(dp->softver()).c_str());
  return softver;
}

// True when the offered version differs from the installed one.
bool versionChanged(const char* softver) {
  char szSVersion[128];
  if (!readSoftwareVersion(szSVersion, "sversion")) printAndLogError("sversion is empty");
  if (strcmp(softver, szSVersion) == 0) {
    printAndLogError("version is not changed");
    return false;
  }
  return true;
}

void showDetails(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->targetpath() != nullptr) {
    printAndLogError("targetpath = %s", printedText(dp->targetpath()).c_str());
  } else {
    printAndLogError("targetpath == NULL");
  }
  printAndLogInfo("upgradetype = %d", dp->upgradetype());
  if (dp->url() != nullptr) {
    printAndLogInfo("url = %s", printedText(dp->url()).c_str());
  } else {
    printAndLogError("url == NULL");
  }
}

// Leaves the package's check line in the digest file when the command carries
// a digest. False when the digest is refused (too long for its command).
bool storeDigest(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->reply() == nullptr) {
    printAndLogError("reply == NULL");
    return true;
  }
  const char* reply = dp->reply()->c_str();
  printAndLogInfo("reply = %s", printedText(dp->reply()).c_str());
  if (reply[0] == '\0') return true;  // an earlier digest file stays in place
  if (holdsControlCharacter(dp->reply())) {
    printAndLogError("reply holds a control character, upgrade refused");
    return false;
  }

  char upgradeCmd[512] = {0};
  if (!fits(snprintf(upgradeCmd, sizeof upgradeCmd, otaDigestCommandFormat, reply),
            sizeof upgradeCmd)) {
    printAndLogError("reply is too long for the digest command, upgrade refused");
    return false;
  }
  printAndLogInfo("%s", upgradeCmd);
  if (!writeLine(otaMd5Path, reply, otaDigestLineEnding))
    printAndLogError("cannot write %s", otaMd5Path);
  return true;
}

void showReason(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->reason() != nullptr) {
    printAndLogError("reason = %s", printedText(dp->reason()).c_str());
  } else {
    printAndLogError("reason == NULL");
  }
}

// Hands a plain-HTTP package URL to the OTA launcher.
void launchUpgrade(const flatbuffers::String* urlField) {
  const char* url = urlField ? urlField->c_str() : nullptr;
  if (url == nullptr || strstr(url, "http://") == nullptr) {
    printAndLogError("invalid url scheme!");
    return;
  }
  if (strstr(url, otaPackageName) == nullptr) {
    printAndLogError("invalid url no otapack!");
    return;
  }
  if (holdsControlCharacter(urlField)) {
    printAndLogError("url holds a control character, upgrade refused");
    return;
  }
  char upgradeCmd[512] = {0};
  if (!fits(snprintf(upgradeCmd, sizeof upgradeCmd, otaLaunchCommandFormat, url),
            sizeof upgradeCmd)) {
    printAndLogError("url is too long for the launch command, upgrade refused");
    return;
  }
  printAndLogInfo("%s", upgradeCmd);
  if (!writeLine(otaUrlPath, url, "")) {
    printAndLogError("cannot write %s, launcher not started", otaUrlPath);
    return;
  }
  system(otaLauncherCommand);
}

}  // namespace

void upgradeMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::Upgrade* dp = payload->type_as_Upgrade();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  if (dp->deviceid() != nullptr) {
    printAndLogInfo("deviceId = %s", printedText(dp->deviceid()).c_str());
  } else {
    puts("deviceId == NULL");
    logError() << "deviceId == NULL!";
  }
  const char* softver = offeredVersion(dp);
  if (softver == nullptr || !versionChanged(softver)) return;
  showDetails(dp);
  if (!storeDigest(dp)) return;
  showReason(dp);
  launchUpgrade(dp->url());
}
