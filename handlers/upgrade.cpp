// Firmware upgrade and broadcast.
//
// An upgrade whose version differs from the installed one and whose URL is a
// plain-HTTP link to the package "SStarOta.bin.gz" is handed to the device's
// OTA launcher: the package's md5sum check line goes to "/upgrade/ota_md5",
// the URL to "/upgrade/ota_url", then "/upgrade/ota_launcher" starts in the
// background. The two files are written from here, byte for byte as the
// logged commands describe them, so no value from the cloud ever reaches a
// shell. A broadcast is only printed and logged.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "agent/agent.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "handlers/handler_common.h"
#include "handlers/handlers.h"

namespace {

const char kOtaPackageName[] = "SStarOta.bin.gz";
const char kOtaMd5Path[] = "/upgrade/ota_md5";
const char kOtaUrlPath[] = "/upgrade/ota_url";
const char kOtaLauncherCommand[] = "/upgrade/ota_launcher &";

// The commands as logged; each must fit the 512-byte command buffer.
const char kDigestCommandFormat[] = "echo '%s  SStarOta.bin.gz' > /upgrade/ota_md5;";
const char kLaunchCommandFormat[] = "echo '%s' > /upgrade/ota_url;/upgrade/ota_launcher &";

// Prints `text` and logs it at ERROR.
void reportError(const char* text) {
  puts(text);
  logError() << text;
}

// Formats one of the commands above with `value`; false when it would not fit.
bool formatCommand(char (&upgradeCmd)[512], const char* format, const char* value) {
  memset(upgradeCmd, 0, sizeof upgradeCmd);
  int n = snprintf(upgradeCmd, sizeof upgradeCmd, format, value);
  return n >= 0 && n < static_cast<int>(sizeof upgradeCmd);
}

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
    reportError("softver == NULL");
    return nullptr;
  }
  const char* softver = dp->softver()->c_str();
  if (softver[0] == '\0') {
    puts("dp->softver() is empty");
    logError() << "dp->softver() is empty!";
    return nullptr;
  }
  printf("softver = %s\n", softver);
  logInfo() << "softver = " << softver;
  return softver;
}

// True when the offered version differs from the installed one.
bool versionChanged(const char* softver) {
  char szSVersion[128] = {0};
  ini_gets("version", "sversion", "", szSVersion, sizeof szSVersion, versionIniFile);
  if (szSVersion[0] == '\0') {
    reportError("sversion is empty");
    snprintf(szSVersion, sizeof szSVersion, "%s", "1.0.0.0");
  }
  if (strcmp(softver, szSVersion) == 0) {
    reportError("version is not changed");
    return false;
  }
  return true;
}

void showDetails(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->targetpath() != nullptr) {
    printf("targetpath = %s\n", dp->targetpath()->c_str());
    logError() << "targetpath = " << dp->targetpath()->c_str();
  } else {
    reportError("targetpath == NULL");
  }
  printf("upgradetype = %d\n", dp->upgradetype());
  logInfo() << "upgradetype = " << dp->upgradetype();
  if (dp->url() != nullptr) {
    printf("url = %s\n", dp->url()->c_str());
    logInfo() << "url = " << dp->url()->c_str();
  } else {
    reportError("url == NULL");
  }
}

// Leaves the package's check line in the digest file when the command carries
// a digest. False when the digest is refused (too long for its command).
bool storeDigest(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->reply() == nullptr) {
    reportError("reply == NULL");
    return true;
  }
  const char* reply = dp->reply()->c_str();
  printf("reply = %s\n", reply);
  logInfo() << "reply = " << reply;
  if (reply[0] == '\0') return true;  // an earlier digest file stays in place
  if (holdsControlCharacter(dp->reply())) {
    reportError("reply holds a control character, upgrade refused");
    return false;
  }

  char upgradeCmd[512];
  if (!formatCommand(upgradeCmd, kDigestCommandFormat, reply)) {
    reportError("reply is too long for the digest command, upgrade refused");
    return false;
  }
  puts(upgradeCmd);
  logInfo() << upgradeCmd;
  if (!writeLine(kOtaMd5Path, reply, "  SStarOta.bin.gz")) reportError("cannot write /upgrade/ota_md5");
  return true;
}

void showReason(const lumora::cloud::msg::Upgrade* dp) {
  if (dp->reason() != nullptr) {
    printf("reason = %s\n", dp->reason()->c_str());
    logError() << "reason = " << dp->reason()->c_str();
  } else {
    reportError("reason == NULL");
  }
}

// Hands a plain-HTTP package URL to the OTA launcher.
void launchUpgrade(const flatbuffers::String* urlField) {
  const char* url = urlField ? urlField->c_str() : nullptr;
  if (url == nullptr || strstr(url, "http://") == nullptr) {
    reportError("invalid url scheme!");
    return;
  }
  if (strstr(url, kOtaPackageName) == nullptr) {
    reportError("invalid url no otapack!");
    return;
  }
  if (holdsControlCharacter(urlField)) {
    reportError("url holds a control character, upgrade refused");
    return;
  }
  char upgradeCmd[512];
  if (!formatCommand(upgradeCmd, kLaunchCommandFormat, url)) {
    reportError("url is too long for the launch command, upgrade refused");
    return;
  }
  puts(upgradeCmd);
  logInfo() << upgradeCmd;
  if (!writeLine(kOtaUrlPath, url, "")) {
    reportError("cannot write /upgrade/ota_url, launcher not started");
    return;
  }
  system(kOtaLauncherCommand);
}

}  // namespace

void upgradeMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::Upgrade* dp = payload ? payload->type_as_Upgrade() : nullptr;
  if (dp == nullptr) {
    reportNullPayload("Upgrade");
    return;
  }
  if (dp->deviceid() != nullptr) {
    printf("deviceId = %s\n", dp->deviceid()->c_str());
    logInfo() << "deviceId = " << dp->deviceid()->c_str();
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

void broadcastMsgProcess(const Payload* payload) {
  const lumora::cloud::msg::Broadcast* dp = payload ? payload->type_as_Broadcast() : nullptr;
  if (dp == nullptr) {
    reportNullPayload("Broadcast", false);
    return;
  }
  int32_t value = low32(dp->value());
  const char* url = textOf(dp->url());
  const char* filename = textOf(dp->filename());
  const char* reply = textOf(dp->reply());
  const char* reason = textOf(dp->reason());
  printf(" type = %d\n mode = %d\n value = %ld\n url = %s\n filename = %s\n reply = %s\n reason = %s\n",
         dp->type(), dp->mode(), static_cast<long>(value), url, filename, reply, reason);
  logInfo() << "type = " << dp->type() << ", mode = " << dp->mode() << ", value = " << value
            << ", url = " << url << ", filename = " << filename << ", reply = " << reply
            << ", reason = " << reason;
}
