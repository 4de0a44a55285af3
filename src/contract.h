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

// Why decodeContract refused a document, for a tool that explains it to the
// people who ship a release; the installer itself says no more than
// "contrat d’installation invalide".
struct DecodeFault {
  enum class Reason { kNone, kByteOrderMark, kNulByte, kSyntax, kWrongType };
  // Kinds of JSON value; an integer beyond the signed 64-bit range is wide,
  // a number with a fraction or an exponent is a fraction.
  enum class Kind { kText, kBoolean, kInteger, kWideInteger, kFraction, kObject, kArray };
  Reason reason = Reason::kNone;
  size_t position = 0;  // kNulByte, kSyntax: the offset of the byte at fault
  std::string syntax;   // kSyntax: the JSON reader's own description
  // kWrongType: the row's index in "packages" (-1 outside a row), the
  // member's name as written ("" when the value is the document or a row),
  // and the kind its place needs and the kind it holds.
  int row = -1;
  std::string member;
  Kind expected = Kind::kObject;
  Kind found = Kind::kObject;
};

// Decodes a contract document. Member names match without regard to case,
// a later member wins, unknown members are ignored at every level. Returns
// "contrat d’installation invalide" when the text is not such a document,
// and then tells why in `fault` if one is given.
Result<contract> decodeContract(std::string_view document, DecodeFault* fault = nullptr);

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
