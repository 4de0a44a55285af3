/*
 * Splits a path at "/" into views of the caller's string, keeps the surviving elements as a stack
 * and puts them together again; joining first builds one string and then cleans it the same way.
 */
#include "paths.h"

#include <vector>

std::string cleanPath(std::string_view path) {
  const bool rooted = !path.empty() && path.front() == '/';
  std::vector<std::string_view> kept;
  // Leading ".." of a relative path cannot be removed and must not be
  // removed by a later "..".
  size_t fixed = 0;
  size_t at = 0;
  while (at < path.size()) {
    size_t end = path.find('/', at);
    if (end == std::string_view::npos) end = path.size();
    std::string_view element = path.substr(at, end - at);
    at = end + 1;
    if (element.empty() || element == ".") continue;
    if (element != "..") {
      kept.push_back(element);
    } else if (kept.size() > fixed) {
      // For "../../a/../b" fixed is 2 by now, so this ".." removes only "a", giving "../../b".
      kept.pop_back();
    } else if (!rooted) {
      kept.push_back(element);
      ++fixed;
    }
  }
  std::string cleaned = rooted ? "/" : "";
  for (size_t i = 0; i < kept.size(); ++i) {
    if (i > 0) cleaned += '/';
    cleaned.append(kept[i]);
  }
  return cleaned.empty() ? "." : cleaned;
}

std::string joinPath(std::initializer_list<std::string_view> elements) {
  std::string joined;
  for (std::string_view element : elements) {
    if (element.empty()) continue;
    if (!joined.empty()) joined += '/';
    joined.append(element);
  }
  // An empty result skips cleanPath, which would turn it into ".".
  return joined.empty() ? joined : cleanPath(joined);
}
