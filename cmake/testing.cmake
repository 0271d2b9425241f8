# Helpers of the test suites, for every folder (included by the top-level
# CMakeLists.txt). Three kinds of suites:
#
#   plain test   a GoogleTest program that runs on the host and touches no
#                device path (nimbusd_add_test).
#   device test  a test program that calls the agent's functions and acts on
#                the device's fixed paths (/customer, /software, /upgrade, the
#                cron tables, the local queues), so it runs only INSIDE a
#                fresh device sandbox: run-inside is its test executor, for
#                the listing of its tests and for every single test. It links
#                device_inside (device_inside.h), which brings main().
#   agent test   a host program that drives the real nimbusd in a sandbox
#                through the DeviceSandbox fixture (device_sandbox.h), sending
#                commands with nimbusctl (DeviceSandbox::nimbusctl).
#
# Neither device nor agent tests can run a cross build: there both functions
# add nothing.

# Test code dereferences what a GoogleTest assertion has just checked, which
# GCC cannot follow through the inlined FlatBuffers accessors: tests go
# without -Wnull-dereference, the programs and libraries keep it.
function(nimbusd_test_warnings target)
  target_compile_options(${target} PRIVATE -Wno-null-dereference)
endfunction()

# How the tests share the machine. Most of them wait (on a sandboxed
# device, a broker, a timer), so scripts/test runs several per core. A test
# that keeps a processor busy for seconds holds the resource lock "cpu"
# (NIMBUSD_CPU_BOUND), so that at most one such test runs at a time and the
# waiting tests keep the other cores. A test known to take long gets a COST,
# so that ctest starts it early even without the figures of an earlier run.
set(NIMBUSD_CPU_BOUND RESOURCE_LOCK cpu)

# Adds a GoogleTest suite built from SOURCES and linked with LIBS, labelled
# LABEL ("unit" by default: scripts/test --quick runs those); PROPERTIES are
# more ctest properties of its tests.
function(nimbusd_add_test name)
  cmake_parse_arguments(T "" "LABEL" "SOURCES;LIBS;PROPERTIES" ${ARGN})
  if(NOT T_LABEL)
    set(T_LABEL unit)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${T_LIBS} GTest::gtest GTest::gtest_main)
  nimbusd_test_warnings(${name})
  gtest_discover_tests(${name} DISCOVERY_TIMEOUT 30 PROPERTIES LABELS ${T_LABEL} ${T_PROPERTIES})
endfunction()

set(NIMBUSD_SANDBOX_DIR ${PROJECT_SOURCE_DIR}/sandbox)

# The end-to-end suites (label "e2e": the agent tests) and the fuzz replays
# (label "fuzz"): what a sanitised build tree builds and runs.
if(NOT TARGET e2e_tests)
  add_custom_target(e2e_tests)
endif()

# Adds the static library NAME, the in-sandbox test support built against
# the agent library PROGRAM_LIB (nimbus_agent or nimbus_agent_basic).
function(nimbusd_device_inside_library name program_lib)
  add_library(${name} STATIC
    ${NIMBUSD_SANDBOX_DIR}/device_inside.cpp
    ${NIMBUSD_SANDBOX_DIR}/device_inside_main.cpp)
  target_include_directories(${name} PUBLIC ${NIMBUSD_SANDBOX_DIR})
  target_link_libraries(${name} PUBLIC ${program_lib} GTest::gtest)
endfunction()

# Adds the device test NAME built from SOURCES and linked with LIBS and the
# full program's library (with BASIC: the reduced program's), its test names
# starting with PREFIX; START_OPTIONS go to the sandbox launcher (e.g.
# --no-broker, --no-pwm).
function(nimbusd_add_device_test name)
  cmake_parse_arguments(T "BASIC" "PREFIX" "SOURCES;LIBS;START_OPTIONS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  if(T_BASIC)
    set(support device_inside_basic)
  else()
    set(support device_inside)
  endif()
  add_executable(${name} ${T_SOURCES})
  target_link_libraries(${name} PRIVATE ${support} ${T_LIBS})
  nimbusd_test_warnings(${name})
  set_target_properties(${name} PROPERTIES CROSSCOMPILING_EMULATOR
    "${NIMBUSD_SANDBOX_DIR}/run-inside;--env;${NIMBUSD_ENV_FILE};${T_START_OPTIONS}")
  gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}" NO_PRETTY_VALUES
    DISCOVERY_TIMEOUT 60 PROPERTIES TIMEOUT 120)
endfunction()

# Adds the agent test NAME built from SOURCES and linked with LIBS, its test
# names starting with PREFIX. It runs the built programs and operator console.
# Each test is allowed TIMEOUT seconds (120 by default). With WHOLE the
# program is one ctest test named PREFIX (its cases share something costly
# that it sets up once, such as a second broker), bounded by TIMEOUT (600 by
# default). COST: about how many seconds each test takes, for long ones.
function(nimbusd_add_agent_test name)
  cmake_parse_arguments(T "WHOLE" "PREFIX;TIMEOUT;COST" "SOURCES;LIBS" ${ARGN})
  if(CMAKE_CROSSCOMPILING)
    return()
  endif()
  add_executable(${name} ${T_SOURCES})
  target_include_directories(${name} PRIVATE ${PROJECT_SOURCE_DIR})
  nimbusd_test_warnings(${name})
  target_link_libraries(${name} PRIVATE device_sandbox ${T_LIBS} GTest::gtest GTest::gtest_main)
  add_dependencies(${name} nimbusd nimbusd-basic nimbusctl)
  set(cost "")
  if(T_COST)
    set(cost COST ${T_COST})
  endif()
  if(T_WHOLE)
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 600)
    endif()
    add_test(NAME ${T_PREFIX} COMMAND ${name})
    set_tests_properties(${T_PREFIX} PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS e2e ${cost})
  else()
    if(NOT T_TIMEOUT)
      set(T_TIMEOUT 120)
    endif()
    gtest_discover_tests(${name} TEST_PREFIX "${T_PREFIX}" DISCOVERY_TIMEOUT 30
      PROPERTIES TIMEOUT ${T_TIMEOUT} LABELS e2e ${cost})
  endif()
  add_dependencies(e2e_tests ${name})
endfunction()
