// Flushes that make one change durable: after a power cut the device holds
// what was flushed. Each flushes just the file or directory it names, never
// the whole machine as sync() does, so a writer is not held up by other
// programs' unwritten data (a download in progress, say).
//
// Which flush a change needs:
//  - new content of a file: syncPath(file);
//  - a name created, renamed or removed: syncParentDirectory(name), after the
//    rename or removal (a file's name lives in its directory, not in it).
//
// Each returns true once the kernel reports the data on the storage device,
// false when the path cannot be opened or the flush fails (errno says why).
// A file system that cannot flush one file or directory on its own (fsync
// fails with EINVAL) has the whole of that file system flushed instead
// (syncfs). No call allocates from the heap.
#ifndef NIMBUSD_CONFIG_DURABLE_H
#define NIMBUSD_CONFIG_DURABLE_H

#include <stddef.h>

// Flushes the file or directory at `path` (a symbolic link is followed): its
// content and its own metadata (size, times, mode).
bool syncPath(const char* path);

// Flushes the directory that holds `path`: the text of `path` up to its last
// '/' ("/" for "/name", "." for a name without '/'). `path` itself need not
// exist, so this also makes a removal durable.
bool syncParentDirectory(const char* path);

// Writes all `size` bytes of `data` to `fd`, going on after a short write or
// an interruption. False, with errno, on the first write that fails. It does
// not flush: follow it with an fsync of `fd`.
bool writeAll(int fd, const void* data, size_t size);

#endif  // NIMBUSD_CONFIG_DURABLE_H
