// Media deletion: a slot is a numbered key of the picture or video
// configuration file naming a stored file. Deleting empties the slot, removes
// the file and the slot's pending download tasks (the downloader is stopped
// for it and started again), and tells the player. A running video player
// deletes videos itself when told to.
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "device/diagnostics.h"
#include "device/processes.h"
#include "device/player_outbox.h"
#include "config/device_files.h"
#include "config/durable.h"
#include "config/ini_file.h"
#include "handlers/download_tasks.h"
#include "handlers/handlers.h"
#include "handlers/media_deletion.h"
#include "handlers/handler_common.h"
#include "handlers/picture_show.h"

namespace msg = lumora::cloud::msg;

namespace {

const int kDeleteAll = -1;
const int kPictureSlots = 50;  // deleting all pictures visits slots 1 to 50

// A slot value is put on a shell command line to remove the file: only plain
// names inside the media directory qualify (no path, no "..", no blank, no
// character the shell would act on).
bool isPlainFileName(const char* name) {
  if (strcmp(name, ".") == 0 || strstr(name, "..") != nullptr) return false;
  for (const char* p = name; *p; p++) {
    char c = *p;
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '_' || c == '-' || c == '+' || c == ',' || c == '@';
    if (!ok) return false;
  }
  return true;
}

// The file that slot `key` names ("" for an empty slot, whose "rm" of the
// bare directory fails harmlessly), or null when its value may not be used
// to remove a file (refusal printed and logged). `len` is what ini_gets
// returned for the 256-byte buffer: a full buffer may hold a cut name.
const char* fileOfSlot(const char* key, const char* szName, int len) {
  if (szName[0] == '\0') return szName;
  if (len >= 255 || !isPlainFileName(szName)) {
    printAndLogError("%s = %s is not a plain file name, file not removed", key,
                     printableText(szName).c_str());
    return nullptr;
  }
  return szName;
}

// Stops the downloader (and wget), removes the slot's file unless it was
// refused and the slot's pending tasks, flushes both removals and starts the
// downloader again.
void removeSlotMedia(const char* mediaDir, const char* fileName, const char* cacheDir, int num) {
  char szRemovePicCmd[512] = {0};
  int n;
  if (fileName != nullptr)
    n = snprintf(szRemovePicCmd, sizeof szRemovePicCmd, removeSlotMediaFormat, mediaDir, fileName,
                 cacheDir, num);
  else
    n = snprintf(szRemovePicCmd, sizeof szRemovePicCmd, removeSlotTasksFormat, cacheDir, num);
  if (!formatted(n, sizeof szRemovePicCmd, "removal command")) return;
  system(szRemovePicCmd);
  if (fileName != nullptr) syncPath(mediaDir);
  syncPath(cacheDir);
}

void printDeleteCommand(const std::string& screenid, int num) {
  printf(" screenid = %s\n num = %d\n", screenid.c_str(), num);
  logInfo() << "screenid = " << screenid << ", num =" << num;
}

void deleteAllPictures() {
#ifdef NIMBUSD_BASIC
  // The reduced build leaves the downloader stopped.
  system(removePictureTasksCommand);
#else
  system(removePictureTasksAndRestartCommand);
#endif
  removeTaskFragments(downloadPictureCachePath);  // hidden: the command's "*" skips them
  ini_putl("screen", "alones_num", 0, inifile);
  syncPath(downloadPictureCachePath);
  for (int i = 1; i <= kPictureSlots; i++) {
    char szKey[64] = {0};
    if (!formatted(snprintf(szKey, sizeof szKey, "picture_%d_name", i), sizeof szKey, "slot key"))
      continue;
    char szName[256] = {0};
    ini_gets("screen", szKey, "", szName, sizeof szName, picInifile);
    if (szName[0] != '\0') {
      ini_puts("screen", szKey, "", picInifile);
    }
  }
  showPictures("reload config", VideoPlayer::kLeaveRunning);
  system(removeStoredPicturesCommand);
  syncPath(downloadPicturePath);
}

void deleteOnePicture(int num) {
  char szKey[64] = {0};
  if (!formatted(snprintf(szKey, sizeof szKey, "picture_%d_name", num), sizeof szKey, "slot key"))
    return;
  char szName[256] = {0};
  int len = ini_gets("screen", szKey, "", szName, sizeof szName, picInifile);
  if (szName[0] != '\0') {
    ini_puts("screen", szKey, "", picInifile);
    lstMsg.push_back("reload config");
  } else {
    printf("picture_%d_name is empty!\n", num);
    logInfo() << "picture_" << num << "_name is empty";
  }
  removeSlotMedia(downloadPicturePath, fileOfSlot(szKey, szName, len), downloadPictureCachePath,
                  num);
}

}  // namespace

void delPictureMsgProcess(const Payload* payload) {
  const msg::DelPicture* dp = payload->type_as_DelPicture();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int num = dp->num();
  printDeleteCommand(printedText(dp->screenid()), num);
  if (num == kDeleteAll)
    deleteAllPictures();
  else if (num >= 0)
    deleteOnePicture(num);
}

#ifndef NIMBUSD_BASIC

namespace {

void deleteAllVideos(const char* filePath) {
  system(removeVideoTasksAndRestartCommand);
  removeTaskFragments(downloadVideoCachePath);  // hidden: the command's "*" skips them
  if (anyPsLineContains("ssplayer")) {
    lstMsg.push_back("clear_video");
  } else {
    ini_browse(ini_del_video_handler, nullptr, video_config_ini);
    char szCmd[128] = {0};
    if (formatted(snprintf(szCmd, sizeof szCmd, removeVideosFormat, filePath), sizeof szCmd,
                  "video removal command")) {
      system(szCmd);
      syncPath(filePath);
    }
  }
  syncPath(downloadVideoCachePath);
}

void deleteOneVideo(const char* filePath, int num) {
  if (anyPsLineContains("ssplayer")) {
    char tmpMsg[64] = {0};
    if (!formatted(snprintf(tmpMsg, sizeof tmpMsg, "del_video:%d", num), sizeof tmpMsg,
                   "video player text"))
      return;
    printf("msg.c_str() = %s\n", tmpMsg);
    lstMsg.push_back(tmpMsg);
    return;
  }
  char szKey[64] = {0};
  if (!formatted(snprintf(szKey, sizeof szKey, "video_%d_name", num), sizeof szKey, "slot key"))
    return;
  char szName[256] = {0};
  int len = ini_gets("screen", szKey, "", szName, sizeof szName, video_config_ini);
  if (szName[0] != '\0') {
    ini_puts("screen", szKey, "", video_config_ini);
  } else {
    printf("%s is empty!\n", szKey);
    logInfo() << szKey << " is empty";
  }
  removeSlotMedia(filePath, fileOfSlot(szKey, szName, len), downloadVideoCachePath, num);
}

}  // namespace

int ini_del_video_handler(const char* Section, const char* Key, const char* Value, void* UserData) {
  (void)UserData;
  printf("Section = %s, Key = %s, Value = %s\n", printableText(Section).c_str(),
         printableText(Key).c_str(), printableText(Value).c_str());
  if (Key != nullptr && strstr(Key, "video_") != nullptr && strstr(Key, "_name") != nullptr)
    ini_puts(Section, Key, "", video_config_ini);
  return 1;
}

void delVideoMsgProcess(const Payload* payload) {
  const msg::DelVideo* dp = payload->type_as_DelVideo();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  int num = dp->num();
  printDeleteCommand(printedText(dp->screenid()), num);
  const char* filePath = access(mountedVideoPath, F_OK) == 0 ? mountedVideoPath : downloadVideoPath;
  if (num == kDeleteAll)
    deleteAllVideos(filePath);
  else if (num >= 0)
    deleteOneVideo(filePath, num);
}

#endif  // NIMBUSD_BASIC
