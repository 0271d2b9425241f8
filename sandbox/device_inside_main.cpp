// Entry of the test programs that run inside the device sandbox: they act on
// the device's fixed paths, so they run their tests only there.
#include <gtest/gtest.h>
#include <stdio.h>

#include "device_inside.h"

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  if (!testing::GTEST_FLAG(list_tests) && !devicetest::inDeviceSandbox()) {
    fprintf(stderr, "%s: runs only inside the device sandbox (sandbox/run-inside PROGRAM)\n", argv[0]);
    return 2;
  }
  setvbuf(stdout, nullptr, _IOLBF, 0);
  return RUN_ALL_TESTS();
}
