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

#include <string>

#include "device/clock.h"
#include "device/diagnostics.h"
#include "config/device_files.h"
#include "config/durable.h"
#include "config/ini_file.h"
#include "handlers/download_tasks.h"
#include "handlers/handlers.h"
#include "handlers/handler_common.h"
#include "handlers/picture_show.h"

namespace msg = lumora::cloud::msg;

namespace {

// Where one kind of media goes.
struct MediaKind {
  const char* mountedPath;  // media directory on removable storage, when present
  const char* mediaPath;    // media directory otherwise
  const char* cachePath;    // directory of the download tasks
  const char* nameEnding;   // of the file name, after the millisecond time
};

const MediaKind kPicture = {mountedPicturePath, downloadPicturePath, downloadPictureCachePath,
                            kPictureTaskEnding};
#ifdef NIMBUSD_BASIC
// The reduced build keeps videos with the pictures, under their own ending.
const MediaKind kVideo = {mountedPicturePath, downloadPicturePath, downloadPictureCachePath,
                          kReducedVideoTaskEnding};
#else
const MediaKind kVideo = {mountedVideoPath, downloadVideoPath, downloadVideoCachePath,
                          kVideoTaskEnding};
#endif

// Tasks have always been written by the shell command "echo '<url>' > <task>;"
// built in a 512-byte buffer; URLs are held to what that command allowed, so
// the downloader never meets a longer task line than before.
const size_t kTaskCommandSize = 512;
const size_t kTaskCommandOverhead = sizeof("echo '' > ;") - 1;

// The fields of a download command that the handlers use.
struct DownloadFields {
  std::string screenid;  // as printed and logged
  const char* url;       // "" when the command has none
  std::string urlShown;  // as printed and logged
  bool urlUnfit;         // the url holds a control character or a NUL
  std::string name;      // as printed and logged
  int num;
  int64_t tmstamp;
};

// A task about to be written: its file name and its path in the cache.
struct DownloadTask {
  const char* cachePath;
  char fileName[256];
  char taskPath[256];
  // Where the task is written first: its fragment name (download_tasks.h).
  char partPath[256];
};

template <typename Table>
DownloadFields readFields(const Table* dp) {
  DownloadFields f;
  f.num = dp->num();
  f.tmstamp = dp->tmstamp();
  f.screenid = printedText(dp->screenid());
  f.url = dp->url() ? dp->url()->c_str() : "";
  f.urlShown = printedText(dp->url());
  f.urlUnfit = holdsControlCharacter(dp->url());
  f.name = printedText(dp->name());
  return f;
}

void printFields(const DownloadFields& f) {
  printf(" screenid = %s\n url = %s\n name = %s\n num = %d\n tmstamp = %lld\n", f.screenid.c_str(),
         f.urlShown.c_str(), f.name.c_str(), f.num, static_cast<long long>(f.tmstamp));
  logInfo() << "screenid = " << f.screenid << ", url = " << f.urlShown << ", name = " << f.name
            << ", num = " << f.num << ", tmstamp = " << f.tmstamp;
}

void refuseTask(const char* reason, int num) {
  printAndLogError("download task %d refused: %s", num, reason);
}

// What becomes of a command's task file.
enum class TaskPlan {
  kWrite,     // the task file is left for the downloader
  kLeaveOut,  // no URL: the rest of the command still happens, without a task
  kRefuse,    // the command is refused whole: nothing happens
};

// Names the task of this command and checks that its URL can be written as
// one task line. A refusal or a left-out task is printed and logged.
TaskPlan planTask(const MediaKind& kind, const DownloadFields& f, DownloadTask* task) {
  memset(task, 0, sizeof *task);
  task->cachePath = kind.cachePath;
  if (!fits(snprintf(task->fileName, sizeof task->fileName, "%lld%s",
                     static_cast<long long>(getTimestamp()), kind.nameEnding),
            sizeof task->fileName) ||
      !fits(snprintf(task->taskPath, sizeof task->taskPath, "%s%d_%s", kind.cachePath, f.num,
                     task->fileName),
            sizeof task->taskPath) ||
      !fits(formatTaskFragmentPath(task->partPath, sizeof task->partPath, kind.cachePath, f.num,
                                   task->fileName),
            sizeof task->partPath)) {
    refuseTask("task name too long", f.num);
    return TaskPlan::kRefuse;
  }
  if (*f.url == '\0') {
    printAndLogError("download task %d left out: no url", f.num);
    return TaskPlan::kLeaveOut;
  }
  if (f.urlUnfit) {
    refuseTask("url holds a control character", f.num);
    return TaskPlan::kRefuse;
  }
  if (kTaskCommandOverhead + strlen(f.url) + strlen(task->taskPath) >= kTaskCommandSize) {
    refuseTask("url too long", f.num);
    return TaskPlan::kRefuse;
  }
  return TaskPlan::kWrite;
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

void taskWriteFailed(const char* what, const char* path) {
  logError() << "cannot " << what << " download task " << path << ": " << strerror(errno);
}

// Writes the task file: exactly the URL and a line feed. The downloader may
// already be running and reading the cache directory, so the task appears
// whole: it is written and flushed to disk under its hidden name, then
// renamed into place, and the rename flushed too. On any failure no task
// appears and the hidden file is removed. Fragments that an earlier write
// left behind (killed, or cut by a power failure) are removed first.
void writeTask(const DownloadTask& task, const char* url) {
  char line[kTaskCommandSize] = {0};
  size_t len = strlen(url);
  if (len + 1 >= sizeof line) return;  // planTask keeps it well below
  removeTaskFragments(task.cachePath);
  memcpy(line, url, len);
  line[len++] = '\n';
  int fd = open(task.partPath, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
  if (fd < 0) {
    taskWriteFailed("create", task.partPath);
    return;
  }
  bool written = writeAll(fd, line, len) && fsync(fd) == 0;
  if (!written) taskWriteFailed("write", task.partPath);
  if (close(fd) != 0 && written) {
    taskWriteFailed("write", task.partPath);
    written = false;
  }
  if (written && rename(task.partPath, task.taskPath) != 0) {
    taskWriteFailed("place", task.taskPath);
    written = false;
  }
  if (!written)
    unlink(task.partPath);
  else if (!syncParentDirectory(task.taskPath))
    taskWriteFailed("flush the name of", task.taskPath);
}

// Leaves the task (none when `url` is null) and starts the downloader.
void leaveTask(const MediaKind& kind, const DownloadTask& task, const char* url) {
  printTargetPath(kind, task);
  if (url != nullptr) writeTask(task, url);
  system(startDownloaderCommand);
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
  }
  showPictures(isNeedReloadMode == 1 ? "reload mode" : nullptr, VideoPlayer::kLeaveRunning);
}

}  // namespace

void downloadPictureMsgProcess(const Payload* payload, const char* topic) {
  (void)topic;
  const msg::DownloadPicture* dp = payload->type_as_DownloadPicture();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  DownloadFields f = readFields(dp);
  printFields(f);
  DownloadTask task;
  TaskPlan plan = planTask(kPicture, f, &task);
  if (plan == TaskPlan::kRefuse) return;
  switchToPictureLoop();
  leaveTask(kPicture, task, plan == TaskPlan::kWrite ? f.url : nullptr);
}

void downloadVideoMsgProcess(const Payload* payload, const char* topic) {
  (void)topic;
  const msg::DownloadVideo* dp = payload->type_as_DownloadVideo();
  if (dp == nullptr) return;  // a missing table is reported by the dispatch
  DownloadFields f = readFields(dp);
  printFields(f);
  DownloadTask task;
  TaskPlan plan = planTask(kVideo, f, &task);
  if (plan == TaskPlan::kRefuse) return;
#ifdef NIMBUSD_BASIC
  switchToPictureLoop();  // the reduced build shows videos in the picture loop
#endif
  leaveTask(kVideo, task, plan == TaskPlan::kWrite ? f.url : nullptr);
}
