# The layer libraries of the agent (see the diagram in the top-level
# CMakeLists.txt): their include roots and their per-program variants.

# Makes the headers of FOLDER includable as "FOLDER/name.h" by TARGET and by
# whoever links it, and by nobody else: the include root holds FOLDER alone.
function(nimbusd_layer_headers target folder)
  set(root ${PROJECT_BINARY_DIR}/include-roots/${folder})
  file(MAKE_DIRECTORY ${root})
  file(CREATE_LINK ${PROJECT_SOURCE_DIR}/${folder} ${root}/${folder} SYMBOLIC)
  get_target_property(type ${target} TYPE)
  if(type STREQUAL "INTERFACE_LIBRARY")
    target_include_directories(${target} INTERFACE ${root})
  else()
    target_include_directories(${target} PUBLIC ${root})
  endif()
endfunction()

# Adds the layer library NAME of FOLDER from SOURCES once per program: NAME
# for nimbusd (full schema) and NAME_basic for nimbusd-basic (NIMBUSD_BASIC
# and the reduced schema). LAYERS are per-program layers below it, linked in
# the same variant; LIBS are the other libraries it uses. The full variants
# also link the TLS transport, which the reduced program never links.
function(nimbusd_add_layer name)
  cmake_parse_arguments(L "" "FOLDER" "SOURCES;LAYERS;LIBS" ${ARGN})
  foreach(suffix "" "_basic")
    set(lib ${name}${suffix})
    add_library(${lib} STATIC ${L_SOURCES})
    nimbusd_layer_headers(${lib} ${L_FOLDER})
    set(layers "")
    foreach(layer ${L_LAYERS})
      list(APPEND layers ${layer}${suffix})
    endforeach()
    if(suffix STREQUAL "")
      # The full program's client type runs over TLS too (device/broker_client.h).
      target_link_libraries(${lib} PUBLIC ${layers} ${L_LIBS} tesela_schema mqtt_tls)
    else()
      target_link_libraries(${lib} PUBLIC ${layers} ${L_LIBS} tesela_schema_basic)
      target_compile_definitions(${lib} PUBLIC NIMBUSD_BASIC)
    endif()
  endforeach()
endfunction()
