// Download task files, shared by the download handlers that write them and
// the deletion handlers that drop them.
//
// A task is the file "<num>_<time><ending>" in a cache directory, holding one
// URL; the downloader takes every such file. It is written first under its
// fragment name ".<num>_<time><ending>.part" (hidden, another ending: the
// downloader never takes it for a task), flushed, then renamed into place. A
// kill or a power cut during the write leaves the fragment behind; it is
// never completed, so any fragment found when no task is being written is
// stale.
#ifndef NIMBUSD_HANDLERS_DOWNLOAD_TASKS_H
#define NIMBUSD_HANDLERS_DOWNLOAD_TASKS_H

#include <stddef.h>

// Endings of task names, after the millisecond time.
inline constexpr char kPictureTaskEnding[] = ".jpg";
inline constexpr char kVideoTaskEnding[] = ".mp4";
// The reduced program keeps video tasks with the pictures, under this ending.
inline constexpr char kReducedVideoTaskEnding[] = ".video";

// Formats the fragment path of the task `fileName` ("<time><ending>") of slot
// `num` in `cacheDir` (which ends with '/'), as snprintf does: the result is
// snprintf's, for the caller's check that it fitted.
int formatTaskFragmentPath(char* buffer, size_t size, const char* cacheDir, int num,
                           const char* fileName);

// True when `name` is exactly a fragment name: ".", a slot number, "_", a
// time, one of the three task endings, ".part". No other hidden file matches.
bool isTaskFragmentName(const char* name);

// Removes every fragment in `cacheDir` (which ends with '/') with unlink(),
// never through a shell, each removal printed and logged, and makes the
// removals durable (the directory is flushed once when anything was
// removed). A directory that cannot be read, or a fragment that cannot be
// removed, is logged as an error and the rest goes on. Returns how many
// fragments were removed.
int removeTaskFragments(const char* cacheDir);

#endif  // NIMBUSD_HANDLERS_DOWNLOAD_TASKS_H
