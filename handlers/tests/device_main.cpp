// Entry of the test programs that act on the device's fixed paths: they run
// only inside the device sandbox, never on the host itself.
#include <gtest/gtest.h>
#include <stdio.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

bool insideDeviceSandbox() {
  struct utsname names;
  return uname(&names) == 0 && std::string(names.nodename) == "nimbus-device" &&
         access("/opt/sandbox/bin/player", X_OK) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests) && !insideDeviceSandbox()) {
    fprintf(stderr, "%s: runs only inside the device sandbox (see run_in_device.sh)\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return RUN_ALL_TESTS();
}
