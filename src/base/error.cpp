#include "base/error.h"

#include <cerrno>
#include <cstring>

namespace quobex {

std::string ErrnoText(int err) {
  char buf[256];
  // GNU strerror_r returns the text, which may or may not be buf.
  return std::string(strerror_r(err, buf, sizeof buf));
}

Error SystemError(std::string_view op, std::string_view path, int err) {
  std::string text(op);
  if (!path.empty()) {
    text += " ";
    text += path;
  }
  text += ": ";
  // Lower-case like the rest of our messages: "no such file or directory".
  std::string why = ErrnoText(err);
  if (!why.empty() && why[0] >= 'A' && why[0] <= 'Z' && !(why.size() > 1 && why[1] >= 'A' && why[1] <= 'Z')) {
    why[0] = static_cast<char>(why[0] - 'A' + 'a');
  }
  text += why;
  return Error(std::move(text), err == ENOENT ? ErrorKind::NotFound : ErrorKind::Other);
}

}  // namespace quobex
