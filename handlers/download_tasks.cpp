// Download task fragments: their names, and their removal once stale.
#include "handlers/download_tasks.h"

#include <dirent.h>
#include <errno.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

#include "config/durable.h"
#include "device/diagnostics.h"
#include "handlers/handler_common.h"

namespace {

const char kFragmentEnding[] = ".part";

// Skips an optional minus sign and at least one digit; null when there is no
// digit.
const char* skipNumber(const char* p) {
  if (*p == '-') p++;
  const char* digits = p;
  while (*p >= '0' && *p <= '9') p++;
  return p == digits ? nullptr : p;
}

// `p` with `text` skipped; null when `p` does not start with it.
const char* skipText(const char* p, const char* text) {
  size_t len = strlen(text);
  return strncmp(p, text, len) == 0 ? p + len : nullptr;
}

bool endsWithTaskEnding(const char* p) {
  for (const char* ending : {kPictureTaskEnding, kVideoTaskEnding, kReducedVideoTaskEnding}) {
    const char* rest = skipText(p, ending);
    if (rest != nullptr && strcmp(rest, kFragmentEnding) == 0) return true;
  }
  return false;
}

}  // namespace

int formatTaskFragmentPath(char* buffer, size_t size, const char* cacheDir, int num,
                           const char* fileName) {
  return snprintf(buffer, size, "%s.%d_%s%s", cacheDir, num, fileName, kFragmentEnding);
}

bool isTaskFragmentName(const char* name) {
  const char* p = skipText(name, ".");
  if (p != nullptr) p = skipNumber(p);
  if (p != nullptr) p = skipText(p, "_");
  if (p != nullptr) p = skipNumber(p);
  return p != nullptr && endsWithTaskEnding(p);
}

int removeTaskFragments(const char* cacheDir) {
  DIR* dir = opendir(cacheDir);
  if (dir == nullptr) {
    if (errno != ENOENT) logError() << "cannot read " << cacheDir << ": " << strerror(errno);
    return 0;
  }
  int removed = 0;
  char path[512] = {0};
  for (struct dirent* entry; (entry = readdir(dir)) != nullptr;) {
    if (!isTaskFragmentName(entry->d_name)) continue;
    if (!formatted(snprintf(path, sizeof path, "%s%s", cacheDir, entry->d_name), sizeof path,
                   "task fragment path"))
      continue;
    if (unlink(path) != 0) {
      logError() << "cannot remove stale download task fragment " << path << ": "
                 << strerror(errno);
      continue;
    }
    printAndLogInfo("stale download task fragment %s removed", path);
    removed++;
  }
  closedir(dir);
  // The removed names lived in the cache directory: flushing it makes their
  // removal durable.
  if (removed > 0 && !syncPath(cacheDir))
    logError() << "cannot flush the removals in " << cacheDir << ": " << strerror(errno);
  return removed;
}
