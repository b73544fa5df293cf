#include "base/stdio.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <string>

#include "base/time.h"
#include "fakes/test_support.h"

namespace quobex {
namespace {

// Runs fn with the descriptor fd pointed at a pipe and returns what was written there.
template <class Fn>
std::string capture(int fd, Fn fn) {
  int p[2];
  EXPECT_EQ(pipe(p), 0);
  fflush(stdout);
  const int saved = dup(fd);
  dup2(p[1], fd);
  close(p[1]);
  fn();
  dup2(saved, fd);
  close(saved);
  std::string out;
  char buf[256];
  for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, static_cast<size_t>(n));
  close(p[0]);
  return out;
}

TEST(Stdio, StderrLineHasTheLocalPrefix) {
  testing::ScopedTZ tz("Asia/Kolkata");
  const std::string before = formatLogPrefix(Time::now());
  const std::string got = capture(STDERR_FILENO, [] { stderrLine("server started"); });
  const std::string after = formatLogPrefix(Time::now());
  EXPECT_TRUE(got == before + " server started\n" || got == after + " server started\n") << got;
  // The prefix is local time: UTC+05:30 differs from UTC in its minutes.
  EXPECT_NE(got.substr(0, 19), formatLogPrefix(Time::now().utc()));
}

TEST(Stdio, StdoutLineIsThePlainLine) {
  EXPECT_EQ(capture(STDOUT_FILENO, [] { stdoutLine("{\"ok\":true}"); }), "{\"ok\":true}\n");
  EXPECT_EQ(capture(STDOUT_FILENO, [] { stdoutLine(""); }), "\n");
}

}  // namespace
}  // namespace quobex
