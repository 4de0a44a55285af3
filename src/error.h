// Error values: nothing, or one error with a text.
//
// Three forms exist, as in the rest of the installer: a plain text, a text
// made from a format whose "%w" stands for a wrapped error, and a join of
// several errors that reads as their texts one per line. A system error keeps
// its errno so that callers can tell "no such file" from other failures.
#ifndef KALVO_ERROR_H_
#define KALVO_ERROR_H_

#include <initializer_list>
#include <memory>
#include <string>
#include <string_view>

class Error {
 public:
  // No error.
  Error() = default;

  // A plain error with a fixed text.
  static Error text(std::string text);
  // The platform's form: "<op> <path>: <lower-case system description>".
  static Error system(std::string_view op, std::string_view path, int errnum);
  // The text of `format` with "%w" replaced by the text of `inner`; keeps the
  // inner errno. An absent inner error reads as an empty text.
  static Error wrap(std::string_view format, const Error& inner);
  // Absent members are dropped; no member left means no error, one member
  // reads as itself, more read as their texts separated by line feeds.
  static Error join(std::initializer_list<Error> errors);

  explicit operator bool() const { return state_ != nullptr; }
  // The error's text; empty when there is no error.
  const std::string& message() const;
  // The errno of the system error at the heart of this one, or 0.
  int errnum() const { return state_ ? state_->errnum : 0; }
  bool isNotFound() const;

 private:
  struct State {
    std::string text;
    int errnum = 0;
  };
  explicit Error(State state);
  std::shared_ptr<const State> state_;
};

// The system's description of `errnum` in lower case, as error texts show it
// ("no such file or directory").
std::string systemDescription(int errnum);

// A value or an error; `value` is meaningful only when `error` is absent.
template <typename T>
struct Result {
  T value{};
  Error error;
};

#endif  // KALVO_ERROR_H_
