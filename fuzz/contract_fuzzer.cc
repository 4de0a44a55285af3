// Arbitrary bytes as the document compiled into the installer: the decoder
// and the validation must never crash, leak or misbehave, and whatever they
// accept must be a contract the later phases can trust.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "contract.h"
#include "detection.h"
#include "fuzz_check.h"

namespace {

const char kInvalid[] = "contrat d’installation invalide";
const char kUnpinned[] = "paquet non épinglé";
constexpr std::string_view kPinned = "0.4.39";
const std::string kPrefix = objectURLPrefixFor("h.invalid");

bool sameRow(const packageRow& a, const packageRow& b) {
  return a.Kind == b.Kind && a.Filename == b.Filename && a.Bytes == b.Bytes &&
         a.SHA256 == b.SHA256 && a.URL == b.URL;
}

bool sameContract(const contract& a, const contract& b) {
  if (a.Schema != b.Schema || a.Project != b.Project || a.Version != b.Version ||
      a.Packages.size() != b.Packages.size())
    return false;
  for (size_t i = 0; i < a.Packages.size(); ++i)
    if (!sameRow(a.Packages[i], b.Packages[i])) return false;
  return true;
}

// Written out here rather than through isDigestText, so that both must agree.
bool isLowerHexDigest(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (std::string_view("0123456789abcdef").find(c) == std::string_view::npos) return false;
  return true;
}

// What every later phase relies on: one row of each kind, each row naming
// the pinned release's file, a size the download accepts, and a URL that is
// the fixed prefix and the digest, nothing more.
void checkAccepted(const contract& accepted) {
  CHECK(accepted.Schema == 1);
  CHECK(accepted.Project == "kalvo");
  CHECK(accepted.Version == kPinned);
  CHECK(accepted.Packages.size() == 2);
  int debRows = 0, rpmRows = 0;
  for (const packageRow& row : accepted.Packages) {
    debRows += row.Kind == "deb";
    rpmRows += row.Kind == "rpm";
    CHECK(row.Filename == "kalvo-" + std::string(kPinned) + "." + row.Kind);
    CHECK(row.Bytes >= 1 && row.Bytes <= (int64_t{1} << 31));
    CHECK(isLowerHexDigest(row.SHA256));
    CHECK(row.URL == kPrefix + row.SHA256);
    CHECK(sameRow(selectRow(accepted, row.Kind), row));
  }
  CHECK(debRows == 1 && rpmRows == 1);
}

// The document less the JSON white space around its value.
std::string_view trimWhiteSpace(std::string_view text) {
  size_t first = text.find_first_not_of(" \t\n\r");
  if (first == std::string_view::npos) return {};
  return text.substr(first, text.find_last_not_of(" \t\n\r") - first + 1);
}

// The decoded contract written back as a plain document.
std::string rewrite(const contract& decoded) {
  nlohmann::json rows = nlohmann::json::array();
  for (const packageRow& row : decoded.Packages)
    rows.push_back({{"kind", row.Kind},
                    {"filename", row.Filename},
                    {"bytes", row.Bytes},
                    {"sha256", row.SHA256},
                    {"url", row.URL}});
  nlohmann::json document = {{"schema", decoded.Schema},
                             {"project", decoded.Project},
                             {"version", decoded.Version},
                             {"packages", rows}};
  return document.dump();
}

// Checks of the decoder alone, on any document it is allowed to read.
void checkDecoding(std::string_view document) {
  DecodeFault fault;
  Result<contract> decoded = decodeContract(document, &fault);
  // A refusal always says why, for the release tool to tell; a success never.
  CHECK((fault.reason == DecodeFault::Reason::kNone) == !decoded.error);
  if (decoded.error) {
    CHECK(decoded.error.message() == kInvalid);
    return;
  }
  // It never takes what is not one JSON text. Checked first without the
  // JSON library, whose own reading could share a fault: one object (or a
  // bare null) with only white space around it, and no NUL byte, which no
  // JSON text can hold.
  std::string_view value = trimWhiteSpace(document);
  CHECK(value == "null" || (value.size() >= 2 && value.front() == '{' && value.back() == '}'));
  CHECK(document.find('\0') == std::string_view::npos);
  CHECK(nlohmann::json::accept(document));
  // Its strings are the resolved values: written out and read again, the
  // same contract comes back.
  Result<contract> again = decodeContract(rewrite(decoded.value));
  CHECK(!again.error);
  CHECK(sameContract(again.value, decoded.value));
  // Validation alone judges the decoded contract as the whole parse does.
  Error judged = validateContract(decoded.value, kPinned, kPrefix);
  Result<contract> parsed = parseContract(document, kPinned, kPrefix);
  CHECK(judged.message() == parsed.error.message());
  if (!parsed.error) CHECK(sameContract(parsed.value, decoded.value));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view document(reinterpret_cast<const char*>(data), size);
  Result<contract> parsed = parseContract(document, kPinned, kPrefix);
  if (parsed.error) {
    std::string message = parsed.error.message();
    CHECK(message == kInvalid || message == kUnpinned);
    if (size > kMaxContractBytes) CHECK(message == kInvalid);
  } else {
    CHECK(size <= kMaxContractBytes);
    checkAccepted(parsed.value);
  }
  if (size <= kMaxContractBytes) checkDecoding(document);
  return 0;
}
