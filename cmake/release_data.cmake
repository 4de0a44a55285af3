# kalvo_release_data(<target> <dir>): an object library that compiles the
# release-data directory <dir> into the program: contract.json byte for byte,
# and the two settings of release.cmake.
set(KALVO_RELEASE_DATA_TEMPLATE "${CMAKE_CURRENT_LIST_DIR}/../src/release_data.cc.in")

function(kalvo_release_data target dir)
  get_filename_component(dir "${dir}" ABSOLUTE)
  set(KALVO_PINNED_VERSION "")
  set(KALVO_DOWNLOAD_HOST "")
  include("${dir}/release.cmake")
  if(NOT KALVO_DOWNLOAD_HOST MATCHES "^[A-Za-z0-9]([A-Za-z0-9.-]*[A-Za-z0-9])?(:[0-9]+)?$")
    message(FATAL_ERROR "${dir}/release.cmake: KALVO_DOWNLOAD_HOST must be a host name")
  endif()
  if(KALVO_PINNED_VERSION MATCHES "[\"\\\\\n]" OR KALVO_PINNED_VERSION STREQUAL "")
    message(FATAL_ERROR "${dir}/release.cmake: KALVO_PINNED_VERSION is missing or unusable")
  endif()
  set(KALVO_CONTRACT_FILE "${dir}/contract.json")
  if(KALVO_CONTRACT_FILE MATCHES "[\"\\\\]")
    message(FATAL_ERROR "the release directory's path cannot hold quotes or backslashes")
  endif()
  set(generated "${CMAKE_CURRENT_BINARY_DIR}/${target}.cc")
  configure_file("${KALVO_RELEASE_DATA_TEMPLATE}" "${generated}" @ONLY)
  # Only this object embeds the document: editing contract.json rebuilds it alone.
  set_source_files_properties("${generated}" PROPERTIES OBJECT_DEPENDS "${KALVO_CONTRACT_FILE}")
  add_library(${target} OBJECT "${generated}")
  target_include_directories(${target} PRIVATE "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../src")
  set_property(DIRECTORY APPEND PROPERTY CMAKE_CONFIGURE_DEPENDS "${dir}/release.cmake")
endfunction()
