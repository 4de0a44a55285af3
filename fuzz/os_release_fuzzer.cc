// Arbitrary bytes as the host's /etc/os-release: chooseKind must never crash
// or leak, must give a kind or an error and never both, and must agree with a
// plain second reading of the same rules.
#include <array>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "detection.h"
#include "fuzz_check.h"

namespace {

const char kUnsupported[] = "distribution non prise en charge par cet installateur";
const char kLineTooLong[] = "ligne trop longue dans l’identification du système";

// The UTF-8 forms of the characters with the White_Space property. A form
// can only begin on a lead or ASCII byte, so looking for one at every byte
// finds the same white space as decoding the text character by character.
constexpr std::array<std::string_view, 25> kWhiteSpace{
    "\t", "\n", "\v", "\f", "\r", " ",
    "\xC2\x85", "\xC2\xA0", "\xE1\x9A\x80",
    "\xE2\x80\x80", "\xE2\x80\x81", "\xE2\x80\x82", "\xE2\x80\x83", "\xE2\x80\x84",
    "\xE2\x80\x85", "\xE2\x80\x86", "\xE2\x80\x87", "\xE2\x80\x88", "\xE2\x80\x89",
    "\xE2\x80\x8A", "\xE2\x80\xA8", "\xE2\x80\xA9", "\xE2\x80\xAF", "\xE2\x81\x9F",
    "\xE3\x80\x80"};

size_t whiteSpaceAt(std::string_view text, size_t at) {
  for (std::string_view form : kWhiteSpace)
    if (text.substr(at, form.size()) == form) return form.size();
  return 0;
}

// The kind the rules give, or "" when no word is known; `tooLong` is set
// when some line, counted up to its line feed, reaches 65536 bytes.
std::string referenceKind(std::string_view text, bool& tooLong) {
  std::string gathered;
  tooLong = false;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view line = text.substr(start, end - start);
    start = end + 1;
    if (line.size() >= 65536) {
      tooLong = true;
      return "";
    }
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    if (key != "ID" && key != "ID_LIKE") continue;
    std::string_view value = line.substr(equals + 1);
    size_t first = value.find_first_not_of("\"' ");
    value = first == std::string_view::npos ? "" : value.substr(first, value.find_last_not_of("\"' ") - first + 1);
    gathered += ' ';
    gathered += value;
  }
  std::vector<std::string_view> words;
  size_t wordStart = 0;
  for (size_t at = 0; at <= gathered.size();) {
    size_t space = at < gathered.size() ? whiteSpaceAt(gathered, at) : 1;
    if (space == 0) {
      ++at;
      continue;
    }
    if (at > wordStart) words.push_back(std::string_view(gathered).substr(wordStart, at - wordStart));
    at += space;
    wordStart = at;
  }
  for (std::string_view word : words) {
    if (word == "debian" || word == "ubuntu") return "deb";
    if (word == "rhel" || word == "centos" || word == "fedora" || word == "suse" ||
        word == "opensuse" || word == "opensuse-leap" || word == "opensuse-tumbleweed")
      return "rpm";
  }
  return "";
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  Result<std::string> result = chooseKind(text);
  // A kind and no error, or no kind and one of the two errors.
  if (result.error) {
    CHECK(result.value.empty());
    CHECK(result.error.message() == kUnsupported || result.error.message() == kLineTooLong);
  } else {
    CHECK(result.value == "deb" || result.value == "rpm");
  }
  bool tooLong = false;
  std::string expected = referenceKind(text, tooLong);
  CHECK(tooLong == (result.error.message() == kLineTooLong));
  CHECK(result.value == expected);
  return 0;
}
