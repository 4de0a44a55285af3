// Making a release-data directory from the two package files.
#ifndef KALVO_RELEASE_TOOL_H_
#define KALVO_RELEASE_TOOL_H_

#include <string>

#include "contract.h"
#include "error.h"

struct ReleaseInput {
  std::string version;
  std::string downloadHost;
  std::string rpmPath;
  std::string debPath;
};

// The contract document in its stored layout: two-space indentation, members
// in order, one per line, and a final line feed.
std::string formatContract(const contract& release);

// The two build settings of a release, as release.cmake holds them.
std::string formatReleaseSettings(std::string_view version, std::string_view downloadHost);

// True for a host name of dot-separated labels (letters, digits, inner
// hyphens), with an optional ":port" of 1 to 65535, that can stand in a URL
// and in the build settings as it is.
bool isHostWithPort(std::string_view host);

// isHostWithPort, with a port written without leading zeros: the one form of
// host that kalvo-release writes into a release.
bool isDownloadHost(std::string_view host);

// Measures both files (streamed), checks that each is a package of its row's
// kind that carries KALVO `version` (its name and version read from the
// package itself), builds the contract and checks it with the installer's own
// validation. Returns the measure or the first check's error.
Result<contract> buildRelease(const ReleaseInput& input);

// Writes contract.json and release.cmake into the existing `directory`, each
// written in full under a temporary name and renamed into place, after
// validating the contract again. On failure the directory keeps its old pair.
Error writeReleaseDirectory(const std::string& directory, const contract& release,
                            std::string_view downloadHost);

// What a successful write made, and the next steps: the two paths, the
// version and host, each row's size and digest, then the check of the
// server (`program` --check `directory`) and the build to publish.
std::string formatWrittenRelease(std::string_view program, const std::string& directory,
                                 const contract& release, std::string_view downloadHost);

#endif  // KALVO_RELEASE_TOOL_H_
