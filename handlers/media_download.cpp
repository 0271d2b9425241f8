// Media download: the agent downloads nothing itself. It leaves a one-line
// task file holding the URL in the media's cache directory and makes sure the
// device's downloader runs; a picture download also puts the screen into the
// picture loop.
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "device/processes.h"
#include "device/player_outbox.h"
#include "config/device_files.h"
#include "config/ini_file.h"
#include "handlers/handlers.h"
#include "handlers/handler_common.h"

namespace msg = lumora::cloud::msg;

namespace {

// Where one kind of media goes.
struct MediaKind {
  const char* mountedPath;  // media directory on removable storage, when present
  const char* mediaPath;    // media directory otherwise
  const char* cachePath;    // directory of the download tasks
  const char* nameEnding;   // of the file name, after the millisecond time
};

const MediaKind kPicture = {"/mnt/picture/", downloadPicturePath, downloadPictureCachePath, ".jpg"};
#ifdef NIMBUSD_BASIC
// The reduced build keeps videos with the pictures, under their own ending.
const MediaKind kVideo = {"/mnt/picture/", downloadPicturePath, downloadPictureCachePath, ".video"};
#else
const MediaKind kVideo = {"/mnt/video/", downloadVideoPath, downloadVideoCachePath, ".mp4"};
#endif

// One downloader serves both cache directories; it is started unless running.
const char kStartDownloader[] =
    "if [ ! `pidof picture_downloader` ]; then /software/picture_downloader& fi;";

// Tasks have always been written by the shell command "echo '<url>' > <task>;"
// built in a 512-byte buffer; URLs are held to what that command allowed, so
// the downloader never meets a longer task line than before.
const size_t kTaskCommandSize = 512;
const size_t kTaskCommandOverhead = sizeof("echo '' > ;") - 1;

// The fields of a download command that the handlers use.
struct DownloadFields {
  const char* screenid;
  const char* url;       // "" when the command has none
  const char* urlShown;  // as printed and logged
  bool urlUnfit;         // the url holds a control character or a NUL
  const char* name;
  int num;
  int64_t tmstamp;
};

// A task about to be written: its file name and its path in the cache.
struct DownloadTask {
  char fileName[256];
  char taskPath[256];
};

template <typename Table>
DownloadFields readFields(const Table* dp) {
  DownloadFields f;
  f.num = dp->num();
  f.tmstamp = dp->tmstamp();
  f.screenid = textOf(dp->screenid());
  f.url = dp->url() ? dp->url()->c_str() : "";
  f.urlShown = textOf(dp->url());
  f.urlUnfit = holdsControlCharacter(dp->url());
  f.name = textOf(dp->name());
  return f;
}

void printFields(const DownloadFields& f) {
  printf(" screenid = %s\n url = %s\n name = %s\n num = %d\n tmstamp = %lld\n", f.screenid,
         f.urlShown, f.name, f.num, static_cast<long long>(f.tmstamp));
  logInfo() << "screenid = " << f.screenid << ", url = " << f.urlShown << ", name = " << f.name
            << ", num = " << f.num << ", tmstamp = " << f.tmstamp;
}

void refuseTask(const char* reason, int num) {
  printAndLogError("download task %d refused: %s", num, reason);
}

// Names the task of this command and checks that its URL can be written as
// one task line. A refusal is printed and logged; nothing has been done then.
bool prepareTask(const MediaKind& kind, const DownloadFields& f, DownloadTask* task) {
  memset(task, 0, sizeof *task);
  if (!fits(snprintf(task->fileName, sizeof task->fileName, "%lld%s",
                     static_cast<long long>(getTimestamp()), kind.nameEnding),
            sizeof task->fileName) ||
      !fits(snprintf(task->taskPath, sizeof task->taskPath, "%s%d_%s", kind.cachePath, f.num,
                     task->fileName),
            sizeof task->taskPath)) {
    refuseTask("task name too long", f.num);
    return false;
  }
  if (*f.url == '\0') {
    refuseTask("no url", f.num);
    return false;
  }
  if (f.urlUnfit) {
    refuseTask("url holds a control character", f.num);
    return false;
  }
  if (kTaskCommandOverhead + strlen(f.url) + strlen(task->taskPath) >= kTaskCommandSize) {
    refuseTask("url too long", f.num);
    return false;
  }
  return true;
}

// Prints where the media will be stored (the downloader decides; this is
// informative only).
void printTargetPath(const MediaKind& kind, const DownloadTask& task) {
  const char* dir = access(kind.mountedPath, F_OK) == 0 ? kind.mountedPath : kind.mediaPath;
  printf("fileName = %s\n", task.fileName);
  char filePath[512] = {0};
  if (formatted(snprintf(filePath, sizeof filePath, "%s%s", dir, task.fileName), sizeof filePath,
                "media file path"))
    printf("filePath = %s\n", filePath);
}

// Writes the task file: exactly the URL and a line feed, as one write.
void writeTask(const DownloadTask& task, const char* url) {
  char line[kTaskCommandSize] = {0};
  size_t len = strlen(url);
  if (len + 1 >= sizeof line) return;  // prepareTask keeps it well below
  memcpy(line, url, len);
  line[len++] = '\n';
  int fd = open(task.taskPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    logError() << "cannot create download task " << task.taskPath << ": " << strerror(errno);
    return;
  }
  ssize_t written = write(fd, line, len);
  if (written != static_cast<ssize_t>(len))
    logError() << "cannot write download task " << task.taskPath << ": "
               << (written < 0 ? strerror(errno) : "short write");
  close(fd);
}

void leaveTask(const MediaKind& kind, const DownloadTask& task, const char* url) {
  printTargetPath(kind, task);
  writeTask(task, url);
  system(kStartDownloader);
}

// Puts the screen into the picture loop unless it is there (or resumes it),
// then makes the picture show pick the change up.
void switchToPictureLoop() {
  int isNeedReloadMode = 0;
  long display_mode = ini_getl("screen", "display_mode", -1, inifile);
  long display_type = ini_getl("screen", "display_type", -1, inifile);
  if (!(display_mode == 1 && (display_type == 1 || display_type == 6))) {
    isNeedReloadMode = 1;
    ini_putl("screen", "display_mode", 1, inifile);
    ini_putl("screen", "display_type", 1, inifile);
    sync();
  }
  if (!isProcessRuning("demo"))
    system("/software/restart_tesela.sh &");
  else if (isNeedReloadMode == 1)
    lstMsg.push_back("reload mode");
}

}  // namespace

void downloadPictureMsgProcess(const Payload* payload, const char* topic) {
  (void)topic;
  const msg::DownloadPicture* dp = payload ? payload->type_as_DownloadPicture() : nullptr;
  if (dp == nullptr) {
    reportNullPayload("DownloadPicture");
    return;
  }
  DownloadFields f = readFields(dp);
  printFields(f);
  DownloadTask task;
  if (!prepareTask(kPicture, f, &task)) return;
  switchToPictureLoop();
  leaveTask(kPicture, task, f.url);
}

void downloadVideoMsgProcess(const Payload* payload, const char* topic) {
  (void)topic;
  const msg::DownloadVideo* dp = payload ? payload->type_as_DownloadVideo() : nullptr;
  if (dp == nullptr) {
    reportNullPayload("DownloadVideo");
    return;
  }
  DownloadFields f = readFields(dp);
  printFields(f);
  DownloadTask task;
  if (!prepareTask(kVideo, f, &task)) return;
#ifdef NIMBUSD_BASIC
  switchToPictureLoop();  // the reduced build shows videos in the picture loop
#endif
  leaveTask(kVideo, task, f.url);
}
