# Tests of the player-facing handlers (play mode and sync, media download and
# deletion, panel controls). Every test name starts with "player.".
#
# player_handlers_test calls the handlers directly and must run inside a
# device sandbox: ctest runs each test case through player_sandbox_run, which
# starts a fresh sandbox for it and stops it afterwards.

set(PLAYER_SANDBOX_RUN ${CMAKE_CURRENT_SOURCE_DIR}/player_sandbox_run)

add_executable(player_handlers_test
  ${CMAKE_CURRENT_SOURCE_DIR}/player_support_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/play_mode_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_download_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/media_deletion_test.cpp
  ${CMAKE_CURRENT_SOURCE_DIR}/panel_test.cpp)
target_link_libraries(player_handlers_test PRIVATE nimbusd_lib GTest::gtest GTest::gtest_main)
set_target_properties(player_handlers_test PROPERTIES CROSSCOMPILING_EMULATOR ${PLAYER_SANDBOX_RUN})
gtest_discover_tests(player_handlers_test TEST_PREFIX player. NO_PRETTY_VALUES DISCOVERY_TIMEOUT 60)

# player_e2e_test runs on the host: each test starts a device sandbox with its
# broker, the real agent inside, and sends commands with nimbusctl.
# (device_sandbox and nimbusctl are defined by directories added after this one)
if(EXISTS ${PROJECT_SOURCE_DIR}/tests/sandbox/CMakeLists.txt AND
   EXISTS ${PROJECT_SOURCE_DIR}/tools/CMakeLists.txt)
  add_executable(player_e2e_test ${CMAKE_CURRENT_SOURCE_DIR}/player_e2e_test.cpp)
  target_include_directories(player_e2e_test PRIVATE ${PROJECT_SOURCE_DIR})
  target_link_libraries(player_e2e_test PRIVATE device_sandbox GTest::gtest GTest::gtest_main)
  target_compile_definitions(player_e2e_test PRIVATE NIMBUSCTL_DIR="$<TARGET_FILE_DIR:nimbusctl>")
  add_dependencies(player_e2e_test nimbusd nimbusctl)
  gtest_discover_tests(player_e2e_test TEST_PREFIX player.e2e. DISCOVERY_TIMEOUT 30)
endif()
