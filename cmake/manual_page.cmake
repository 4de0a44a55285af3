# kalvo_manual_page(<output> <release dir>): the target manual-page, which
# writes <output>, the manual page of the installer built with <release dir>:
# docs/kalvo-installer.1.in with that release's version and packages, and
# the table of messages of docs/messages.md (docs/manual_page.py). Part of
# every build, so that build/kalvo-installer.1 always describes
# build/kalvo-installer; scripts/build-release publishes it beside the file.
# NO_CMAKE_FIND_ROOT_PATH: never a python3 of the portable build's root,
# whose Debian 11 programs do not run on the build machine.
find_program(PYTHON3 NAMES python3 PATHS /usr/bin NO_DEFAULT_PATH NO_CMAKE_FIND_ROOT_PATH REQUIRED)

function(kalvo_manual_page output dir)
  get_filename_component(dir "${dir}" ABSOLUTE)
  set(KALVO_PINNED_VERSION "")
  include("${dir}/release.cmake")
  set(docs "${CMAKE_CURRENT_FUNCTION_LIST_DIR}/../docs")
  add_custom_command(
    OUTPUT "${output}"
    COMMAND "${PYTHON3}" "${docs}/manual_page.py" "${docs}/kalvo-installer.1.in"
            "${docs}/messages.md" "${dir}" "${KALVO_PINNED_VERSION}" "${output}"
    DEPENDS "${docs}/manual_page.py" "${docs}/kalvo-installer.1.in" "${docs}/messages.md"
            "${dir}/contract.json" "${dir}/release.cmake"
    COMMENT "Writing the manual page of the installer")
  add_custom_target(manual-page ALL DEPENDS "${output}")
endfunction()
