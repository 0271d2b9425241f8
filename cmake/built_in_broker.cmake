# The agent's built-in broker: the host of each region and the credentials
# it logs in with unless the device's MQTT settings name others. These are
# deployment values, set once here as cache variables:
#
#   - the agent reads them from the generated header built_in_broker.h
#     (link the interface target nimbus_built_in_broker);
#   - scripts and tests read them from ${PROJECT_BINARY_DIR}/nimbusd.env,
#     KEY=VALUE lines that a shell can source and Python can split at the
#     first "=": NIMBUSD_USER, NIMBUSD_PASSWORD, NIMBUSD_HOSTNAME,
#     NIMBUSD_HOSTNAME_OVERSEA.
#
# The device sandbox maps both host names to its own loopback broker and
# gives that broker the built-in user.

set(NIMBUSD_HOSTNAME "mqtt-cn.lumora-cloud.com" CACHE STRING "Built-in broker host, China region")
set(NIMBUSD_HOSTNAME_OVERSEA "mqtt-global.lumora-cloud.com" CACHE STRING "Built-in broker host, overseas region")
set(NIMBUSD_USER "olihozoq" CACHE STRING "Built-in broker user name")
set(NIMBUSD_PASSWORD "morvane-kq7315" CACHE STRING "Built-in broker password")

# Each value goes unquoted into a C string, a shell line and a broker's
# password file: only characters that need no quoting anywhere.
foreach(var NIMBUSD_HOSTNAME NIMBUSD_HOSTNAME_OVERSEA NIMBUSD_USER NIMBUSD_PASSWORD)
  if(NOT "${${var}}" MATCHES "^[A-Za-z0-9._+@%,~-]+$")
    message(FATAL_ERROR "${var} must be non-empty and made of letters, digits and ._+@%,~- only")
  endif()
endforeach()

set(NIMBUSD_BUILT_IN_DIR ${PROJECT_BINARY_DIR}/built-in)
configure_file(${CMAKE_CURRENT_LIST_DIR}/built_in_broker.h.in
  ${NIMBUSD_BUILT_IN_DIR}/built_in_broker.h @ONLY)
add_library(nimbus_built_in_broker INTERFACE)
target_include_directories(nimbus_built_in_broker INTERFACE ${NIMBUSD_BUILT_IN_DIR})

set(NIMBUSD_ENV_FILE ${PROJECT_BINARY_DIR}/nimbusd.env)
file(CONFIGURE OUTPUT ${NIMBUSD_ENV_FILE} CONTENT
"NIMBUSD_USER=@NIMBUSD_USER@
NIMBUSD_PASSWORD=@NIMBUSD_PASSWORD@
NIMBUSD_HOSTNAME=@NIMBUSD_HOSTNAME@
NIMBUSD_HOSTNAME_OVERSEA=@NIMBUSD_HOSTNAME_OVERSEA@
" @ONLY)
