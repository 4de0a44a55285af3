// Lexical path handling: joining with "/" and cleaning, without asking the
// file system, so that a relative path stays relative.
#ifndef KALVO_PATHS_H_
#define KALVO_PATHS_H_

#include <initializer_list>
#include <string>
#include <string_view>

// `path` cleaned lexically: repeated "/" become one, "." elements go, ".."
// removes the element before it (at the root it is dropped, at the start of a
// relative path it stays), and no trailing "/" remains. "" becomes ".".
// Never fails.
std::string cleanPath(std::string_view path);

// The non-empty `elements` joined with "/" and cleaned; "" when all are
// empty. Never fails.
std::string joinPath(std::initializer_list<std::string_view> elements);

#endif  // KALVO_PATHS_H_
