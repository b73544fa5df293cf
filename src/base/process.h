// The one way this program starts other programs. A run gets stdin from /dev/null, its own
// process group and one pipe for stdout and stderr together; no other descriptor of ours reaches
// it. When the Context fires, the whole group is killed. Nothing is left as a zombie.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace quobex::process {

struct Invocation {
  // Found on the search path when it has no slash.
  std::string program;
  // The arguments after argv[0] (which is the program as given).
  std::vector<std::string> args;
  // Working folder; the caller's when absent.
  std::optional<std::string> dir;
  // "NAME=value" entries added to the inherited environment (replacing entries of the same
  // name), or the whole environment when replaceEnv is set. A PATH given here is also the
  // search path for program.
  std::vector<std::string> env;
  bool replaceEnv = false;
  // Names removed from the inherited environment (before env is applied).
  std::vector<std::string> unsetEnv;
};

struct Options {
  // How long the pipe is still read after the direct child ended, for output of processes it
  // left running that keep the pipe open.
  std::chrono::milliseconds drain = std::chrono::milliseconds(250);
};

struct Outcome {
  bool started = false;
  // Why the program did not start, e.g. `exec: "pwsh": executable file not found in $PATH`.
  std::string startError;
  pid_t pid = 0;
  // The exit status when the child exited by itself (absent when a signal ended it).
  std::optional<int> exitCode;
  // The signal that ended the child, 0 when none did.
  int signal = 0;
  // The Context fired while the child ran and its group was killed.
  bool killed = false;
  // stdout and stderr, interleaved in the order written.
  std::string output;
};

// The full path of program as the search path finds it (path_env like $PATH; the process's own
// when absent). A name with a slash is taken as it is.
Result<std::string> LookPath(const std::string& program,
                             const std::optional<std::string>& path_env = std::nullopt);

// Runs the program to its end, or until ctx fires. A Context that is already done starts
// nothing (startError is its error text).
// How a process ended by a signal is described: "signal: killed".
std::string signalText(int sig);

Outcome run(const Context& ctx, const Invocation& invocation, Options options = {});

// Starts the program detached (stdin, stdout and stderr on /dev/null, own process group) and
// returns its pid; the process's one reaper thread waits for it, so it never stays a zombie.
Result<pid_t> Start(const Invocation& invocation);

}  // namespace quobex::process
