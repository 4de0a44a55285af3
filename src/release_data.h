// Values fixed when the program is built, from the release-data directory.
#ifndef KALVO_RELEASE_DATA_H_
#define KALVO_RELEASE_DATA_H_

#include <string_view>

// The contract document, byte for byte as it stands in contract.json.
std::string_view contractJSON();
// The version the contract must carry.
std::string_view pinnedVersion();
// The host name of the artifact server.
std::string_view downloadHost();

#endif  // KALVO_RELEASE_DATA_H_
