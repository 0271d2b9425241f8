// Flushes of one file or directory. See durable.h for the promises.
#include "config/durable.h"

#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <string.h>
#include <unistd.h>

namespace {

bool flushOpened(const char* path, int flags) {
  int fd = open(path, flags | O_CLOEXEC);
  if (fd < 0) return false;
  bool ok = fsync(fd) == 0;
  // EINVAL: this file system has no flush of a single file or directory.
  if (!ok && errno == EINVAL) ok = syncfs(fd) == 0;
  int saved = errno;
  close(fd);
  errno = saved;
  return ok;
}

}  // namespace

bool syncPath(const char* path) { return flushOpened(path, O_RDONLY); }

bool syncParentDirectory(const char* path) {
  const char* slash = strrchr(path, '/');
  if (slash == nullptr) return flushOpened(".", O_RDONLY | O_DIRECTORY);
  size_t len = slash == path ? 1 : static_cast<size_t>(slash - path);
  char dir[PATH_MAX];
  if (len >= sizeof dir) {
    errno = ENAMETOOLONG;
    return false;
  }
  memcpy(dir, path, len);
  dir[len] = '\0';
  return flushOpened(dir, O_RDONLY | O_DIRECTORY);
}

bool writeAll(int fd, const void* data, size_t size) {
  const char* next = static_cast<const char*>(data);
  while (size > 0) {
    ssize_t n = write(fd, next, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    next += n;
    size -= static_cast<size_t>(n);
  }
  return true;
}
