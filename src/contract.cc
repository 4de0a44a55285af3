#include "contract.h"

#include <nlohmann/json.hpp>

#include <limits>
#include <set>


namespace {

const char kInvalidContract[] = "contrat d’installation invalide";
const char kUnpinnedPackage[] = "paquet non épinglé";

// Member names match the way Go-style decoders match them: without regard to
// letter case, where case also covers the two non-ASCII letters that fold to
// ASCII ones (U+017F long s and U+212A Kelvin sign).
std::string foldName(std::string_view name) {
  std::string folded;
  for (size_t i = 0; i < name.size(); ++i) {
    // Near the end of the name substr returns a shorter piece, which cannot match, so a cut-off
    // sequence is copied byte by byte. The extra step on i, added to the loop's own, consumes the
    // whole sequence.
    if (name.substr(i, 2) == "\xC5\xBF") {
      folded += 's';
      i += 1;
    } else if (name.substr(i, 3) == "\xE2\x84\xAA") {
      folded += 'k';
      i += 2;
    } else {
      char c = name[i];
      folded += (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
  }
  return folded;
}

// Walks the parser's events in document order, so that a repeated member
// (in any letter case) is decoded over the earlier one, as it appears.
class ContractReader : public nlohmann::json_sax<nlohmann::json> {
 public:
  explicit ContractReader(contract& out) : out_(out) {}

  // Why the document was refused, once a callback has returned false.
  const DecodeFault& fault() const { return fault_; }

  bool null() override;
  bool boolean(bool) override { return other(Found::kBoolean); }
  bool number_integer(number_integer_t v) override { return integer(v); }
  bool number_unsigned(number_unsigned_t v) override {
    if (v > static_cast<number_unsigned_t>(std::numeric_limits<int64_t>::max()))
      return other(Found::kWideInteger);
    return integer(static_cast<int64_t>(v));
  }
  bool number_float(number_float_t, const string_t&) override { return other(Found::kFraction); }
  bool binary(binary_t&) override { return false; }
  bool string(string_t& v) override {
    if (skipping()) return true;
    std::string* field = textField();
    if (field == nullptr) return ignored() || refuse(Found::kText);
    *field = v;
    return true;
  }
  bool key(string_t& name) override {
    if (skipping()) return true;
    field_ = foldName(name);
    member_ = name;
    return true;
  }
  bool start_object(std::size_t) override { return open(Found::kObject); }
  bool end_object() override { return close(); }
  bool start_array(std::size_t) override { return open(Found::kArray); }
  bool end_array() override { return close(); }
  bool parse_error(std::size_t position, const std::string&,
                   const nlohmann::detail::exception& error) override {
    fault_.reason = DecodeFault::Reason::kSyntax;
    fault_.position = position;
    fault_.syntax = error.what();
    return false;
  }

 private:
  enum class Place { kTop, kContract, kRows, kRow };
  using Found = DecodeFault::Kind;

  bool skipping() const { return skipDepth_ > 0; }

  // The value now read belongs to no known member: it is ignored whatever it is.
  bool ignored() const {
    if (place_ == Place::kContract)
      return field_ != "schema" && field_ != "project" && field_ != "version" &&
             field_ != "packages";
    if (place_ == Place::kRow)
      return field_ != "kind" && field_ != "filename" && field_ != "bytes" &&
             field_ != "sha256" && field_ != "url";
    return false;
  }

  std::string* textField() {
    if (place_ == Place::kContract) {
      if (field_ == "project") return &out_.Project;
      if (field_ == "version") return &out_.Version;
    } else if (place_ == Place::kRow) {
      // kRow is entered only after open() has appended a row, so back() exists and is the row
      // being read. The returned pointer must be used at once, since appending another row may
      // move the rows.
      packageRow& row = out_.Packages.back();
      if (field_ == "kind") return &row.Kind;
      if (field_ == "filename") return &row.Filename;
      if (field_ == "sha256") return &row.SHA256;
      if (field_ == "url") return &row.URL;
    }
    return nullptr;
  }

  int64_t* integerField() {
    if (place_ == Place::kContract && field_ == "schema") return &out_.Schema;
    if (place_ == Place::kRow && field_ == "bytes") return &out_.Packages.back().Bytes;
    return nullptr;
  }

  bool integer(int64_t v) {
    if (skipping()) return true;
    int64_t* field = integerField();
    if (field == nullptr) return ignored() || refuse(Found::kInteger);
    *field = v;
    return true;
  }

  // A scalar other than null and a text fits only an ignored member.
  bool other(Found found) {
    if (skipping()) return true;
    return ignored() || refuse(found);
  }

  // Notes where the value of kind `found` stands, and stops the decoding.
  bool refuse(Found found) {
    fault_.reason = DecodeFault::Reason::kWrongType;
    fault_.found = found;
    const bool inRow = place_ == Place::kRows || place_ == Place::kRow;
    const size_t rows = out_.Packages.size();
    fault_.row = inRow ? static_cast<int>(place_ == Place::kRows ? rows : rows - 1) : -1;
    fault_.member = place_ == Place::kContract || place_ == Place::kRow ? member_ : "";
    fault_.expected = expected();
    return false;
  }

  // The kind of value the current place needs.
  Found expected() {
    if (place_ == Place::kTop || place_ == Place::kRows) return Found::kObject;
    if (field_ == "packages" && place_ == Place::kContract) return Found::kArray;
    return integerField() != nullptr ? Found::kInteger : Found::kText;
  }

  bool open(Found container) {
    if (skipping() || ((place_ == Place::kContract || place_ == Place::kRow) && ignored())) {
      ++skipDepth_;
      return true;
    }
    switch (place_) {
      case Place::kTop:
        if (container != Found::kObject) return refuse(container);
        place_ = Place::kContract;
        return true;
      case Place::kContract:
        if (field_ != "packages" || container != Found::kArray) return refuse(container);
        out_.Packages.clear();
        place_ = Place::kRows;
        return true;
      case Place::kRows:
        if (container != Found::kObject) return refuse(container);
        out_.Packages.emplace_back();
        place_ = Place::kRow;
        return true;
      case Place::kRow:
        return refuse(container);
    }
    return false;
  }

  bool close() {
    if (skipping()) {
      --skipDepth_;
      return true;
    }
    if (place_ == Place::kRow) place_ = Place::kRows;
    else if (place_ == Place::kRows) place_ = Place::kContract;
    else if (place_ == Place::kContract) place_ = Place::kTop;
    return true;
  }

  contract& out_;
  Place place_ = Place::kTop;
  std::string field_;   // the current member's name, folded
  std::string member_;  // and as written, for the fault
  int skipDepth_ = 0;
  DecodeFault fault_;
};

// Null leaves a field as it was, empties the row list and is an empty row.
bool ContractReader::null() {
  if (skipping()) return true;
  if (place_ == Place::kContract && field_ == "packages") out_.Packages.clear();
  if (place_ == Place::kRows) out_.Packages.emplace_back();
  return true;
}

bool isDecimalNumber(std::string_view text) {
  if (text.empty()) return false;
  // "0" passes but "00" and "04" do not. The digits are never converted, so a long number cannot
  // overflow.
  if (text.size() > 1 && text[0] == '0') return false;
  for (char c : text)
    if (c < '0' || c > '9') return false;
  return true;
}

Error validateRow(const packageRow& row, std::string_view version, std::string_view urlPrefix,
                  std::set<std::string>& kinds) {
  // The kind is checked before it serves to build the expected file name, such as
  // kalvo-0.4.39.deb. The URL must end in the row's own digest, so the two cannot disagree.
  bool valid = kinds.count(row.Kind) == 0 && (row.Kind == "deb" || row.Kind == "rpm") &&
               row.Filename == "kalvo-" + std::string(version) + "." + row.Kind &&
               row.Bytes >= 1 && row.Bytes <= kMaxPackageBytes && isDigestText(row.SHA256) &&
               row.URL == std::string(urlPrefix) + row.SHA256;
  if (!valid) return Error::text(kUnpinnedPackage);
  // Recording accepted kinds makes a second row of the same kind fail. With the count of two
  // required by validateContract, this leaves exactly one deb and one rpm.
  kinds.insert(row.Kind);
  return Error();
}

}  // namespace

bool isReleaseVersion(std::string_view text) {
  size_t first = text.find('.');
  if (first == std::string_view::npos) return false;
  size_t second = text.find('.', first + 1);
  if (second == std::string_view::npos) return false;
  return isDecimalNumber(text.substr(0, first)) &&
         isDecimalNumber(text.substr(first + 1, second - first - 1)) &&
         isDecimalNumber(text.substr(second + 1));
}

bool isDigestText(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text)
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  return true;
}

std::string objectURLPrefixFor(std::string_view downloadHost) {
  // The closing slash is needed because validateRow appends the digest directly.
  return "https://" + std::string(downloadHost) + "/downloads/artifacts/project-launchers/objects/";
}

Result<contract> decodeContract(std::string_view document, DecodeFault* fault) {
  Result<contract> result;
  ContractReader reader(result.value);
  DecodeFault found;
  // A byte-order mark is not JSON white space, though the reader would skip
  // it; and the reader takes a NUL byte for the end of its input, ignoring
  // whatever follows, while no JSON text can hold a raw NUL.
  const size_t nul = document.find('\0');
  bool decoded = false;
  if (document.substr(0, 3) == "\xEF\xBB\xBF") {
    found.reason = DecodeFault::Reason::kByteOrderMark;
  } else if (nul != std::string_view::npos) {
    found.reason = DecodeFault::Reason::kNulByte;
    found.position = nul;
  } else {
    decoded = nlohmann::json::sax_parse(document.begin(), document.end(), &reader,
                                        nlohmann::json::input_format_t::json, true);
    found = reader.fault();
    if (!decoded && found.reason == DecodeFault::Reason::kNone) {
      found.reason = DecodeFault::Reason::kSyntax;  // refused without a word: say so all the same
    }
  }
  if (fault != nullptr) *fault = found;
  if (!decoded) return {contract{}, Error::text(kInvalidContract)};
  return result;
}

Error validateContract(const contract& decoded, std::string_view pinnedVersion,
                       std::string_view urlPrefix) {
  // These checks come before the rows, so a wrong version is reported as such even when a row is
  // bad too.
  if (decoded.Schema != 1 || decoded.Project != "kalvo" || decoded.Version != pinnedVersion ||
      !isReleaseVersion(decoded.Version) || decoded.Packages.size() != 2)
    return Error::text(kInvalidContract);
  std::set<std::string> kinds;
  for (const packageRow& row : decoded.Packages) {
    if (Error error = validateRow(row, decoded.Version, urlPrefix, kinds)) return error;
  }
  return Error();
}

Result<contract> parseContract(std::string_view document, std::string_view pinnedVersion,
                               std::string_view urlPrefix) {
  if (document.size() > kMaxContractBytes) return {contract{}, Error::text(kInvalidContract)};
  Result<contract> decoded = decodeContract(document);
  if (decoded.error) return decoded;
  if (Error error = validateContract(decoded.value, pinnedVersion, urlPrefix)) return {contract{}, error};
  return decoded;
}
