// A fault for the agent's TLS set-up, preloaded into the real program: the
// first time it opens a file named "screen.key", the symbolic link
// $SWAP_LINK_FROM is first renamed over $SWAP_LINK_TO. An operator swapping
// the screen's identity link is then caught at the worst moment: after the
// certificate was read, before the key is.
#include <dlfcn.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

extern "C" FILE* fopen(const char* path, const char* mode) {
  using Fopen = FILE* (*)(const char*, const char*);
  static Fopen real = reinterpret_cast<Fopen>(dlsym(RTLD_NEXT, "fopen"));
  static bool swapped = false;
  static const char kKey[] = "/screen.key";
  const char* from = getenv("SWAP_LINK_FROM");
  const char* to = getenv("SWAP_LINK_TO");
  size_t n = strlen(path);
  if (!swapped && from != nullptr && to != nullptr && n >= sizeof kKey - 1 &&
      strcmp(path + n - (sizeof kKey - 1), kKey) == 0) {
    swapped = true;
    rename(from, to);
  }
  return real(path, mode);
}
