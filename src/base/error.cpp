#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quobex {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

std::string LowerFirst(std::string text) {
  if (!text.empty() && text[0] >= 'A' && text[0] <= 'Z' &&
      !(text.size() > 1 && text[1] >= 'A' && text[1] <= 'Z')) {
    text[0] = static_cast<char>(text[0] - 'A' + 'a');
  }
  return text;
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  text += LowerFirst(ErrnoText(err));
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace quobex
