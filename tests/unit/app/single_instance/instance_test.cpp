/*
 * Checks what a single-instance launch relies on: the lock file's JSON and its readers, the token,
 * the queue that carries forwarded launches, and the probe that checks and kills processes. Format
 * tests compare exact text, so a changed key order or spacing fails them. Reader tests write small
 * files into a temporary folder. Probe tests act on real shell children, which the test itself has
 * to reap.
 */
#include "app/single_instance/instance.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

#include "app/single_instance/process_probe.h"
#include "fakes/test_support.h"

// POSIX leaves this declaration to the program; spawnShell hands it on so the child gets this
// process's environment.
extern char** environ;

namespace quobex::app {
namespace {

using namespace std::chrono_literals;

TEST(SingleInstanceFormat, LockFileIsIndentedInKeyOrderWithoutLineFeed) {
  // The second 1741356309 is 14:05:09 UTC, and the 125000000 nanoseconds come out as .125 with the
  // trailing zeros dropped.
  const singleInstanceInfo info{.pid = 4242,
                                .startedAt = Time::fromUnix(1741356309, 125000000),
                                .address = "127.0.0.1:50123",
                                .token = "tok"};
  EXPECT_EQ(json::encodeIndent(info),
            "{\n"
            "  \"pid\": 4242,\n"
            "  \"startedAt\": \"2025-03-07T14:05:09.125Z\",\n"
            "  \"address\": \"127.0.0.1:50123\",\n"
            "  \"token\": \"tok\"\n"
            "}");
}

// Empty args become null rather than [], and workingDirectory is written even when empty. The two
// activation keys and action disappear when empty, so a default value encodes to two keys.
TEST(SingleInstanceFormat, ForwardedLaunchLeavesOutEmptyOptionalKeysAndSendsNoArgsAsNull) {
  const struct {
    secondInstanceData data;
    std::string want;
  } cases[] = {
      {{.workingDirectory = "/home/a", .action = "quit_for_replacement"},
       R"({"args":null,"workingDirectory":"/home/a","action":"quit_for_replacement"})"},
      {{}, R"({"args":null,"workingDirectory":""})"},
      {{.args = {"--x", "y z"},
        .workingDirectory = "/w",
        .xdgActivationToken = "t",
        .desktopStartupId = "d",
        .action = "show"},
       R"({"args":["--x","y z"],"workingDirectory":"/w","xdgActivationToken":"t","desktopStartupId":"d","action":"show"})"},
      // Asking for the window is a plain launch: no action, nothing the instance could take for a quit.
      {showWindowLaunch({"--show-window"}, "/home/a"),
       R"({"args":["--show-window"],"workingDirectory":"/home/a"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(json::encode(c.data), c.want);
    // Decodes the expected text, not the encoder's output, so both directions are held to the same
    // literal. A null args has to come back as an empty list and a missing action as an empty one.
    auto back = json::decode<secondInstanceData>(c.want);
    ASSERT_TRUE(back) << c.want;
    EXPECT_EQ(back->args, c.data.args);
    EXPECT_EQ(back->action, c.data.action);
  }
}

TEST(SingleInstanceToken, IsFortyThreeURLSafeCharactersAndFreshEachTime) {
  const std::string a = newInstanceToken(), b = newInstanceToken();
  // 43 characters is what 32 bytes take in base64 without padding: 256 bits at 6 bits each,
  // rounded up.
  EXPECT_EQ(a.size(), 43u);
  // npos means no character fell outside the list, so a plus, a slash or an equals sign used as
  // padding would fail here.
  EXPECT_EQ(a.find_first_not_of("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
            std::string::npos)
      << a;
  EXPECT_NE(a, b);
}

// The unequal pairs differ in the last character, in the first, or only in length, with the longer
// text on either side. Two empty texts match, so a comparison alone does not turn away an empty
// token.
TEST(SingleInstanceToken, MatchesOnlyTheSameText) {
  const struct {
    std::string_view a, b;
    bool want;
  } cases[] = {
      {"abcdef", "abcdef", true},  {"", "", true},
      {"abcdef", "abcdeg", false}, {"abcdef", "bbcdef", false},
      {"abcdef", "abcde", false},  {"abc", "abcdef", false},
      {"abcdef", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(tokensMatch(c.a, c.b), c.want) << c.a << " / " << c.b;
}

// 0 stands for "no usable process ID". A bare number may have white space around it but no
// trailing letters, and inside JSON the value has to be a number, so "42" in quotes gives 0.
// Cut-off JSON gives 0 too, not the 4 that was already readable.
TEST(SingleInstanceRead, ProcessIDFromJSONOrPlainNumber) {
  testing::TempDir dir;
  const auto path = dir / "quobex-host.lock";
  const struct {
    std::string text;
    int want;
  } cases[] = {
      {R"({"pid": 42, "address": "127.0.0.1:1", "token": "t"})", 42},
      {R"({"pid": 43})", 43},
      {"42", 42},
      {"  42\n", 42},
      {R"({"pid": 0})", 0},
      {R"({"pid": "42"})", 0},
      {"42abc", 0},
      {"", 0},
      {"{\"pid\": 4", 0},
  };
  for (const auto& c : cases) {
    testing::writeAll(path, c.text);
    EXPECT_EQ(readSingleInstancePID(path), c.want) << c.text;
  }
  EXPECT_EQ(readSingleInstancePID(dir / "missing.lock"), 0);
}

// A zero pid, a missing address and a missing token all count as incomplete and share one message,
// though a pid alone is enough for readSingleInstancePID.
TEST(SingleInstanceRead, IncompleteLockFailsAfterTheLimit) {
  testing::TempDir dir;
  const auto path = dir / "quobex-host.lock";
  const struct {
    std::string text;
    std::string wantError;
  } cases[] = {
      {R"({"pid": 42, "address": "127.0.0.1:1"})", "single-instance lock is incomplete"},
      {R"({"pid": 0, "address": "127.0.0.1:1", "token": "t"})", "single-instance lock is incomplete"},
      {R"({"pid": 42, "token": "t"})", "single-instance lock is incomplete"},
  };
  for (const auto& c : cases) {
    testing::writeAll(path, c.text);
    // The tiny durations keep reads that are bound to fail from slowing the test.
    auto r = readSingleInstanceInfoWithRetry(path, 0ms, 1ms);
    ASSERT_FALSE(r) << c.text;
    EXPECT_EQ(r.error().message, c.wantError);
  }
  testing::writeAll(path, R"({"pid": 42, "address": "127.0.0.1:1", "token": "t"})");
  auto r = readSingleInstanceInfoWithRetry(path, 0ms, 1ms);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->pid, 42);
  EXPECT_FALSE(readSingleInstanceInfoWithRetry(dir / "missing.lock", 0ms, 1ms));
}

// The queue holds 8 launches. A ninth push returns false at once instead of waiting for room, and
// the refused entry leaves the size at 8.
TEST(LaunchQueue, KeepsOrderRefusesPastCapacityAndEndsWaitersOnClose) {
  LaunchQueue q;
  for (int i = 0; i < 8; ++i) ASSERT_TRUE(q.tryPush({.workingDirectory = std::to_string(i)}));
  EXPECT_FALSE(q.tryPush({.workingDirectory = "9th"}));
  EXPECT_EQ(q.size(), 8u);
  // All eight entries are already there, so pop has no reason to wait and its result can be
  // dereferenced directly.
  for (int i = 0; i < 8; ++i) EXPECT_EQ(q.pop()->workingDirectory, std::to_string(i));

  // Starts out filled, so an empty value at the end can only have come from pop.
  std::optional<secondInstanceData> got{secondInstanceData{}};
  std::thread waiter([&] { got = q.pop(); });
  // Close may run before or after the waiter reaches pop; both orders have to end the wait with an
  // empty result.
  q.close();
  waiter.join();
  EXPECT_FALSE(got.has_value());
  // The queue is empty here, so the refusal comes from the close and not from the capacity.
  EXPECT_FALSE(q.tryPush({}));
}

// A child that runs /bin/sh with the script; the caller reaps it.
pid_t spawnShell(const char* script) {
  pid_t pid = 0;
  const char* argv[] = {"/bin/sh", "-c", script, nullptr};
  // posix_spawn returns an error number, with 0 for success. The -1 given back on failure is
  // caught by the callers' check that the pid is above 0.
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, const_cast<char**>(argv), environ) != 0) return -1;
  return pid;
}

TEST(ProcessProbe, RunningChildThisProcessAndNoProcess) {
  SystemProcessProbe probe;
  EXPECT_TRUE(probe.isRunning(getpid()));
  // To kill(), 0 means the caller's own process group and -1 means every process it may signal, so
  // neither may be treated as an ordinary process that is running.
  EXPECT_FALSE(probe.isRunning(0));
  EXPECT_FALSE(probe.isRunning(-1));
  // Having nothing to end counts as success, and so does being asked to end this very process,
  // which is left alone.
  EXPECT_TRUE(probe.terminate(0));
  EXPECT_TRUE(probe.terminate(getpid()));  // nothing happens to us

  // With exec, sleep takes over the shell's pid, so the kill hits the sleeper itself and leaves no
  // orphan behind for 30 seconds.
  const pid_t child = spawnShell("exec sleep 30");
  ASSERT_GT(child, 0);
  EXPECT_TRUE(probe.isRunning(child));
  ASSERT_TRUE(probe.terminate(child));
  int status = 0;
  // Reaping yields the exit status and releases the pid; until then the child would remain as a
  // zombie.
  ASSERT_EQ(waitpid(child, &status, 0), child);
  ASSERT_TRUE(WIFSIGNALED(status));
  EXPECT_EQ(WTERMSIG(status), SIGKILL);
  // Reaped: no such process any more.
  EXPECT_FALSE(probe.isRunning(child));
  // An id that no longer exists is a failure, unlike the 0 above.
  EXPECT_FALSE(probe.terminate(child));
}

TEST(ProcessProbe, ExitedChildNotYetReapedHasEnded) {
  SystemProcessProbe probe;
  const pid_t child = spawnShell("exit 0");
  ASSERT_GT(child, 0);
  // Waits for the exit but leaves the child a zombie.
  siginfo_t info{};
  // WNOWAIT keeps the exit status in place, so the waitpid at the end still finds a child to reap.
  // A zombie still has its pid, so a probe that only asked whether the pid exists would call it
  // running.
  ASSERT_EQ(waitid(P_PID, child, &info, WEXITED | WNOWAIT), 0);
  EXPECT_FALSE(probe.isRunning(child));
  // With a limit of 0ms, a process that has already ended still has to be reported as ended.
  EXPECT_TRUE(waitForProcessExit(probe, child, 0ms));
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
}

}  // namespace
}  // namespace quobex::app
