#include "base/error.h"

#include <locale.h>
#include <string.h>

#include <cerrno>

namespace quobex {

namespace {

// Made once and never freed: a locale_t is a handle the C library keeps, and any thread may
// still format an error while the process exits.
locale_t cLocale() {
  static const locale_t c = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(0));
  return c;
}

}  // namespace

std::string errnoText(int err) {
  if (locale_t c = cLocale()) return std::string(strerror_l(err, c));
  return "errno " + std::to_string(err);
}

std::string signalDescription(int sig) {
  return inCLocale([sig] { return std::string(strsignal(sig)); });
}

std::string inCLocale(const std::function<std::string()>& text) {
  locale_t c = cLocale();
  if (!c) return text();
  locale_t previous = uselocale(c);
  std::string out;
  try {
    out = text();
  } catch (...) {
    uselocale(previous);
    throw;
  }
  uselocale(previous);
  return out;
}

std::string lowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error systemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += lowerFirst(errnoText(err));
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace quobex
