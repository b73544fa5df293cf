// Errors as values: every operation that can fail returns Result<T>. An Error carries the text a
// person or a reply shows and, where callers must branch on it, a kind. Wrapping keeps the cause's
// text after "context: ".
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <utility>

namespace quobex {

enum class ErrorKind {
  Other,
  NotFound,   // a file, record or route that does not exist
  Cancelled,  // the caller's Context fired
  Timeout,    // a deadline passed
  TooLarge,   // more data than the caller accepts
};

struct Error {
  std::string message;
  ErrorKind kind = ErrorKind::Other;

  Error() = default;
  explicit Error(std::string text, ErrorKind k = ErrorKind::Other) : message(std::move(text)), kind(k) {}

  bool is(ErrorKind k) const { return kind == k; }
  // "context: cause", keeping the cause's kind.
  Error wrap(std::string_view context) const { return Error(std::string(context) + ": " + message, kind); }
};

template <class T = void>
using Result = std::expected<T, Error>;

inline std::unexpected<Error> fail(std::string message, ErrorKind kind = ErrorKind::Other) {
  return std::unexpected(Error(std::move(message), kind));
}
inline std::unexpected<Error> fail(Error e) { return std::unexpected(std::move(e)); }

// The text of an errno value as strerror gives it in the C locale, so that replies and logs read
// the same whatever locale the desktop set ("No such file or directory").
std::string errnoText(int err);
// The description of a signal as strsignal gives it in the C locale ("Killed").
std::string signalDescription(int sig);
// What text() gives while this thread runs in the C locale: for library messages that go through
// the C library's translations (strerror, gai_strerror).
std::string inCLocale(const std::function<std::string()>& text);
// The message of a std or Boost error code, locale-independent: codes of the system and generic
// categories are errno values.
template <class Code>
std::string errorCodeText(const Code& ec) {
  const std::string_view category = ec.category().name();
  if (category == "system" || category == "generic") return errnoText(ec.value());
  return inCLocale([&] { return ec.message(); });
}
// A system text in our message style: the first letter lower-cased unless the first word is an
// acronym ("No such file" becomes "no such file", "TLS error" stays).
std::string lowerFirst(std::string text);
// An error for a failed system call on a path: "open /x/y: No such file or directory" (NotFound
// for ENOENT).
Error systemError(std::string_view op, std::string_view path, int err);

}  // namespace quobex
