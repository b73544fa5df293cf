/*
 * Runs real shell scripts to check how child processes are started, read, killed and reaped. run
 * blocks and returns an Outcome with the output and the way the child ended, while Start returns a
 * pid at once and leaves the reaping to the background. The tests look at processes and threads
 * through /proc, so they need Linux. Where the kernel or another thread has to catch up, they poll
 * with a limit instead of expecting the result at once.
 */
#include "base/process.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "fakes/test_support.h"

namespace quobex::process {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// The whole script is a single argument after -c, so the shell parses any quotes, pipes and
// variables in it.
Invocation sh(std::string script) { return Invocation{"/bin/sh", {"-c", std::move(script)}}; }

// True while pid names a process that is neither gone nor a zombie.
bool alive(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  // The command name sits in parentheses and may contain a parenthesis itself, hence the search
  // from the end. In "42 (sleep) S" the last one is at index 9 and the state letter at 11.
  auto close_paren = line.rfind(')');
  return close_paren != std::string::npos && line.size() > close_paren + 2 && line[close_paren + 2] != 'Z';
}

// A zombie keeps its /proc entry, so this turns true only once the process has been reaped,
// whereas alive is already false for a zombie.
bool gone(pid_t pid) { return !std::filesystem::exists("/proc/" + std::to_string(pid)); }

TEST(ProcessTest, CapturesBothStreamsInOrderAndReaps) {
  Outcome o = process::run(Context::background(),
                           sh("printf one; printf two >&2; printf three; read x; echo \"[$x]\"; exit 3"));
  ASSERT_TRUE(o.started) << o.startError;
  EXPECT_EQ(o.output, "onetwothree[]\n") << "stdin must be /dev/null";
  EXPECT_EQ(o.exitCode, 3);
  EXPECT_FALSE(o.killed);
  // With WNOHANG, waitpid would give 0 for a running child and the pid for a zombie; -1 means it
  // is no longer a child to wait for.
  EXPECT_EQ(waitpid(o.pid, nullptr, WNOHANG), -1) << "the child was not reaped";
}

TEST(ProcessTest, CapturesLargeOutputWithoutLimit) {
  // Far more than a pipe holds by default, so run has to read while the child writes, or the child
  // would block for good.
  Outcome o = process::run(Context::background(), sh("head -c 3000000 /dev/zero"));
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_EQ(o.output.size(), 3000000u);
}

TEST(ProcessTest, OnlyStandardDescriptorsReachTheChild) {
  // Deliberately without O_CLOEXEC, as a library might open it.
  int leaky = open("/dev/null", O_RDONLY);
  // A descriptor below 3 would be one of the standard ones, and the test would prove nothing.
  ASSERT_GE(leaky, 3);
  // $$ is the shell's own pid, so ls lists the shell's descriptors and not those it opens itself.
  Outcome o = process::run(Context::background(), sh("ls /proc/$$/fd | tr '\\n' ' '"));
  close(leaky);
  EXPECT_EQ(o.output, "0 1 2 ");
}

TEST(ProcessTest, FindsProgramOnTheGivenPathInTheGivenFolderWithEnvironment) {
  testing::TempDir bin;
  testing::TempDir work;
  testing::writeAll(bin / "hello-tool", "#!/bin/sh\necho \"$(pwd) $GREETING $1\"\n");
  chmod((bin / "hello-tool").c_str(), 0755);
  // Not executable: skipped by the search.
  testing::TempDir other;
  testing::writeAll(other / "hello-tool", "#!/bin/sh\necho wrong\n");

  Invocation invocation{"hello-tool", {"arg one"}};
  invocation.dir = work.path().string();
  // The search must use this PATH, pass over the first folder's file and go on to the second. The
  // space in "arg one" shows that arguments arrive unsplit.
  invocation.env = {"GREETING=hi", "PATH=" + other.path().string() + ":" + bin.path().string()};
  Outcome o = process::run(Context::background(), invocation);
  ASSERT_TRUE(o.started) << o.startError;
  EXPECT_EQ(o.output, work.path().string() + " hi arg one\n");

  invocation.env = {"PATH=" + other.path().string()};
  o = process::run(Context::background(), invocation);
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.startError, "exec: \"hello-tool\": executable file not found in $PATH");
}

TEST(ProcessTest, MissingProgramsDoNotStart) {
  // A bare name is looked up on the path, a name with a slash is tried as it stands and reports
  // the system's error, and an empty name is refused.
  struct Case {
    std::string program;
    std::string error;
  } cases[] = {
      {"pwsh-not-here", "exec: \"pwsh-not-here\": executable file not found in $PATH"},
      {"/nonexistent/tool", "fork/exec /nonexistent/tool: No such file or directory"},
      {"", "exec: no command"},
  };
  for (const Case& c : cases) {
    Outcome o = process::run(Context::background(), Invocation{c.program, {}});
    EXPECT_FALSE(o.started) << c.program;
    EXPECT_EQ(o.startError, c.error);
    // No exit code at all, so a program that never ran cannot be mistaken for one that exited with
    // 0.
    EXPECT_FALSE(o.exitCode);
  }
}

TEST(ProcessTest, DoneContextStartsNothing) {
  Context ctx = Context::withCancel(Context::background());
  ctx.cancel("shutting down");
  Outcome o = process::run(ctx, sh("echo should-not-run"));
  EXPECT_FALSE(o.started);
  EXPECT_EQ(o.startError, "shutting down");
  EXPECT_EQ(o.output, "");
}

TEST(ProcessTest, CancellationKillsTheWholeGroup) {
  Context ctx = Context::withTimeout(Context::background(), 300ms);
  auto start = Clock::now();
  // The script prints the pid of its background sleep, then waits, so both processes are still
  // running when the 300 ms are up.
  Outcome o = process::run(ctx, sh("sleep 30 & echo $!; wait"));
  EXPECT_LT(Clock::now() - start, 5s);
  EXPECT_TRUE(o.killed);
  EXPECT_EQ(o.signal, SIGKILL);
  EXPECT_FALSE(o.exitCode);
  pid_t grandchild = std::stoi(o.output);
  // The grandchild is not this process's to wait for, so its end is polled for up to a second (100
  // times 10 ms).
  for (int i = 0; i < 100 && alive(grandchild); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(alive(grandchild)) << "the background sleep survived the kill";
}

TEST(ProcessTest, GrandchildHoldingThePipeDoesNotHoldTheRun) {
  auto start = Clock::now();
  // The shell exits at once, but the sleep inherits the pipe and would keep it open for 30 s. The
  // 100 ms option bounds how long run goes on reading.
  Outcome o = process::run(Context::background(), sh("sleep 30 & echo $!"), Options{100ms});
  auto took = Clock::now() - start;
  EXPECT_LT(took, 3s);
  EXPECT_GE(took, 100ms) << "output written after the child ended is still drained for a while";
  EXPECT_EQ(o.exitCode, 0);
  EXPECT_FALSE(o.killed);
  pid_t grandchild = std::stoi(o.output);
  // A normal exit leaves the rest of the group running, so the test has to kill the sleep itself.
  EXPECT_TRUE(alive(grandchild));
  kill(grandchild, SIGKILL);
}

TEST(ProcessTest, DrainKeepsOutputOfLingeringProcesses) {
  // The second line comes about 50 ms after the shell has ended, well within the 2 s allowed.
  Outcome o = process::run(Context::background(), sh("(sleep 0.05; echo late) & echo early"), Options{2s});
  EXPECT_EQ(o.output, "early\nlate\n");
  EXPECT_EQ(o.exitCode, 0);
}

TEST(ProcessTest, StartDetachesAndReaps) {
  testing::TempDir dir;
  auto marker = dir / "ran";
  Result<pid_t> pid = Start(sh("echo $$ > '" + marker.string() + "'"));
  ASSERT_TRUE(pid) << pid.error().message;
  // Waiting for the process to go, for up to 3 s, also ensures that the marker is written before
  // it is read.
  for (int i = 0; i < 300 && !gone(*pid); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(gone(*pid)) << "left as a zombie";
  EXPECT_EQ(testing::readAll(marker), std::to_string(*pid) + "\n");

  Result<pid_t> missing = Start(Invocation{"pwsh-not-here", {}});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message, "exec: \"pwsh-not-here\": executable file not found in $PATH");
}

int threads() {
  int n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

TEST(ProcessTest, OneReaperWaitsForEveryStartedChild) {
  testing::TempDir dir;
  // The children loop until this file exists, so the test decides when they end.
  const auto go = dir / "go";
  // The first start brings the reaper up, so the count below sees it.
  Result<pid_t> first = Start(sh("exit 0"));
  ASSERT_TRUE(first) << first.error().message;
  const int before = threads();

  std::vector<pid_t> pids;
  for (int i = 0; i < 8; ++i) {
    Result<pid_t> pid = Start(sh("while [ ! -e '" + go.string() + "' ]; do sleep 0.01; done"));
    ASSERT_TRUE(pid) << pid.error().message;
    pids.push_back(*pid);
  }
  // All eight must still be running when the threads are counted, or an unchanged count would say
  // nothing about waiting for them.
  for (pid_t pid : pids) EXPECT_TRUE(alive(pid)) << pid;
  EXPECT_EQ(threads(), before) << "no thread per child";

  testing::writeAll(go, "");
  for (pid_t pid : pids)
    EXPECT_TRUE(testing::waitUntil([&] { return gone(pid); })) << pid << " left as a zombie";
  EXPECT_TRUE(testing::waitUntil([&] { return gone(*first); }));
}

}  // namespace
}  // namespace quobex::process
