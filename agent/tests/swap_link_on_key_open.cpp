// A fault for the agent's TLS set-up, preloaded into the real program: the
// first time it opens a file named "screen.key" (with fopen or open), the
// symbolic link $SWAP_LINK_FROM is first renamed over $SWAP_LINK_TO. An
// operator swapping the screen's identity link is then caught at the worst
// moment: after the certificate was read, before the key is.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

void swapBeforeTheFirstKey(const char* path) {
  static bool swapped = false;
  static const char kKey[] = "/screen.key";
  const char* from = getenv("SWAP_LINK_FROM");
  const char* to = getenv("SWAP_LINK_TO");
  size_t n = strlen(path);
  if (swapped || from == nullptr || to == nullptr || n < sizeof kKey - 1 ||
      strcmp(path + n - (sizeof kKey - 1), kKey) != 0) {
    return;
  }
  swapped = true;
  rename(from, to);
}

template <typename F>
F next(const char* name) {
  return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

}  // namespace

extern "C" FILE* fopen(const char* path, const char* mode) {
  static auto real = next<FILE* (*)(const char*, const char*)>("fopen");
  swapBeforeTheFirstKey(path);
  return real(path, mode);
}

extern "C" int open(const char* path, int flags, ...) {
  static auto real = next<int (*)(const char*, int, ...)>("open");
  va_list args;
  va_start(args, flags);
  mode_t mode = (flags & (O_CREAT | O_TMPFILE)) != 0 ? static_cast<mode_t>(va_arg(args, int)) : 0;
  va_end(args);
  swapBeforeTheFirstKey(path);
  return real(path, flags, mode);
}
