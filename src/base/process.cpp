/*
 * Starts child processes through one shared spawn step, which builds the environment, resolves the
 * program and sets up descriptors, signals and process group. One path blocks: it captures stdout
 * and stderr together through a pipe, watches for cancellation, and returns the output with the
 * exit code or signal. The other returns the pid at once, sends the output to /dev/null and hands
 * the child to a background thread that waits for it. Both rely on the child leading its own
 * process group and on waiting for specific pids, so neither takes the other's exit status.
 */
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>
#include <system_error>
#include <thread>
#include <vector>

extern char** environ;

namespace quobex::process {

namespace {

using Clock = std::chrono::steady_clock;

// Any one execute bit is enough, so a match here can still be refused by the kernel when the
// program is started. The regular-file test keeps directories out, which normally carry execute
// bits too.
bool isExecutableFile(const std::string& path) {
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return false;
  return S_ISREG(st.st_mode) && (st.st_mode & 0111) != 0;
}

// An entry without '=' is its own name, because find then gives npos and substr takes the whole
// text. The view points into entry and must not outlive it.
std::string_view envName(std::string_view entry) { return entry.substr(0, entry.find('=')); }

// Removals come before additions, so a name in both unsetEnv and env ends up set. Replacing by
// name leaves one entry per added name, the last one winning: inherited A=1 with env {A=2, A=3}
// yields just A=3.
std::vector<std::string> buildEnvironment(const Invocation& invocation) {
  std::vector<std::string> env;
  if (!invocation.replaceEnv) {
    for (char** e = environ; e && *e; ++e) env.emplace_back(*e);
  }
  for (const std::string& name : invocation.unsetEnv) {
    std::erase_if(env, [&](const std::string& have) { return envName(have) == name; });
  }
  for (const std::string& entry : invocation.env) {
    std::string_view name = envName(entry);
    std::erase_if(env, [&](const std::string& have) { return envName(have) == name; });
    env.push_back(entry);
  }
  return env;
}

// The search path the program is looked up in: the one the child gets when the caller set it.
std::optional<std::string> searchPath(const Invocation& invocation, const std::vector<std::string>& env) {
  // A PATH named in unsetEnv alone does not count as given, so the lookup then still uses this
  // process's own PATH.
  bool given = invocation.replaceEnv;
  for (const std::string& entry : invocation.env) given = given || envName(entry) == "PATH";
  if (!given) return std::nullopt;
  for (const std::string& entry : env) {
    if (envName(entry) == "PATH") return entry.substr(5);
  }
  // An empty path differs from nullopt: it keeps LookPath from falling back to this process's PATH
  // when the environment was replaced without one.
  return std::string();
}

// Keeps descriptors of our own off 0-2, so that dup2 onto them in the child always copies.
int aboveStdio(int fd) {
  // Ownership passes through here: a low descriptor is closed even when duplicating fails, so the
  // caller holds just the returned one, or -1.
  if (fd > 2) return fd;
  int moved = fcntl(fd, F_DUPFD_CLOEXEC, 3);
  close(fd);
  return moved;
}

// Ties both posix_spawn objects to a scope, so every early return in spawn releases them. Copying
// is disabled because two owners would destroy the same objects twice.
class SpawnSetup {
 public:
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
};

// Starts invocation with stdin from /dev/null, stdout and stderr on out_fd (or /dev/null when it is
// -1), a process group of its own and every other descriptor closed.
Result<pid_t> spawn(const Invocation& invocation, int out_fd) {
  if (invocation.program.empty()) return fail("exec: no command");
  std::vector<std::string> env = buildEnvironment(invocation);
  Result<std::string> path = LookPath(invocation.program, searchPath(invocation, env));
  if (!path) return fail(path.error());

  SpawnSetup s;
  // The child performs these actions in the order they are added. The calls return an error number
  // instead of setting errno, and the rc checks keep the first failure for the message below.
  int rc = posix_spawn_file_actions_addopen(&s.actions, 0, "/dev/null", O_RDONLY, 0);
  if (out_fd >= 0) {
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 1);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, out_fd, 2);
  } else {
    if (rc == 0) rc = posix_spawn_file_actions_addopen(&s.actions, 1, "/dev/null", O_WRONLY, 0);
    if (rc == 0) rc = posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  }
  if (rc == 0 && invocation.dir)
    rc = posix_spawn_file_actions_addchdir_np(&s.actions, invocation.dir->c_str());
  // Descriptors opened elsewhere without O_CLOEXEC (a listening socket) must not reach the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  // Blocked and ignored signals survive exec, so the child is given an empty mask and default
  // handling; otherwise a SIGPIPE ignored here would stay ignored there. SIGKILL and SIGSTOP are
  // taken out because their handling cannot be changed.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  sigdelset(&all, SIGKILL);
  sigdelset(&all, SIGSTOP);
  if (rc == 0) {
    rc = posix_spawnattr_setflags(&s.attr,
                                  POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  }
  // Group 0 means a new group numbered like the child's pid. The kill(-pid) calls in run depend on
  // this.
  if (rc == 0) rc = posix_spawnattr_setpgroup(&s.attr, 0);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&s.attr, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&s.attr, &all);
  if (rc != 0) return fail("posix_spawn setup: " + errnoText(rc));

  // argv[0] is the program as the caller wrote it, not the resolved path. The pointers borrow from
  // invocation and env, which must stay unchanged until posix_spawn returns.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(invocation.program.c_str()));
  for (const std::string& a : invocation.args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (std::string& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);

  pid_t pid = 0;
  rc = posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), envp.data());
  if (rc != 0) return fail("fork/exec " + *path + ": " + errnoText(rc));
  return pid;
}

// Rounds up so that poll does not wake just before the deadline and spin: 0.3 ms left gives 1, not
// 0. A deadline already past gives 0, never a negative value, which poll would take as no limit.
int pollTimeout(Clock::time_point until) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(until - Clock::now()).count();
  return left < 0 ? 0 : static_cast<int>(left);
}

// Set once the reaper is destroyed at exit; plain data, so it outlives every static object.
std::atomic<bool> reaperGone{false};

// One thread waits for every child that Start left running, so none stays a zombie. It sleeps in
// poll on the children's pidfds and a wake-up eventfd; without pidfds it checks every 100 ms.
class Reaper {
 public:
  Reaper() : wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
  // The order matters: stopping_ is set under the lock, the wake-up ends a poll that may have no
  // timeout, and the descriptors are closed only after the join, when loop can no longer use them.
  ~Reaper() {
    {
      std::lock_guard lock(mu_);
      reaperGone = true;
      stopping_ = true;
    }
    wake();
    if (thread_.joinable()) thread_.join();
    // Children still running are reaped by init once this process has ended.
    for (const Child& c : children_) {
      if (c.pidfd >= 0) close(c.pidfd);
    }
    if (wake_ >= 0) close(wake_);
  }
  Reaper(const Reaper&) = delete;
  Reaper& operator=(const Reaper&) = delete;

  // The thread is started by the first add and waits for mu_ until the child is listed. The
  // wake-up then makes a sleeping loop rebuild its poll set with the new pidfd. If pidfd_open
  // fails, -1 is stored and loop falls back to timed checks.
  void add(pid_t pid) {
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    {
      std::lock_guard lock(mu_);
      children_.push_back({pid, pidfd});
      if (!thread_.joinable()) {
        try {
          thread_ = std::thread([this] { loop(); });
        } catch (const std::system_error&) {
          // Retried at the next Add; until then the child stays unreaped.
        }
      }
    }
    wake();
  }

 private:
  struct Child {
    pid_t pid;
    int pidfd;
  };

  // The eventfd counter stays readable until loop reads it, so a wake-up sent between loop's
  // unlock and its poll is not lost.
  void wake() {
    if (wake_ < 0) return;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = write(wake_, &one, sizeof one);
  }

  void loop() {
    std::vector<pollfd> pfds;
    for (;;) {
      bool polling = wake_ >= 0;
      {
        std::lock_guard lock(mu_);
        if (stopping_) return;
        // Each round asks about every listed child, so it does not matter which descriptor woke
        // the thread. Waiting by pid instead of for any child leaves the children of run alone.
        std::erase_if(children_, [](const Child& c) {
          int status = 0;
          pid_t w = waitpid(c.pid, &status, WNOHANG);
          if (w == 0) return false;
          if (w < 0 && errno == EINTR) return false;
          if (c.pidfd >= 0) close(c.pidfd);
          return true;  // reaped, or not ours to wait for any more
        });
        pfds.clear();
        if (wake_ >= 0) pfds.push_back({wake_, POLLIN, 0});
        for (const Child& c : children_) {
          if (c.pidfd >= 0) {
            pfds.push_back({c.pidfd, POLLIN, 0});
          } else {
            polling = false;
          }
        }
      }
      // Polls without holding mu_, so add and the destructor can take it meanwhile. One child
      // without a pidfd is enough to switch the whole wait to the timeout.
      int ready = poll(pfds.data(), pfds.size(), polling ? -1 : 100);
      // The wake-up descriptor, when there is one, is always entry 0. Reading it resets the
      // counter; left unread, it would make every later poll return at once.
      if (ready > 0 && wake_ >= 0 && pfds[0].revents != 0) {
        std::uint64_t n;
        [[maybe_unused]] ssize_t got = read(wake_, &n, sizeof n);
      }
    }
  }

  const int wake_;
  std::mutex mu_;
  // Guarded by mu_, as is stopping_. Each entry owns its pidfd, closed when the child is dropped
  // or at destruction.
  std::vector<Child> children_;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's one reaper; null once it has been destroyed at exit.
Reaper* sharedReaper() {
  static Reaper reaper;
  return reaperGone ? nullptr : &reaper;
}

}  // namespace

// A name containing '/' is returned unchecked, leaving errors to the spawn. Otherwise the first
// match wins and an empty element means the current directory: "/usr/bin::/opt" tries /usr/bin,
// then ".", then /opt.
Result<std::string> LookPath(const std::string& program, const std::optional<std::string>& path_env) {
  if (program.find('/') != std::string::npos) return program;
  std::string path;
  if (path_env) {
    path = *path_env;
  } else if (const char* p = std::getenv("PATH")) {
    path = p;
  }
  std::string_view rest = path;
  while (true) {
    std::size_t colon = rest.find(':');
    std::string dir(rest.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + program;
    if (isExecutableFile(candidate)) return candidate;
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return fail("exec: \"" + program + "\": executable file not found in $PATH", ErrorKind::NotFound);
}

std::string signalText(int sig) { return "signal: " + lowerFirst(signalDescription(sig)); }

// Failures before the child exists are reported in startError with started left unset; from then
// on the loop below gathers output, exit and cancellation until the child has ended.
Outcome run(const Context& ctx, const Invocation& invocation, Options options) {
  Outcome out;
  if (auto err = ctx.err()) {
    out.startError = err->message;
    return out;
  }

  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    out.startError = "pipe: " + errnoText(errno);
    return out;
  }
  int rd = aboveStdio(fds[0]);
  int wr = aboveStdio(fds[1]);
  if (rd < 0 || wr < 0) {
    out.startError = "pipe: " + errnoText(errno);
    if (rd >= 0) close(rd);
    if (wr >= 0) close(wr);
    return out;
  }

  Result<pid_t> pid = spawn(invocation, wr);
  // The pipe reports its end only once every write end is closed, so this copy must go before
  // reading starts.
  close(wr);
  if (!pid) {
    close(rd);
    out.startError = pid.error().message;
    return out;
  }
  out.started = true;
  out.pid = *pid;
  // Lets the read loop empty the pipe and stop at EAGAIN instead of blocking while the child is
  // quiet.
  fcntl(rd, F_SETFL, fcntl(rd, F_GETFL) | O_NONBLOCK);

  // Where pidfds are missing, the child's end is found by polling waitpid.
  int pidfd = static_cast<int>(syscall(SYS_pidfd_open, *pid, 0));
  int wake = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  Registration on_cancel;
  if (wake >= 0) {
    on_cancel = ctx.onCancel([wake] {
      std::uint64_t one = 1;
      [[maybe_unused]] ssize_t n = write(wake, &one, sizeof one);
    });
  }

  bool pipe_open = true;
  bool exited = false;
  bool reaped = false;
  bool cancelled = false;
  int status = 0;
  Clock::time_point drain_until{};
  char buf[65536];

  // Exit and end of output come in either order: a grandchild that inherited stdout can hold the
  // pipe open after the child has gone.
  while (!(exited && !pipe_open)) {
    pollfd pfds[3];
    nfds_t n = 0;
    pollfd* pipe_poll = nullptr;
    pollfd* pid_poll = nullptr;
    pollfd* wake_poll = nullptr;
    if (pipe_open) {
      pfds[n] = {rd, POLLIN, 0};
      pipe_poll = &pfds[n++];
    }
    if (!exited && pidfd >= 0) {
      pfds[n] = {pidfd, POLLIN, 0};
      pid_poll = &pfds[n++];
    }
    if (!cancelled && wake >= 0) {
      pfds[n] = {wake, POLLIN, 0};
      wake_poll = &pfds[n++];
    }

    int timeout = -1;
    if (exited) {
      timeout = pollTimeout(drain_until);
    } else if (pidfd < 0 || wake < 0) {
      timeout = 10;
    }
    int ready = poll(pfds, n, timeout);
    if (ready < 0 && errno != EINTR) break;
    if (ready < 0) continue;

    // Tests for any event, since a closed write end may show up as POLLHUP without POLLIN.
    if (pipe_poll && pipe_poll->revents != 0) {
      for (;;) {
        ssize_t got = read(rd, buf, sizeof buf);
        if (got > 0) {
          out.output.append(buf, static_cast<std::size_t>(got));
          continue;
        }
        if (got < 0 && errno == EINTR) continue;
        if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) pipe_open = false;
        break;
      }
    }

    // Without an eventfd the context is asked directly on each turn, which the 10 ms timeout keeps
    // coming.
    bool fired = wake_poll ? wake_poll->revents != 0 : (!cancelled && ctx.done());
    if (fired) {
      // Also takes the wake descriptor out of later polls; it is never read, so it would stay
      // ready.
      cancelled = true;
      if (exited) break;  // only the drain was left; stop it now
      // The negative pid signals the whole group, including grandchildren that stayed in it. The
      // loop goes on, to collect the exit status.
      kill(-*pid, SIGKILL);
      out.killed = true;
    }

    if (!exited && (!pid_poll || pid_poll->revents != 0)) {
      pid_t w = waitpid(*pid, &status, WNOHANG);
      // ECHILD means the status is already gone: the child counts as exited but not reaped, so
      // status is not used.
      if (w == *pid || (w < 0 && errno == ECHILD)) {
        exited = true;
        reaped = w == *pid;
        drain_until = Clock::now() + options.drain;
      }
    }
    // Needed besides the poll timeout: a grandchild that keeps writing makes poll return ready
    // every time, so the timeout alone would not end the drain.
    if (exited && pipe_open && Clock::now() >= drain_until) break;
  }

  if (!exited) {
    // Only reached when poll itself failed: the child must not outlive the run.
    kill(-*pid, SIGKILL);
    out.killed = true;
    pid_t w;
    while ((w = waitpid(*pid, &status, 0)) < 0 && errno == EINTR) {
    }
    reaped = w == *pid;
  }
  // Dropped before wake is closed, because the callback holds that descriptor's number and could
  // otherwise write to whatever reuses it.
  on_cancel.reset();
  if (wake >= 0) close(wake);
  if (pidfd >= 0) close(pidfd);
  close(rd);

  // Without a status (SIGCHLD ignored by the host), neither field is known.
  if (reaped && WIFEXITED(status)) {
    out.exitCode = WEXITSTATUS(status);
  } else if (reaped && WIFSIGNALED(status)) {
    out.signal = WTERMSIG(status);
  }
  return out;
}

Result<pid_t> Start(const Invocation& invocation) {
  Reaper* reaper = sharedReaper();
  Result<pid_t> pid = spawn(invocation, -1);
  if (!pid) return pid;
  if (reaper) reaper->add(*pid);
  return pid;
}

}  // namespace quobex::process
