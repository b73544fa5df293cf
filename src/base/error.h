// Errors as values: every operation that can fail returns Result<T>. An Error carries the text a
// person or a reply shows and, where callers must branch on it, a kind. Wrapping keeps the cause's
// text after "context: ".
#pragma once

#include <expected>
#include <string>
#include <utility>

namespace quobex {

enum class ErrorKind {
  Other,
  NotFound,   // a file, record or route that does not exist
  Cancelled,  // the caller's Context fired
  Timeout,    // a deadline passed
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::Other) : message(std::move(text)), kind(k) {}

  bool Is(ErrorKind k) const { return kind == k; }
  // "context: cause", keeping the cause's kind.
  Error Wrap(std::string_view context) const { return Error(std::string(context) + ": " + message, kind); }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> Fail(Error e) { return std::unexpected(std::move(e)); }

// The text of an errno value, as strerror gives it.
std::string ErrnoText(int err);
// A system text in our message style: the first letter lower-cased unless the first word is an
// acronym ("No such file" becomes "no such file", "TLS error" stays).
std::string LowerFirst(std::string text);
// An error for a failed system call on a path: "open /x/y: No such file or directory" (NotFound
// for ENOENT).
Error SystemError(std::string_view op, std::string_view path, int err);

}  // namespace quobex
