// Fuzz target: the INI engine on an arbitrary file. Every reader must stay in
// its buffers, and a key set in any file must read back as set.
#include <stddef.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include <string>

#include "config/ini_file.h"

namespace {

int countEntries(const char*, const char*, const char*, void* user) {
  ++*static_cast<int*>(user);
  return 1;
}

// A scratch directory of the process, removed when it exits.
class ScratchDir {
 public:
  ScratchDir() {
    char dir[] = "/tmp/nimbusd-ini-fuzz.XXXXXX";
    if (mkdtemp(dir) == nullptr) abort();
    dir_ = dir;
  }
  ~ScratchDir() {
    unlink((dir_ + "/fuzz.ini").c_str());
    unlink((dir_ + "/fuzz.in~").c_str());
    rmdir(dir_.c_str());
  }
  std::string file() const { return dir_ + "/fuzz.ini"; }

 private:
  std::string dir_;
};

const std::string& scratchFile() {
  static ScratchDir dir;
  static const std::string path = dir.file();
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* file = scratchFile().c_str();
  FILE* fp = fopen(file, "wb");
  if (fp == nullptr) return 0;
  fwrite(data, 1, size, fp);
  fclose(fp);

  char buf[INI_BUFFERSIZE];
  ini_gets("screen", "deviceId", "def", buf, sizeof buf, file);
  ini_getl("mqtt", "cn_port", -1, file);
  ini_getbool("", "flag", 0, file);
  for (int i = 0; i < 4; i++) {
    ini_getsection(i, buf, 8, file);
    ini_getkey("screen", i, buf, 8, file);
  }
  int entries = 0;
  ini_browse(countEntries, &entries, file);

  // Whatever the file held, a key that is set reads back as set.
  if (ini_puts("screen", "display_mode", "7", file) != 1) abort();
  if (ini_getl("screen", "display_mode", -1, file) != 7) abort();
  ini_puts("screen", "display_mode", nullptr, file);
  ini_puts("screen", nullptr, nullptr, file);
  return 0;
}
