/*
 * Builds each line complete in memory, newline included, and then hands it to one write loop that
 * serves both standard streams.
 */
#include "base/stdio.h"

#include <unistd.h>

#include <cerrno>
#include <string>

#include "base/time.h"

namespace quobex {
namespace {

void writeAll(int fd, const std::string& data) {
  std::size_t done = 0;
  while (done < data.size()) {
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return;  // nowhere left to report a failing standard stream
    }
    // A write may take only part of the data; the next round goes on from the first unwritten
    // byte.
    done += static_cast<std::size_t>(n);
  }
}

}  // namespace

void stderrLine(std::string_view line) {
  std::string out = formatLogPrefix(Time::now());
  out.reserve(out.size() + line.size() + 2);
  out.push_back(' ');
  out.append(line);
  out.push_back('\n');
  writeAll(STDERR_FILENO, out);
}

void stdoutLine(std::string_view line) {
  std::string out;
  out.reserve(line.size() + 1);
  out.append(line);
  out.push_back('\n');
  writeAll(STDOUT_FILENO, out);
}

}  // namespace quobex
