// The build settings of a release-data directory, release.cmake, read as the
// build reads them: CMake include()s the file, so this reader takes only the
// forms it reads exactly as CMake does, and refuses every other line rather
// than guess what the build would make of it.
#ifndef KALVO_RELEASE_SETTINGS_H_
#define KALVO_RELEASE_SETTINGS_H_

#include <string>
#include <string_view>

#include "error.h"

// The two build settings of release.cmake.
struct ReleaseSettings {
  std::string version;
  std::string downloadHost;
};

// Reads lines `set(KALVO_PINNED_VERSION "…")` and `set(KALVO_DOWNLOAD_HOST
// "…")`, blank lines and "#" line comments; a later setting wins, as in CMake.
// Blanks are spaces, tabs and carriage returns (CMake reads CRLF line ends);
// a byte-order mark at the start is skipped. Refused, each with its line
// number: a bracket comment ("#[", which can hide a set() line from the build
// over several lines), a NUL byte (which CMake drops from a quoted value), a
// value holding '"', '\' or '$' (an escape or a variable to CMake), and any
// other line. `path` names the file in errors.
Result<ReleaseSettings> parseReleaseSettings(std::string_view text, std::string_view path);

#endif  // KALVO_RELEASE_SETTINGS_H_
