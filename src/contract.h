// The release contract: the one version and the two packages this installer
// may install, compiled into the program and checked before anything else.
#ifndef KALVO_CONTRACT_H_
#define KALVO_CONTRACT_H_

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "error.h"

struct packageRow {
  std::string Kind;
  std::string Filename;
  int64_t Bytes = 0;
  std::string SHA256;
  std::string URL;
};

struct contract {
  int64_t Schema = 0;
  std::string Project;
  std::string Version;
  std::vector<packageRow> Packages;
};

// Documents longer than this are refused before decoding.
constexpr size_t kMaxContractBytes = 16384;
// The largest package size a contract may admit.
constexpr int64_t kMaxPackageBytes = 2147483648;

// Decodes a contract document. Member names match without regard to case,
// a later member wins, unknown members are ignored at every level. Returns
// "contrat d’installation invalide" when the text is not such a document.
Result<contract> decodeContract(std::string_view document);

// Checks a decoded contract against the pinned version and the URL prefix
// every package URL must start with. Returns "contrat d’installation
// invalide" for a fault of the whole, "paquet non épinglé" for a bad row.
Error validateContract(const contract& decoded, std::string_view pinnedVersion,
                       std::string_view urlPrefix);

// Size check, decoding and validation of a document in one call.
Result<contract> parseContract(std::string_view document, std::string_view pinnedVersion,
                               std::string_view urlPrefix);

// The contract compiled into this program, decoded and validated against the
// build's pinned version and download host.
Result<contract> readContract();

// "https://" + host + the fixed path under which every package is stored.
std::string objectURLPrefixFor(std::string_view downloadHost);

// True when `text` is three dot-separated decimal numbers without leading zeros.
bool isReleaseVersion(std::string_view text);
// True when `text` is exactly 64 lower-case hexadecimal digits.
bool isDigestText(std::string_view text);

#endif  // KALVO_CONTRACT_H_
