// No descriptor of the server reaches a program started with a plain exec, which closes nothing
// by itself (the web view starts its processes that way).
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "fakes/descriptors.h"
#include "fakes/http_client.h"
#include "http/server.h"

extern char** environ;

namespace quobex::http {
namespace {

// Starts a shell with a plain exec (only its standard output is set up) and gives the targets of
// the descriptors it holds above the standard three, one a line.
std::set<std::string> inheritedByAChild() {
  int out[2];
  if (::pipe2(out, O_CLOEXEC) != 0) return {"pipe failed"};
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  const char* argv[] = {"/bin/sh", "-c",
                        "for f in /proc/$$/fd/*; do n=${f##*/}; [ \"$n\" -gt 2 ] && readlink \"$f\"; done; true",
                        nullptr};
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, "/bin/sh", &actions, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(out[1]);
  std::string text;
  char buf[4096];
  for (ssize_t n; rc == 0 && (n = ::read(out[0], buf, sizeof buf)) > 0;) text.append(buf, static_cast<std::size_t>(n));
  ::close(out[0]);
  if (rc != 0) return {"spawn failed"};
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::set<std::string> targets;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t end = text.find('\n', at);
    targets.insert(text.substr(at, end - at));
    at = end == std::string::npos ? text.size() : end + 1;
  }
  return targets;
}

// What was opened since `before` (the server's descriptors, a client's socket): each must be
// close-on-exec, and none may be in a child.
void expectNothingOfOursInAChild(const std::map<int, std::string>& before, const char* when) {
  SCOPED_TRACE(when);
  std::set<std::string> ours;
  for (const auto& [fd, target] : testing::openedSince(before)) {
    ours.insert(target);
    EXPECT_TRUE(::fcntl(fd, F_GETFD) & FD_CLOEXEC) << "descriptor " << fd << " (" << target << ")";
  }
  EXPECT_FALSE(ours.empty());
  for (const std::string& held : inheritedByAChild()) {
    EXPECT_FALSE(ours.contains(held)) << "the child holds " << held;
  }
}

TEST(CloseOnExec, AChildStartedWhileTheServerListensAndServesHoldsNoneOfItsDescriptors) {
  const auto before = testing::openDescriptors();
  auto listening = Server::Listen("127.0.0.1", 0, [&](const Request&, Reply& reply) {
    // The connection is accepted and open while this runs.
    expectNothingOfOursInAChild(before, "while a connection is open");
    reply.body = "checked";
  });
  ASSERT_TRUE(listening) << listening.error().message;
  expectNothingOfOursInAChild(before, "right after listening");
  (*listening)->serve();
  expectNothingOfOursInAChild(before, "while serving");
  testing::RawConnection phone((*listening)->port());
  phone.send("GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  EXPECT_TRUE(phone.receive(std::chrono::seconds(10)).ends_with("checked"));
  EXPECT_TRUE((*listening)->Shutdown(std::chrono::seconds(2)));
}

}  // namespace
}  // namespace quobex::http
