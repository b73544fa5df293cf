/*
 * Deletes the app's local data and finishes that work if it is cut short.
 * markLocalDataErasePending writes a marker file outside the per-user data folder;
 * resumePendingLocalDataErase finds it, repeats the deletions and removes it only once nothing has
 * failed. schedulePostExitCleanup starts a separate process with a process id and folder paths,
 * and runPostExitCleanupMode is the receiving end: it waits for that id, deletes the permitted
 * folders and then resumes a pending erase. EraseLocations carries the places involved, so a
 * caller can supply others than the real ones.
 */
#include "app/local_data/erase.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <system_error>
#include <thread>

#include "account/file_secret_protector.h"
#include "account/manager.h"
#include "account/token_store.h"
#include "backend/mode.h"
#include "base/files.h"
#include "base/text.h"
#include "runner/terminal_launcher.h"

namespace quobex::app {

namespace fs = std::filesystem;

namespace {

// The newline is part of the format: recordedDataDir takes the text after the first newline as the
// data folder.
constexpr char kMarkerFirstLine[] = "pending\n";

// The three credential files that the other backend mode keeps under their plain names.
constexpr std::array<std::pair<std::string_view, std::string_view>, 3> kPlainCredentialFiles{{
    {data_files::kAccountToken.name, "saved account session"},
    {data_files::kCloudHostToken.name, "Cloud host credential"},
    {data_files::kCloudDataKey.name, "Cloud encryption key"},
}};

// Looks at the entry itself, so a dangling symbolic link counts as existing. A missing file or
// parent gives false with ec clear; another error gives false with ec set, so callers must check
// ec before taking false as absence.
bool existsNoFollow(const fs::path& p, std::error_code& ec) {
  ec.clear();
  fs::file_status st = fs::symlink_status(p, ec);
  if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
    ec.clear();
    return false;
  }
  return !ec && fs::exists(st);
}

// Deleting needs no key, so no protector is opened for it.
Result<> deleteSecretFile(const fs::path& p) { return account::platformTokenStore(p, nullptr).Delete(); }

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) {
    if (!out.empty()) out += '\n';
    out += l;
  }
  return out;
}

// Keeps trying while op fails, every `every`, for at most `limit` from the first try.
template <class Op>
void retryWhileFailing(Op op, std::chrono::milliseconds every, std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!op()) {
    // Gives up before a sleep that would pass the deadline. With 500 ms steps and a 2000 ms limit,
    // an instant op runs at about 0, 500, 1000 and 1500 ms. The op runs at least once, even with a
    // zero limit.
    if (std::chrono::steady_clock::now() + every > deadline) return;
    std::this_thread::sleep_for(every);
  }
}

// The tray writes its icon here (src/platform/linux/tray_icon.cpp): $XDG_RUNTIME_DIR/quobex-host/icons,
// else the user's cache folder.
fs::path trayIconFolder() {
  for (const auto& [variable, underHome] :
       {std::pair{"XDG_RUNTIME_DIR", ""}, std::pair{"XDG_CACHE_HOME", ".cache"}}) {
    // A relative value is ignored, so the result never depends on the working directory through
    // these variables.
    if (const char* v = std::getenv(variable); v && *v == '/') return fs::path(v) / "quobex-host" / "icons";
    // The runtime folder has no fallback under HOME, so the search moves on to the cache folder.
    if (*underHome == '\0') continue;
    if (const char* home = std::getenv("HOME"); home && *home)
      return fs::path(home) / underHome / "quobex-host" / "icons";
  }
  return {};
}

}  // namespace

std::vector<localDataItem> localDataItems(const DataPaths& paths) {
  std::vector<localDataItem> out;
  // The plain names first (the other backend mode's files of the per-mode kind), then the
  // running mode's own names. The settings and schedule files are the App's, wherever they lie.
  for (const DataFile& f : data_files::kAll) {
    if (f.removedAtExit) continue;
    fs::path p = paths.file(f);
    if (f.name == data_files::kSettings.name) p = paths.configPath;
    if (f.name == data_files::kSchedules.name) p = paths.schedulesPath;
    out.push_back({std::string(f.label), std::move(p)});
  }
  for (const DataFile& f : data_files::kAll) {
    // A per-mode file therefore yields two items, one for each name, with separate labels.
    if (f.perMode()) out.push_back({std::string(f.modeLabel), paths.file(f, backend::kCloudflare)});
  }
  return out;
}

EraseLocations EraseLocations::current() {
  return {.userConfigDir = app::userConfigDir(),
          .webView = webViewDataFolders(),
          .secretKey = account::defaultSecretKeyPath(),
          .terminalWorkspaces = runner::defaultTerminalWorkspaceRoot(),
          .trayIcons = trayIconFolder()};
}

fs::path EraseLocations::perUserDataDir() const {
  // Without this check an empty config folder would turn the result into a relative path, resolved
  // against the working directory.
  if (text::trimSpace(userConfigDir.string()).empty()) return {};
  return userConfigDir / std::string(kPerUserDataFolderName);
}

// Gives paths one spelling so that they can be compared: /a/./b/../c/ becomes /a/c. The work is on
// the text alone, so symbolic links are not resolved. Blank input gives an empty path, and the
// root keeps its slash.
fs::path cleanPath(const fs::path& p) {
  std::string s(text::trimSpace(p.string()));
  if (s.empty()) return {};
  fs::path out = fs::path(s).lexically_normal();
  std::string t = out.string();
  while (t.size() > 1 && t.back() == '/') t.pop_back();
  return t;
}

// Keeps the first occurrence of each cleaned path, in input order. For example /a/b/, /a/./b and /
// give just /a/b.
std::vector<fs::path> uniqueSafeCleanupPaths(const std::vector<fs::path>& paths) {
  std::vector<fs::path> out;
  for (const auto& p : paths) {
    fs::path c = cleanPath(p);
    if (c.empty() || c == "." || c == "/") continue;
    if (std::find(out.begin(), out.end(), c) != out.end()) continue;
    out.push_back(std::move(c));
  }
  return out;
}

bool isDedicatedLocalDataDirectory(const fs::path& dir, const EraseLocations& where) {
  const fs::path perUser = where.perUserDataDir();
  // With no per-user folder known, nothing counts as dedicated; otherwise an empty dir would equal
  // the empty folder.
  if (perUser.empty()) return false;
  return cleanPath(dir) == cleanPath(perUser);
}

// Permits exact matches only: the per-user data folder or a web view folder. A parent or a
// subfolder of one of these is refused.
bool isAllowedPostExitCleanupPath(const fs::path& p, const EraseLocations& where) {
  if (isDedicatedLocalDataDirectory(p, where)) return true;
  const fs::path c = cleanPath(p);
  if (c.empty()) return false;
  for (const auto& allowed : uniqueSafeCleanupPaths(platformLocalCachePaths(where))) {
    if (c == allowed) return true;
  }
  return false;
}

// Recovery also accepts the per-user folder named by its caller, which need not be the one derived
// from where.
bool isAllowedRecoveryCleanupPath(const fs::path& p, const fs::path& perUserDir,
                                  const EraseLocations& where) {
  const fs::path c = cleanPath(p);
  if (!c.empty() && c != "/" && c == cleanPath(perUserDir)) return true;
  return isAllowedPostExitCleanupPath(p, where);
}

std::vector<fs::path> platformLocalCachePaths(const EraseLocations& where) {
  std::vector<fs::path> out;
  if (!where.webView.data.empty()) out.push_back(where.webView.data);
  if (!where.webView.cache.empty()) out.push_back(where.webView.cache);
  return out;
}

std::vector<fs::path> postExitCleanupPaths(const fs::path& dataDir, const EraseLocations& where) {
  std::vector<fs::path> out = platformLocalCachePaths(where);
  // A data folder elsewhere may hold the user's own files, so it is not offered for deletion as a
  // whole.
  if (isDedicatedLocalDataDirectory(dataDir, where)) out.push_back(dataDir);
  return out;
}

// A path that is already gone counts as success, which lets an interrupted erase be repeated.
// Symbolic links are removed themselves, not what they point to.
Result<> removeLocalDataItem(const fs::path& p) {
  const fs::path c = cleanPath(p);
  if (c.empty() || c == "." || c == "/") return fail(std::string(kUnsafePathError));
  std::error_code ec;
  fs::remove_all(c, ec);
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return fail("remove " + c.string() + ": " + ec.message());
  }
  return {};
}

std::vector<std::string> removeOutsideItems(const EraseLocations& where, const ItemRemover& remove) {
  std::vector<std::string> failures;
  auto one = [&](std::string_view label, const fs::path& p) {
    if (p.empty()) return;
    if (auto r = remove(p); !r) failures.push_back(std::string(label) + ": " + r.error().message);
  };
  one("secret store key", where.secretKey);
  one("tray icon", where.trayIcons);
  // The root may lie in the shared temporary folder: only this user's own folder is ours.
  if (!where.terminalWorkspaces.empty()) {
    struct stat st;
    // Using lstat means that a symbolic link in place of the folder fails the directory test and
    // is left alone, as is a folder owned by another user.
    if (::lstat(where.terminalWorkspaces.c_str(), &st) == 0 && S_ISDIR(st.st_mode) &&
        st.st_uid == ::geteuid()) {
      one("terminal workspaces", where.terminalWorkspaces);
    }
  }
  return failures;
}

void removeEmptyMadeFolders(const EraseLocations& where) {
  std::vector<fs::path> folders;
  for (const fs::path& p : {where.secretKey, where.webView.data, where.webView.cache, where.trayIcons}) {
    // The path is cleaned first because parent_path of a path ending in a slash would return the
    // same folder.
    if (!p.empty()) folders.push_back(cleanPath(p).parent_path());
  }
  // The icons folder goes ahead of its parent, which could not be empty while the icons folder is
  // still in it.
  if (!where.trayIcons.empty()) folders.insert(folders.begin(), cleanPath(where.trayIcons));
  for (const auto& dir : uniqueSafeCleanupPaths(folders)) {
    std::error_code ec;
    // Only an empty folder goes; anything another program put there keeps it.
    if (fs::is_directory(fs::symlink_status(dir, ec))) fs::remove(dir, ec);
  }
}

// The marker sits directly in the user config folder, not in the per-user data folder, so deleting
// the latter does not lose the record of unfinished work.
Result<fs::path> pendingLocalDataEraseMarkerPath(const EraseLocations& where) {
  if (text::trimSpace(where.userConfigDir.string()).empty())
    return fail("user config directory is unavailable");
  return where.userConfigDir / std::string(kEraseMarkerName);
}

Result<> markLocalDataErasePending(const EraseLocations& where, const fs::path& dataDir) {
  auto marker = pendingLocalDataEraseMarkerPath(where);
  if (!marker) return std::unexpected(marker.error());
  std::error_code ec;
  // An existing marker is left as it is, so the data folder recorded first stays recorded.
  if (existsNoFollow(*marker, ec)) return {};
  if (ec) return fail("stat " + marker->string() + ": " + ec.message());
  std::string content = kMarkerFirstLine;
  // Only a data folder elsewhere needs recording, since recovery works out the per-user one
  // itself. The file then holds two lines, such as pending and /srv/data. The path is made
  // absolute because recovery may run from another working directory.
  if (!isDedicatedLocalDataDirectory(dataDir, where)) {
    std::error_code aec;
    fs::path abs = fs::absolute(cleanPath(dataDir), aec);
    content += (aec ? cleanPath(dataDir) : cleanPath(abs)).string() + "\n";
  }
  return files::writeAtomic(*marker, content,
                            {.mode = 0600,
                             .createDir = true,
                             .dirMode = files::kPrivateDirMode,
                             .tempPrefix = std::string(kEraseMarkerName) + "-",
                             .tempSuffix = ""});
}

// For "pending\n/srv/data\n" the first newline is at index 7, and the text from index 8 up to the
// next newline gives /srv/data. A marker with only its first line gives an empty path. The final
// newline is optional.
fs::path recordedDataDir(std::string_view markerText) {
  const auto first = markerText.find('\n');
  if (first == std::string_view::npos) return {};
  std::string_view rest = markerText.substr(first + 1);
  rest = rest.substr(0, rest.find('\n'));
  return cleanPath(fs::path(std::string(text::trimSpace(rest))));
}

// Carries on after a failure and collects the messages, so one stubborn item does not keep the
// others from being deleted. The marker goes last and only if no message was collected; otherwise
// it stays for another attempt.
Result<> completePendingLocalDataErase(const fs::path& markerPath, const fs::path& perUserDir,
                                       const std::vector<fs::path>& cleanupPaths, const fs::path& recorded,
                                       const EraseLocations& where, const ItemRemover& remove) {
  std::vector<std::string> failures;
  for (const auto& [name, label] : kPlainCredentialFiles) {
    if (auto r = deleteSecretFile(perUserDir / std::string(name)); !r) {
      failures.push_back(std::string(label) + ": " + r.error().message);
    }
  }
  for (const auto& p : uniqueSafeCleanupPaths(cleanupPaths)) {
    if (!isAllowedRecoveryCleanupPath(p, perUserDir, where)) {
      failures.push_back("unsafe recovery cleanup path: " + p.string());
      continue;
    }
    if (auto r = remove(p); !r) failures.push_back(p.string() + ": " + r.error().message);
  }
  // The items an erase could not remove from a data folder elsewhere; that folder itself is the
  // user's (beside the program or the working folder) and stays.
  if (!recorded.empty() && recorded != cleanPath(perUserDir)) {
    // A relative path would now resolve against this process's working directory, so it is
    // reported as a failure, as is the root.
    if (!recorded.is_absolute() || recorded == "/") {
      failures.push_back("unsafe recovery cleanup path: " + recorded.string());
    } else {
      for (const auto& item : localDataItems(dataPathsIn(recorded))) {
        if (auto r = remove(item.path); !r) failures.push_back(item.label + ": " + r.error().message);
      }
    }
  }
  for (auto& f : removeOutsideItems(where, remove)) failures.push_back(std::move(f));
  removeEmptyMadeFolders(where);
  if (!failures.empty()) return fail(joinLines(failures));
  std::error_code ec;
  // remove returns false without an error when the marker is already gone, and that counts as
  // done.
  if (!fs::remove(markerPath, ec) && ec && ec != std::errc::no_such_file_or_directory) {
    return fail("remove " + markerPath.string() + ": " + ec.message());
  }
  return {};
}

// The first field says whether there was something to attempt. No marker gives false with success,
// while a marker that cannot be checked gives true with an error, so that runPostExitCleanupMode
// tries again.
PendingEraseOutcome resumePendingLocalDataErase(const EraseLocations& where, const ItemRemover& remove) {
  auto marker = pendingLocalDataEraseMarkerPath(where);
  if (!marker) return {false, std::unexpected(marker.error())};
  std::error_code ec;
  if (!existsNoFollow(*marker, ec)) {
    if (ec) return {true, fail("stat " + marker->string() + ": " + ec.message())};
    return {false, {}};
  }
  const fs::path perUser = where.perUserDataDir();
  // A marker that cannot be read still finishes the per-user folder.
  auto text = files::readFile(*marker);
  const fs::path recorded = text ? recordedDataDir(*text) : fs::path();
  std::vector<fs::path> paths = platformLocalCachePaths(where);
  paths.push_back(perUser);
  return {true, completePendingLocalDataErase(*marker, perUser, paths, recorded, where,
                                              remove ? remove : ItemRemover(removeLocalDataItem))};
}

// With the program path put in front, this is the layout runPostExitCleanupMode reads: switch at
// index 1, process id at 2, folders from 3 on.
std::vector<std::string> postExitCleanupArguments(int pid, const std::vector<fs::path>& paths) {
  std::vector<std::string> out{std::string(kPostExitCleanupSwitch), std::to_string(pid)};
  for (const auto& p : paths) out.push_back(p.string());
  return out;
}

Result<> schedulePostExitCleanup(const std::vector<fs::path>& paths, const CleanupLaunch& launch) {
  const std::vector<fs::path> safe = uniqueSafeCleanupPaths(paths);
  // With nothing left to delete no process is started, and that is a success.
  if (safe.empty()) return {};
  fs::path exe = launch.executable;
  if (exe.empty()) {
    std::error_code ec;
    exe = fs::read_symlink("/proc/self/exe", ec);
    if (ec) return fail("readlink /proc/self/exe: " + ec.message());
  }
  std::vector<std::string> args = postExitCleanupArguments(launch.pid > 0 ? launch.pid : getpid(), safe);
  args.insert(args.begin(), exe.string());
  // These pointers refer into the strings of args, so args must not change from here on. Building
  // the array before the fork also keeps allocation out of the child.
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Reports an exec failure of the grandchild back through a close-on-exec pipe.
  int report[2];
  if (pipe2(report, O_CLOEXEC) != 0) return fail(std::string("pipe: ") + std::strerror(errno));
  // Two forks, so that the clean-up process is nobody's child here: it outlives this process and
  // never stays behind as a zombie of it.
  const pid_t middle = fork();
  if (middle < 0) {
    const int err = errno;
    close(report[0]);
    close(report[1]);
    return fail(std::string("fork: ") + std::strerror(err));
  }
  if (middle == 0) {
    // A new session detaches the clean-up process from this one's terminal and process group, so
    // signals sent to that group do not reach it.
    setsid();
    const pid_t child = fork();
    // _exit skips the exit handlers and stream flushing inherited from the parent, which must not
    // run a second time in the copy.
    if (child != 0) _exit(child < 0 ? 1 : 0);
    const int devnull = open("/dev/null", O_RDWR);
    if (devnull >= 0) {
      dup2(devnull, 0);
      dup2(devnull, 1);
      dup2(devnull, 2);
    }
    // Nothing of this process (the listening socket, phones' connections) reaches the clean-up
    // process but the report pipe, moved to descriptor 3.
    int reportFd = report[1];
    if (reportFd != 3) {
      reportFd = dup2(report[1], 3) == 3 ? 3 : report[1];
      // dup2 does not copy the close-on-exec flag. Without setting it again the pipe would stay
      // open after a successful exec, and the parent's read would block until the clean-up process
      // ended.
      if (reportFd == 3) fcntl(3, F_SETFD, FD_CLOEXEC);
    }
    if (reportFd == 3) {
      close_range(4, ~0U, 0);
    } else {
      for (int fd = 3; fd < 1024; ++fd) {
        if (fd != reportFd) close(fd);
      }
    }
    // Success closes the pipe and the parent reads zero bytes; failure returns here and sends
    // errno through it.
    execv(argv[0], argv.data());
    const int err = errno;
    (void)!write(reportFd, &err, sizeof err);
    _exit(127);
  }
  // The parent's own write end must be closed, or the read below would never see the end of the
  // pipe.
  close(report[1]);
  int status = 0;
  while (waitpid(middle, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = read(report[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  close(report[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return fail("fork: the clean-up process could not start");
  if (n == static_cast<ssize_t>(sizeof err)) return fail("exec " + exe.string() + ": " + std::strerror(err));
  return {};
}

// Returns false when the arguments do not ask for clean-up, and true once the switch is
// recognised, even if the process id is unusable and nothing was deleted.
bool runPostExitCleanupMode(const std::vector<std::string>& args, const PostExitCleanupOptions& options) {
  if (args.size() < 3 || args[1] != kPostExitCleanupSwitch) return false;
  int pid = 0;
  const std::string& text = args[2];
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), pid);
  // The whole text must be a positive number: 12x stops before the x and is refused, as are 0 and
  // -5.
  if (ec != std::errc() || end != text.data() + text.size() || pid <= 0) return true;

  // The outcome of the wait is ignored, so the deletions are tried whatever it was; the retries
  // cover files still in use.
  auto probe = options.probe ? options.probe : systemProcessProbe();
  (void)waitForProcessExit(*probe, pid, options.waitLimit, options.waitPoll);

  const EraseLocations where = options.where ? *options.where : EraseLocations::current();
  std::vector<fs::path> paths(args.begin() + 3, args.end());
  for (const auto& p : uniqueSafeCleanupPaths(paths)) {
    // The paths came from the command line, so they are checked again against the locations known
    // here, and others are skipped silently.
    if (!isAllowedPostExitCleanupPath(p, where)) continue;
    retryWhileFailing([&] { return removeLocalDataItem(p).has_value(); }, options.retryEvery,
                      options.retryFor);
  }
  // Runs after the folders so that a pending marker can be cleared. It stops when no erase is
  // pending or when one completes, and otherwise retries within the limit.
  retryWhileFailing(
      [&] {
        PendingEraseOutcome o = resumePendingLocalDataErase(where);
        return !o.attempted || o.result.has_value();
      },
      options.retryEvery, options.retryFor);
  return true;
}

namespace {

// Adapts account::Manager to the account steps of an erase. It holds only a reference, so the
// manager must outlive this object.
class ManagerEraseAccount : public EraseAccount {
 public:
  explicit ManagerEraseAccount(account::Manager& manager) : manager_(manager) {}
  Result<bool> hasStoredSession() override { return manager_.HasStoredSession(); }
  // Being signed in is not enough: the snapshot must also contain the user.
  bool identified() override {
    account::State s = manager_.Snapshot();
    return s.isSignedIn && s.user.has_value();
  }
  Result<> verifyCurrentPassword(const std::string& password) override {
    auto r = manager_.VerifyCurrentPassword(Context::background(), password);
    if (!r) return fail(r.error().message);
    return {};
  }
  Result<> deleteStoredSession() override { return manager_.DeleteStoredSession(); }

 private:
  account::Manager& manager_;
};

}  // namespace

// The pointer is dereferenced at once, so it must not be null.
std::shared_ptr<EraseAccount> accountEraseSteps(account::Manager* manager) {
  return std::make_shared<ManagerEraseAccount>(*manager);
}

}  // namespace quobex::app
