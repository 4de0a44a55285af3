/*
 * Finds which package format a host takes from its os-release text, then picks that format's row
 * from a contract. chooseKind cuts the text into lines, joins the ID and ID_LIKE values into one
 * string, splits that into words and looks each up in a table; the first known word decides. The
 * helpers hand back views, so the text and the joined string must outlive the words cut from them.
 */
#include "detection.h"

#include <array>
#include <utility>
#include <vector>

namespace {

const char kUnsupported[] = "distribution non prise en charge par cet installateur";
const char kLineTooLong[] = "ligne trop longue dans l’identification du système";

// A word must match an entry in full and in the same case, so "opensuse-leap" needs its own entry
// beside "opensuse".
constexpr std::array<std::pair<std::string_view, std::string_view>, 9> kWordKinds{{
    {"debian", "deb"},
    {"ubuntu", "deb"},
    {"rhel", "rpm"},
    {"centos", "rpm"},
    {"fedora", "rpm"},
    {"suse", "rpm"},
    {"opensuse", "rpm"},
    {"opensuse-leap", "rpm"},
    {"opensuse-tumbleweed", "rpm"},
}};

// Cuts the text at line feeds, dropping one carriage return before each and
// at the end of an unterminated last line. Fails on a line that does not fit,
// with its line feed, into the reader's largest buffer.
Result<std::vector<std::string_view>> splitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t end = text.find('\n');
    size_t length = end == std::string_view::npos ? text.size() : end;
    // The line feed takes one byte of the limit: 65535 bytes pass, 65536 fail. A carriage return
    // counts too, as it is dropped only afterwards.
    if (length >= kMaxOsReleaseLine) return {{}, Error::text(kLineTooLong)};
    std::string_view line = text.substr(0, length);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    // Without a line feed, end + 1 would wrap to 0, remove nothing and loop forever.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);
  }
  return {std::move(lines), Error()};
}

// Strips any mix of these from both ends, not matched pairs: " ' fedora' " gives fedora. A tab
// stops it.
std::string_view trimQuotesAndSpaces(std::string_view value) {
  auto trimmed = [](char c) { return c == '"' || c == '\'' || c == ' '; };
  while (!value.empty() && trimmed(value.front())) value.remove_prefix(1);
  while (!value.empty() && trimmed(value.back())) value.remove_suffix(1);
  return value;
}

// Decodes one UTF-8 sequence at `at`; returns its length, or 0 when the bytes
// there are not valid UTF-8 (such bytes are never white space).
size_t decodeUtf8(std::string_view text, size_t at, char32_t& code) {
  unsigned char lead = static_cast<unsigned char>(text[at]);
  size_t length = lead < 0x80 ? 1 : (lead >> 5) == 0x6 ? 2 : (lead >> 4) == 0xE ? 3
                                  : (lead >> 3) == 0x1E ? 4 : 0;
  if (length == 0 || at + length > text.size()) return 0;
  code = length == 1 ? lead : length == 2 ? (lead & 0x1F) : length == 3 ? (lead & 0x0F) : (lead & 0x07);
  for (size_t i = 1; i < length; ++i) {
    unsigned char next = static_cast<unsigned char>(text[at + i]);
    if ((next >> 6) != 0x2) return 0;
    code = (code << 6) | (next & 0x3F);
  }
  // Indexed by length, to refuse overlong forms: C0 A0 decodes to 0x20, below the 0x80 that two
  // bytes must reach.
  static constexpr char32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
  return length;
}

// The characters with the Unicode White_Space property.
bool isWhiteSpace(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F ||
         c == 0x205F || c == 0x3000;
}

std::vector<std::string_view> splitWords(std::string_view text) {
  std::vector<std::string_view> words;
  size_t wordStart = std::string_view::npos;
  for (size_t at = 0; at < text.size();) {
    char32_t code = 0;
    size_t length = decodeUtf8(text, at, code);
    bool space = length > 0 && isWhiteSpace(code);
    // An invalid byte is stepped over singly and stays part of its word.
    if (length == 0) length = 1;
    if (space && wordStart != std::string_view::npos) {
      words.push_back(text.substr(wordStart, at - wordStart));
      wordStart = std::string_view::npos;
    } else if (!space && wordStart == std::string_view::npos) {
      wordStart = at;
    }
    at += length;
  }
  if (wordStart != std::string_view::npos) words.push_back(text.substr(wordStart));
  return words;
}

std::string gatherIdentifiers(const std::vector<std::string_view>& lines) {
  std::string identifiers;
  for (std::string_view line : lines) {
    size_t equals = line.find('=');
    if (equals == std::string_view::npos) continue;
    std::string_view key = line.substr(0, equals);
    if (key != "ID" && key != "ID_LIKE") continue;
    // Keeps the values of two lines from fusing into one word.
    identifiers += ' ';
    identifiers += trimQuotesAndSpaces(line.substr(equals + 1));
  }
  return identifiers;
}

}  // namespace

Result<std::string> chooseKind(std::string_view osRelease) {
  Result<std::vector<std::string_view>> lines = splitLines(osRelease);
  if (lines.error) return {"", lines.error};
  // Held in a variable because the words below are views into it.
  std::string identifiers = gatherIdentifiers(lines.value);
  for (std::string_view word : splitWords(identifiers)) {
    // Words outside, table inside: "ID_LIKE=debian" before "ID=fedora" gives deb, whatever the
    // table's order.
    for (const auto& [known, kind] : kWordKinds) {
      if (word == known) return {std::string(kind), Error()};
    }
  }
  return {"", Error::text(kUnsupported)};
}

// Without a match the caller gets a default row and no error; with several, the last one.
packageRow selectRow(const contract& validated, std::string_view kind) {
  packageRow selected;
  for (const packageRow& row : validated.Packages) {
    if (row.Kind == kind) selected = row;
  }
  return selected;
}
