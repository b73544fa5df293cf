/*
 * Runs a prepared command in a new terminal window. Launch makes a run folder under a root with
 * mode 0700, writes an sh wrapper into it and tries the known terminal programs in order until one
 * starts. The wrapper creates a marker file once the command has ended; a background thread polls
 * for it and removes the folder after a grace period. Folders the thread gave up on are left to a
 * sweep by age, run by the constructor and again by Launch. Launch and the thread share pending_
 * and monitorRunning_ under mu_.
 */
#include "runner/terminal_launcher.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "base/random.h"
#include "base/text.h"
#include "models/command.h"
#include "runner/windows_terminal_plan.h"

namespace quobex::runner {

namespace {

using SteadyClock = std::chrono::steady_clock;
namespace fs = std::filesystem;

// Used both to name run folders and to find them in the sweep; entries without it are left alone.
constexpr std::string_view kRunPrefix = "run-";
constexpr std::string_view kWrapperName = "command.sh";
// The wrapper writes this file and the monitor looks for it, so the plan and the workspace must
// build the same path from it.
constexpr std::string_view kMarkerName = "completed";
constexpr std::string_view kLeftOpenMessage =
    "The command has finished. This window stays open; type exit to close it.";

// Sole owner of a descriptor, with -1 for none. Copies are deleted because a second close could
// hit a number that has since been given to another file.
class UniqueFd {
 public:
  explicit UniqueFd(int fd = -1) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept {
    // Without this test a self-move would close the descriptor and lose it.
    if (this != &o) {
      reset();
      fd_ = std::exchange(o.fd_, -1);
    }
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { reset(); }

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  void reset() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
  }

 private:
  int fd_;
};

// Why a root is refused: the general advice with the root and the reason.
struct Refusal {
  std::string message;
};

// Keeps the advice up to its first period and adds the root and the reason, so why has to be a
// sentence that continues the path and ends with its own period.
std::unexpected<Refusal> refuse(const fs::path& root, std::string_view why) {
  std::string lead(kTerminalPrepareFailed.substr(0, kTerminalPrepareFailed.find('.')));
  return std::unexpected(
      Refusal{lead + ": " + root.string() + " " + std::string(why) + " Remove it and try again."});
}

// Opens the root as a folder that only we can use. Checked on the open descriptor, so a link or
// folder swapped in after the check is never the one used. Problems other than a refusal carry
// an empty message.
std::expected<UniqueFd, Refusal> openRoot(const fs::path& root, bool create) {
  if (create) {
    if (mkdir(root.c_str(), 0700) == 0) {
      // Ours and new; a restrictive umask must not leave it unusable.
      chmod(root.c_str(), 0700);
    } else if (errno != EEXIST) {
      return std::unexpected(Refusal{});
    }
  }
  // This look by path lets the message name a link or a plain file. The decision about what is
  // really used falls on the descriptor below.
  struct stat lst {};
  if (lstat(root.c_str(), &lst) != 0) return std::unexpected(Refusal{});
  if (S_ISLNK(lst.st_mode)) return refuse(root, "is a symbolic link.");
  if (!S_ISDIR(lst.st_mode)) return refuse(root, "is not a folder.");

  UniqueFd fd(open(root.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    // The path can have changed since lstat: with these flags open fails on a link or a non-folder
    // with one of these two codes.
    if (errno == ELOOP || errno == ENOTDIR) return refuse(root, "is not a folder.");
    return std::unexpected(Refusal{});
  }
  struct stat st {};
  if (fstat(fd.get(), &st) != 0) return std::unexpected(Refusal{});
  if (st.st_uid != geteuid()) return refuse(root, "belongs to another user.");
  // The mask takes in the setuid, setgid and sticky bits, so 01700 is refused just like 0755. An
  // existing root is not corrected with chmod; only one made above is.
  if ((st.st_mode & 07777) != 0700) {
    char mode[64];
    std::snprintf(mode, sizeof mode, "is open to other users (mode %04o, expected 0700).",
                  static_cast<unsigned>(st.st_mode & 07777));
    return refuse(root, mode);
  }
  return fd;
}

// write may take less than it was given: if 4 of 10 bytes go out, the loop continues with the
// remaining 6. An interrupted call is repeated with the same data.
Result<> writeAllTo(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return fail("write: " + errnoText(errno));
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

Result<> writeScript(int dirFd, std::string_view content) {
  // O_EXCL makes an existing file of this name an error instead of overwriting it. No execute bit
  // is needed, since the terminal runs /bin/sh with the path as its argument.
  UniqueFd fd(openat(dirFd, std::string(kWrapperName).c_str(),
                     O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd.valid()) return fail("create " + std::string(kWrapperName) + ": " + errnoText(errno));
  // The mode given to openat is cut by the umask; this one is not.
  if (fchmod(fd.get(), 0600) != 0) return fail("chmod: " + errnoText(errno));
  if (auto w = writeAllTo(fd.get(), content); !w) return w;
  // The descriptor is gone either way; EINTR on close still wrote the data.
  int rc = close(fd.release());
  // release() has already emptied fd, so its destructor does not close the number a second time.
  if (rc != 0 && errno != EINTR) return fail("close: " + errnoText(errno));
  return {};
}

std::uint32_t randomNumber() {
  std::string b = random::bytes(sizeof(std::uint32_t));
  std::uint32_t n = 0;
  std::memcpy(&n, b.data(), sizeof n);
  return n;
}

std::chrono::system_clock::time_point modificationTime(const struct stat& st) {
  return std::chrono::system_clock::time_point(
      std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec)));
}

// Launch reports its failures through here, cancellation included, so they share one FailureKind
// and differ in the message.
ExecutionResult failure(std::string message) {
  ExecutionResult r;
  r.Output = std::move(message);
  r.FailureKind = kFailureTerminalUnavailable;
  return r;
}

}  // namespace

// Stands in when no starter is given. Since no lookup succeeds, Launch cannot open a window with
// it.
Result<std::string> AbsentProcessStarter::LookPath(const std::string& name) {
  return fail(name + ": no terminal programs are known to this build");
}

Result<> AbsentProcessStarter::Start(const std::string& program, const std::vector<std::string>&) {
  return fail(program + ": this build starts no terminal programs");
}

TerminalPlan newTerminalPlan(const TerminalLaunchRequest& request, const fs::path& folder,
                             std::string_view pwshPath) {
  TerminalPlan plan;
  plan.completion = windowsTerminalCompletion(request.CompletionBehavior);
  plan.completionMarker = (folder / kMarkerName).string();
  plan.wrapperPath = (folder / kWrapperName).string();
  std::string command;
  if (windowsPowerShellCommand(request.PreparedCommand, &command)) {
    plan.shell = TerminalShell::PowerShell;
    plan.interpreter = std::string(pwshPath);
  } else {
    plan.shell = TerminalShell::sh;
    plan.interpreter = "/bin/sh";
  }
  // Must come last: shellWrapper reads completion, completionMarker, shell and interpreter from
  // the plan.
  plan.wrapperContent = shellWrapper(plan, command, request.parameter);
  return plan;
}

// Builds the script line by line: run the command as a child, create the marker, then exit or turn
// into an interactive shell. The interpreter, command, parameter, marker path and message go
// through shSingleQuoted, so the outer sh takes them as data and does not expand them.
std::string shellWrapper(const TerminalPlan& plan, std::string_view command,
                         const std::optional<std::string>& parameter) {
  bool pwsh = plan.shell == TerminalShell::PowerShell;
  const std::string variable(kParamsVariable);
  std::string out = "#!/bin/sh\n";
  // A caught INT is reset in the command, so Ctrl+C ends the command and the marker still follows.
  out += "trap : INT\n";
  // Whatever the terminal inherited, only the prepared parameter reaches the command.
  out += "unset " + variable + "\n";
  if (pwsh) {
    out +=
        shSingleQuoted(plan.interpreter) + " -NoLogo -NoProfile -Command " + shSingleQuoted(command) + "\n";
  } else {
    // Given to the command alone; the shell left open afterwards does not have it.
    std::string assignment = parameter ? variable + "=" + shSingleQuoted(*parameter) + " " : "";
    out += assignment + "/bin/sh -c " + shSingleQuoted(command) + "\n";
  }
  // Creates an empty file, whose existence is all the monitor checks. It runs whatever status the
  // command returned, as the script does not stop on errors.
  out += ": > " + shSingleQuoted(plan.completionMarker) + "\n";
  if (plan.completion == models::kClose) {
    out += "exit 0\n";
    return out;
  }
  // exec replaces the wrapper's sh with the interactive shell, so the window that stays open no
  // longer depends on the script, whose folder may be removed meanwhile.
  out += "printf '\\n%s\\n' " + shSingleQuoted(kLeftOpenMessage) + "\n";
  if (pwsh) {
    out += "exec " + shSingleQuoted(plan.interpreter) + " -NoLogo -NoProfile\n";
  } else {
    // An unset, empty or non-executable SHELL falls through to /bin/sh on the next line.
    out += "if [ -n \"${SHELL:-}\" ] && [ -x \"$SHELL\" ]; then exec \"$SHELL\"; fi\n";
    out += "exec /bin/sh\n";
  }
  return out;
}

// The order is the order of preference in Launch. The arguments are what the program expects
// before the command it should run.
const std::vector<TerminalEmulator>& terminalEmulators() {
  static const std::vector<TerminalEmulator> emulators = {
      {"x-terminal-emulator", {"-e"}},
      {"gnome-terminal", {"--"}},
      {"konsole", {"-e"}},
      {"xterm", {"-e"}},
  };
  return emulators;
}

// For xterm the result is -e, /bin/sh and the wrapper's path, as three separate arguments that
// need no quoting.
std::vector<std::string> terminalEmulatorArguments(const TerminalEmulator& emulator,
                                                   const std::string& wrapperPath) {
  std::vector<std::string> args = emulator.argsBeforeCommand;
  args.emplace_back("/bin/sh");
  args.push_back(wrapperPath);
  return args;
}

std::string terminalOpenFailure(TerminalShell shell) {
  if (shell == TerminalShell::PowerShell) {
    return "Quobex could not open a terminal window or PowerShell. Ensure PowerShell (pwsh) and a "
           "terminal program are available and try again.";
  }
  // The names repeat those in terminalEmulators(), so the two have to change together.
  return "Quobex could not open a terminal window. Ensure a terminal program (x-terminal-emulator, "
         "gnome-terminal, konsole or xterm) is available and try again.";
}

// A relative value is ignored, as it would depend on the current folder: /run/user/1000 gives
// /run/user/1000/QuobexTerminal, while run gives the one under tempDir.
fs::path terminalWorkspaceRoot(std::string_view xdgRuntimeDir, const fs::path& tempDir) {
  if (!xdgRuntimeDir.empty() && xdgRuntimeDir.front() == '/') {
    return fs::path(xdgRuntimeDir) / "QuobexTerminal";
  }
  return tempDir / "QuobexTerminal";
}

fs::path defaultTerminalWorkspaceRoot() {
  const char* xdg = std::getenv("XDG_RUNTIME_DIR");
  std::error_code ec;
  // The overload with an error code does not throw when the temporary folder is unusable; /tmp is
  // taken then.
  fs::path tmp = fs::temp_directory_path(ec);
  if (ec) tmp = "/tmp";
  return terminalWorkspaceRoot(xdg ? xdg : "", tmp);
}

LinuxTerminalLauncher::LinuxTerminalLauncher(std::shared_ptr<TerminalProcessStarter> starter, fs::path root,
                                             TerminalLauncherOptions options)
    : starter_(std::move(starter)), root_(std::move(root)), options_(std::move(options)) {
  // Must be set before the sweep below, which calls it.
  if (!options_.now) options_.now = [] { return std::chrono::system_clock::now(); };
  cleanupStaleWorkspaces();
}

// The stop request also ends the wait in monitorLoop. The join has to finish before the members
// go, because the thread uses them. Folders still being watched stay on disk for a later sweep.
LinuxTerminalLauncher::~LinuxTerminalLauncher() {
  monitor_.request_stop();
  if (monitor_.joinable()) monitor_.join();
}

ExecutionResult LinuxTerminalLauncher::Launch(const Context& ctx, const TerminalLaunchRequest& request) {
  if (ctx.done()) return failure(std::string(kTerminalCancelled));
  cleanupStaleWorkspaces();

  bool powershell = windowsPowerShellCommand(request.PreparedCommand, nullptr);
  std::string pwsh;
  if (powershell) {
    // Checked before the window opens: inside it a missing pwsh would go unnoticed.
    Result<std::string> found = starter_->LookPath("pwsh");
    if (!found || text::trimSpace(*found).empty()) {
      return failure(terminalOpenFailure(TerminalShell::PowerShell));
    }
    pwsh = *found;
  }

  Result<TerminalWorkspace> ws = createWorkspace(request, pwsh);
  if (!ws) return failure(ws.error().message);

  bool started = false;
  for (const TerminalEmulator& emulator : terminalEmulators()) {
    Result<std::string> path = starter_->LookPath(emulator.name);
    if (!path || text::trimSpace(*path).empty()) continue;
    // A program that is found but fails to start does not end the search; the next one is tried.
    if (starter_->Start(*path, terminalEmulatorArguments(emulator, ws->plan.wrapperPath))) {
      started = true;
      break;
    }
  }
  if (!started) {
    std::error_code ec;
    // No window was started, so nothing will write the marker and the folder can go at once.
    fs::remove_all(ws->directory, ec);
    return failure(terminalOpenFailure(ws->plan.shell));
  }

  monitorWorkspace(*ws);
  ExecutionResult r;
  // Success means that a terminal program was started; the command may still be running, and its
  // result is not known here.
  r.Success = true;
  r.ExecutionState = kExecutionLaunched;
  r.RunID = ws->runID;
  r.Output = std::string(kTerminalLaunchedOutput);
  r.FailureKind = kFailureNone;
  return r;
}

Result<TerminalWorkspace> LinuxTerminalLauncher::createWorkspace(const TerminalLaunchRequest& request,
                                                                 std::string_view pwshPath) {
  std::expected<UniqueFd, Refusal> rootFd = openRoot(root_, true);
  if (!rootFd) {
    // A refused root says why; any other problem gets the general advice.
    const std::string& why = rootFd.error().message;
    return fail(why.empty() ? std::string(kTerminalPrepareFailed) : why);
  }

  std::string runID;
  // mkdirat both tests and claims the name, so two launches cannot share a folder. Only a name
  // already in use leads to another number; other errors end the attempt at once.
  for (int attempt = 0;; ++attempt) {
    if (attempt == 10000) return fail(std::string(kTerminalPrepareFailed));
    runID = std::to_string(randomNumber());
    std::string name = std::string(kRunPrefix) + runID;
    if (mkdirat(rootFd->get(), name.c_str(), 0700) == 0) break;
    if (errno != EEXIST) return fail(std::string(kTerminalPrepareFailed));
  }
  std::string name = std::string(kRunPrefix) + runID;

  TerminalWorkspace ws;
  ws.runID = runID;
  ws.directory = root_ / name;
  ws.completionMarker = ws.directory / kMarkerName;
  ws.plan = newTerminalPlan(request, ws.directory, pwshPath);

  UniqueFd dirFd(openat(rootFd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  // The && chain stops at the first failure, so nothing is written through an invalid descriptor,
  // and a failure at any step removes the new folder.
  bool ok = dirFd.valid() && fchmod(dirFd.get(), 0700) == 0 &&
            writeScript(dirFd.get(), ws.plan.wrapperContent).has_value();
  if (!ok) {
    std::error_code ec;
    fs::remove_all(ws.directory, ec);
    return fail(std::string(kTerminalPrepareFailed));
  }
  return ws;
}

void LinuxTerminalLauncher::cleanupStaleWorkspaces() {
  // An empty root or a zero or negative staleAfter turns the sweep off.
  if (text::trimSpace(root_.native()).empty() || options_.staleAfter <= std::chrono::nanoseconds::zero()) {
    return;
  }
  // Never sweep inside a root that is not ours alone: it could lead anywhere.
  std::expected<UniqueFd, Refusal> rootFd = openRoot(root_, false);
  if (!rootFd) return;
  // fdopendir takes over the descriptor it gets and closedir closes it, but rootFd is still needed
  // for fstatat, so the listing works on a duplicate.
  int listFd = fcntl(rootFd->get(), F_DUPFD_CLOEXEC, 0);
  if (listFd < 0) return;
  DIR* dir = fdopendir(listFd);
  if (!dir) {
    // After a failed fdopendir the duplicate is still ours to close.
    close(listFd);
    return;
  }
  // Names are collected first and removed after closedir, so the folder does not change while it
  // is being read.
  std::vector<std::string> stale;
  auto cutoff =
      options_.now() - std::chrono::duration_cast<std::chrono::system_clock::duration>(options_.staleAfter);
  while (dirent* e = readdir(dir)) {
    std::string_view name = e->d_name;
    if (!name.starts_with(kRunPrefix)) continue;
    struct stat st {};
    // A link named run-7 is examined itself, not its target, and then skipped as no folder. An
    // entry that has vanished meanwhile is skipped too.
    if (fstatat(rootFd->get(), e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    if (!S_ISDIR(st.st_mode)) continue;
    // Equality counts as stale: with staleAfter at one hour, a folder last modified exactly an
    // hour ago goes.
    if (modificationTime(st) <= cutoff) stale.emplace_back(name);
  }
  closedir(dir);
  for (const std::string& name : stale) {
    std::error_code ec;
    fs::remove_all(root_ / name, ec);
  }
}

void LinuxTerminalLauncher::monitorWorkspace(const TerminalWorkspace& workspace) {
  // Either value at zero or below turns monitoring off; the folder then waits for the sweep.
  if (options_.cleanupPollInterval <= std::chrono::nanoseconds::zero() ||
      options_.cleanupTimeout <= std::chrono::nanoseconds::zero()) {
    return;
  }
  std::lock_guard lock(mu_);
  pending_.push_back(Watch{workspace.directory, workspace.completionMarker,
                           SteadyClock::now() + options_.cleanupTimeout, std::nullopt});
  if (!monitorRunning_) {
    // The previous monitor has already left its loop; only its thread is left to join.
    if (monitor_.joinable()) monitor_.join();
    monitorRunning_ = true;
    monitor_ = std::jthread([this](std::stop_token stop) { monitorLoop(stop); });
  }
  wake_.notify_all();
}

void LinuxTerminalLauncher::monitorLoop(std::stop_token stop) {
  // Belongs to the thread alone, so the file checks and removals below run without mu_ and do not
  // hold up a Launch that adds a folder.
  std::vector<Watch> watching;
  std::unique_lock lock(mu_);
  while (!stop.stop_requested()) {
    std::move(pending_.begin(), pending_.end(), std::back_inserter(watching));
    pending_.clear();
    if (watching.empty()) break;
    lock.unlock();

    auto now = SteadyClock::now();
    std::erase_if(watching, [&](Watch& w) {
      // Past its time limit a folder is left to the sweep, also during the grace period.
      if (now >= w.deadline) return true;
      std::error_code ec;
      // Set once, when the marker is first seen: with a grace period of 5 seconds and the marker
      // seen at 10, the folder goes at 15 unless its deadline comes first.
      if (!w.removeAt && fs::exists(w.marker, ec)) w.removeAt = now + options_.cleanupGracePeriod;
      if (w.removeAt && now >= *w.removeAt) {
        fs::remove_all(w.directory, ec);
        return true;
      }
      return false;
    });
    // Sleeps until the earliest event: with a poll interval of 2 seconds and a removal due in half
    // a second, it wakes for the removal.
    auto next = now + options_.cleanupPollInterval;
    for (const Watch& w : watching) {
      next = std::min(next, w.deadline);
      if (w.removeAt) next = std::min(next, *w.removeAt);
    }

    lock.lock();
    // pending_ is checked again under the lock because a folder may have been added during the
    // unlocked part. That call saw monitorRunning_ true and started no thread, so leaving now
    // would abandon its folder.
    if (watching.empty() && pending_.empty()) break;
    wake_.wait_until(lock, stop, next, [this] { return !pending_.empty(); });
  }
  // Every way out of the loop holds mu_, so monitorWorkspace sees either a thread that will still
  // read pending_ or one that has finished.
  monitorRunning_ = false;
}

std::shared_ptr<LinuxTerminalLauncher> newLinuxTerminalLauncher(
    std::shared_ptr<TerminalProcessStarter> starter, fs::path root, TerminalLauncherOptions options) {
  return std::make_shared<LinuxTerminalLauncher>(std::move(starter), std::move(root), std::move(options));
}

std::shared_ptr<TerminalLauncher> newTerminalLauncher(std::shared_ptr<TerminalProcessStarter> starter) {
  // Launch uses starter_ without a null check, so a missing one is replaced here.
  if (!starter) starter = std::make_shared<AbsentProcessStarter>();
  return newLinuxTerminalLauncher(std::move(starter), defaultTerminalWorkspaceRoot());
}

}  // namespace quobex::runner
