/*
 * Builds error values whose text and errno sit in one immutable shared state, so copying an Error
 * copies a pointer and a null pointer means success. Wrapping and joining make a new state from
 * the old ones and carry the errno along, which lets isNotFound still answer correctly after
 * context was added.
 */
#include "error.h"

#include <locale.h>

#include <cerrno>
#include <cctype>
#include <cstring>

Error::Error(State state) : state_(std::make_shared<const State>(std::move(state))) {}

Error Error::text(std::string text) { return Error(State{std::move(text), 0}); }

Error Error::system(std::string_view op, std::string_view path, int errnum) {
  std::string text;
  text.append(op).append(" ").append(path).append(": ").append(systemDescription(errnum));
  return Error(State{std::move(text), errnum});
}

Error Error::wrap(std::string_view format, const Error& inner) {
  std::string text(format);
  size_t at = text.find("%w");
  // Only the first "%w" is replaced, and the inserted text is not searched again. The result is an
  // error even when `inner` is absent, so callers must test `inner` before wrapping.
  if (at != std::string::npos) text.replace(at, 2, inner.message());
  return Error(State{std::move(text), inner.errnum()});
}

Error Error::join(std::initializer_list<Error> errors) {
  State joined;
  int members = 0;
  const Error* only = nullptr;
  for (const Error& e : errors) {
    if (!e) continue;
    if (members++ > 0) joined.text += '\n';
    joined.text += e.message();
    // The first errno that is not 0 wins: members with 0, 2 and 13 join to 2.
    if (joined.errnum == 0) joined.errnum = e.errnum();
    only = &e;
  }
  if (members == 0) return Error();
  // A lone member is returned as a copy that shares its state, so its text and errno stay as they
  // were.
  if (members == 1) return *only;
  return Error(std::move(joined));
}

const std::string& Error::message() const {
  // Static, because the function returns a reference that must outlive the call even when there is
  // no state.
  static const std::string kEmpty;
  return state_ ? state_->text : kEmpty;
}

bool Error::isNotFound() const { return errnum() == ENOENT; }

std::string systemDescription(int errnum) {
  // The C locale's text, whatever locale the process has.
  static const locale_t english = ::newlocale(LC_ALL_MASK, "C", locale_t(0));
  const char* description = english != locale_t(0) ? ::strerror_l(errnum, english) : nullptr;
  std::string text = description != nullptr ? description : "unknown error";
  // glibc capitalises the first word ("No such file"); error texts here are
  // lower case. A leading acronym ("RPC ...") keeps its capitals.
  if (text.size() > 1 && std::isupper(static_cast<unsigned char>(text[0])) &&
      !std::isupper(static_cast<unsigned char>(text[1]))) {
    text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
  }
  return text;
}
