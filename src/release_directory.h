// Reading a release-data directory (contract.json and release.cmake) as the
// build will read it, for the release tool. The directory is often someone
// else's (a CI artifact, a colleague's tarball): each file must be a small
// regular file of the directory itself, the settings are read as CMake reads
// them, the contract is judged by the installer's own validation, and each
// refusal names the file, the row and the field at fault, in the tool's own
// words (the installer's texts stay its own).
#ifndef KALVO_RELEASE_DIRECTORY_H_
#define KALVO_RELEASE_DIRECTORY_H_

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <string_view>

#include "contract.h"
#include "error.h"
#include "release_settings.h"

// Nothing in a release directory needs more than a few kilobytes.
constexpr int64_t kMaxReleaseFileBytes = 65536;

// "<path> : pas un fichier ordinaire (<type>)", the type in words: a named
// pipe, a directory, a link, a device or a socket where a file is wanted.
Error notRegularFile(const std::string& path, mode_t mode);

// Reads one file of a release directory. It is opened without following a
// link and without waiting (a FIFO), and refused unless it is a regular
// file of at most kMaxReleaseFileBytes; at most one byte more is read, so
// that a file that grows meanwhile is refused too. Refusals read "<path> :
// pas un fichier ordinaire (tube nommé)" and "<path> : trop grand (<n>
// octets ; au plus 65536)"; other failures are the platform's.
Result<std::string> readReleaseFile(const std::string& path);

// A value read from a release directory, as a message shows it: as it is
// when it is plain printable ASCII without quotes or backslashes, otherwise
// quoted with escapes as the installer shows server text (quoteText), so
// that no control byte reaches the terminal and every blank shows.
std::string showValue(std::string_view value);

// Why the installer would refuse `document` as the contract of a build with
// `settings` (whose version and host have the right forms), in the tool's
// words: the file, the row and the field at fault, and the value against its
// rule. No error when it finds no fault.
Error explainContract(std::string_view document, const ReleaseSettings& settings,
                      const std::string& settingsPath, const std::string& contractPath);

// Reads `directory`/release.cmake and `directory`/contract.json and validates
// the contract as the installer built from them would (parseContract, with
// the pinned version and the URL prefix of the download host), which has the
// last word: a refusal that explainContract cannot name keeps the
// installer's text after the file's path.
Result<contract> readReleaseDirectory(const std::string& directory);

// The line of a directory that passed readReleaseDirectory: "<directory> :
// dossier de version valide (KALVO <version>, hôte <host>, <kind> <bytes>
// octets, <kind> <bytes> octets)".
std::string formatValidRelease(const std::string& directory, const contract& release);

#endif  // KALVO_RELEASE_DIRECTORY_H_
