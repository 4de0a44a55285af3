#include "release_settings.h"

#include <algorithm>
#include <optional>

namespace {

// What CMake takes for white space between the tokens of a command and at
// the ends of a line: a carriage return outside quotes is one of them.
bool isBlank(char c) { return c == ' ' || c == '\t' || c == '\r'; }

std::string_view skipBlanks(std::string_view text) {
  while (!text.empty() && isBlank(text.front())) text.remove_prefix(1);
  return text;
}

std::string_view trimBlanks(std::string_view text) {
  text = skipBlanks(text);
  while (!text.empty() && isBlank(text.back())) text.remove_suffix(1);
  return text;
}

// Removes `token` from the front of `text`, if it is there.
bool take(std::string_view& text, std::string_view token) {
  if (text.substr(0, token.size()) != token) return false;
  text.remove_prefix(token.size());
  return true;
}

struct Setting {
  bool isVersion;
  std::string value;
};

// `set(NAME "value")` with one of the two names, blanks between the tokens,
// or nothing. A backslash or a "$" would mean an escape or a variable to
// CMake: the build would read another value than the text shows.
std::optional<Setting> parseSetLine(std::string_view line) {
  if (!take(line, "set")) return std::nullopt;
  line = skipBlanks(line);
  if (!take(line, "(")) return std::nullopt;
  line = skipBlanks(line);
  bool isVersion = take(line, "KALVO_PINNED_VERSION");
  if (!isVersion && !take(line, "KALVO_DOWNLOAD_HOST")) return std::nullopt;
  if (line.empty() || !isBlank(line.front())) return std::nullopt;
  line = skipBlanks(line);
  if (!take(line, "\"")) return std::nullopt;
  const size_t end = line.find('"');
  if (end == std::string_view::npos) return std::nullopt;
  const std::string_view value = line.substr(0, end);
  if (value.find_first_of("\\$") != std::string_view::npos) return std::nullopt;
  line = skipBlanks(line.substr(end + 1));
  if (line != ")") return std::nullopt;
  return Setting{isVersion, std::string(value)};
}

Error lineError(std::string_view path, size_t number, std::string_view what) {
  return Error::text(std::string(path) + " : ligne " + std::to_string(number) + std::string(what));
}

// Refuses a line that a line reader cannot read as CMake does.
Error refuseUnlikeCMake(std::string_view line, std::string_view path, size_t number) {
  // CMake drops a NUL inside quotes without a word ("0.4\0.39" is 0.4.39)
  // and refuses one elsewhere: no reading of it could be the build's.
  if (line.find('\0') != std::string_view::npos) {
    return lineError(path, number, " : octet nul non pris en charge");
  }
  // A bracket comment runs to its closing bracket, lines later: whatever it
  // hides from the build, a line reader would take.
  if (line.substr(0, 2) == "#[") {
    return lineError(path, number,
                     " : commentaire entre crochets (#[…]) non pris en charge : une ligne # par "
                     "commentaire");
  }
  return Error();
}

}  // namespace

Result<ReleaseSettings> parseReleaseSettings(std::string_view text, std::string_view path) {
  ReleaseSettings settings;
  bool version = false, host = false;
  // CMake skips one UTF-8 byte-order mark at the start of a file.
  if (text.substr(0, 3) == "\xEF\xBB\xBF") text.remove_prefix(3);
  size_t number = 0;
  for (size_t start = 0; start < text.size();) {
    const size_t end = std::min(text.find('\n', start), text.size());
    const std::string_view line = trimBlanks(text.substr(start, end - start));
    start = end + 1;
    ++number;
    if (Error error = refuseUnlikeCMake(line, path, number)) return {settings, error};
    if (line.empty() || line.front() == '#') continue;
    std::optional<Setting> setting = parseSetLine(line);
    if (!setting) return {settings, lineError(path, number, " illisible")};
    (setting->isVersion ? settings.version : settings.downloadHost) = setting->value;
    (setting->isVersion ? version : host) = true;
  }
  for (auto [present, name] : {std::pair{version, "KALVO_PINNED_VERSION"},
                               std::pair{host, "KALVO_DOWNLOAD_HOST"}}) {
    if (!present) {
      return {settings, Error::text(std::string(path) + " : réglage " + name + " manquant")};
    }
  }
  return {settings, Error()};
}
