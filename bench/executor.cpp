// The executor's cost over a bare spawn: runs the command `true` through ExecuteCommand and,
// interleaved in the same loop, a plain posix_spawn of `/bin/sh -c true` followed by waitpid.
// Prints both medians and their ratio.
#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "runner/executor.h"

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

double microsOf(Clock::duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

bool bareSpawn() {
  char sh[] = "/bin/sh", c[] = "-c", cmd[] = "true";
  char* argv[] = {sh, c, cmd, nullptr};
  pid_t pid;
  if (posix_spawn(&pid, "/bin/sh", nullptr, nullptr, argv, environ) != 0) return false;
  int status = 0;
  waitpid(pid, &status, 0);
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

}  // namespace

int main(int argc, char** argv) {
  int runs = argc > 1 ? std::atoi(argv[1]) : 300;
  quobex::models::Command cmd;
  cmd.id = "bench";
  cmd.name = "bench";
  cmd.command = "true";
  cmd.kind = "command";
  cmd.executionMode = "background";
  auto& executor = quobex::runner::defaultExecutor();

  // Warm up both paths (page cache, the timer thread).
  for (int i = 0; i < 10; ++i) {
    (void)executor.ExecuteCommand(cmd, "", 10);
    bareSpawn();
  }

  std::vector<double> exec_us, bare_us;
  for (int i = 0; i < runs; ++i) {
    auto t0 = Clock::now();
    quobex::runner::ExecutionResult r = executor.ExecuteCommand(cmd, "", 10);
    auto t1 = Clock::now();
    bool ok = bareSpawn();
    auto t2 = Clock::now();
    if (!r.Success || !ok) {
      std::fprintf(stderr, "run %d failed: %s\n", i, r.Output.c_str());
      return 1;
    }
    exec_us.push_back(microsOf(t1 - t0));
    bare_us.push_back(microsOf(t2 - t1));
  }
  double e = median(exec_us), b = median(bare_us);
  std::printf("runs: %d each, interleaved\n", runs);
  std::printf("ExecuteCommand(true):        median %.1f us\n", e);
  std::printf("posix_spawn /bin/sh -c true: median %.1f us\n", b);
  std::printf("ratio: %.3f (target <= 1.3)\n", e / b);
  return 0;
}
