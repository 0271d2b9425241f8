# Tests of the device-administration handlers (test names start with
# "admin.") and the shared pieces of the tests that run on the sandboxed
# device.
#
# A "device test" program acts on the device's fixed paths (/customer,
# /software, /upgrade, the cron tables), so it runs only inside a fresh
# device sandbox: run_in_device.sh is its test executor, for the listing of
# its tests and for every single test. The "agent" tests run on the host and
# drive the real nimbusd in a sandbox through the DeviceSandbox fixture,
# sending commands with nimbusctl. Neither kind can run a cross build.
if(NOT CMAKE_CROSSCOMPILING)

add_library(device_test_support STATIC
  tests/device_main.cpp
  tests/device_test_support.cpp)
target_include_directories(device_test_support PUBLIC ${CMAKE_CURRENT_SOURCE_DIR}/tests)
target_link_libraries(device_test_support PUBLIC nimbusd_lib GTest::gtest)

# Adds the device test NAME built from SOURCES and linked with LIBS, its test
# names starting with PREFIX; START_OPTIONS go to the sandbox launcher (e.g.
# --no-broker).
function(nimbusd_add_device_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS;START_OPTIONS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE device_test_support ${T_LIBS})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${PROJECT_SOURCE_DIR}/handlers/tests/run_in_device.sh;${PROJECT_SOURCE_DIR}/tests/sandbox/device-sandbox;${T_START_OPTIONS}")
  gtest_discover_tests(${name} TEST_PREFIX ${T_PREFIX} NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Adds the host test NAME that drives the real agent in a device sandbox
# (device_sandbox and nimbusctl come from directories added after this one).
function(nimbusd_add_agent_test name)
  cmake_parse_arguments(T "" "PREFIX" "SOURCES;LIBS" ${ARGN})
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE device_sandbox ${T_LIBS} GTest::gtest GTest::gtest_main)
  target_compile_definitions(${name} PRIVATE NIMBUSCTL_DIR="$<TARGET_FILE_DIR:nimbusctl>")
  add_dependencies(${name} nimbusd nimbusctl)
  gtest_discover_tests(${name} TEST_PREFIX ${T_PREFIX} DISCOVERY_TIMEOUT 30 PROPERTIES TIMEOUT 120)
endfunction()

nimbusd_add_device_test(admin_handlers_test PREFIX admin.
  SOURCES tests/group_test.cpp tests/sleep_schedule_test.cpp tests/upgrade_test.cpp
  START_OPTIONS --no-broker)

if(EXISTS ${PROJECT_SOURCE_DIR}/tests/sandbox/CMakeLists.txt AND
   EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  nimbusd_add_agent_test(admin_agent_test PREFIX admin.e2e. SOURCES tests/admin_agent_test.cpp)
endif()

endif()
