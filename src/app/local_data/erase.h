// Erasing everything the host keeps on this computer: the data items and their order, the safety
// rules for what may be removed, the marker that lets an erase cut short finish at the next start,
// and the clean-up process that removes the web view's data and the per-user data folder once the
// program has ended. The App's three operations (app.h) use these.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/local_data/paths.h"
#include "app/local_data/web_view_data.h"
#include "app/single_instance/process_probe.h"
#include "base/error.h"

namespace quobex::account {
class Manager;
}

namespace quobex::app {

inline constexpr std::string_view kPostExitCleanupSwitch = "--quobex-cleanup-after-exit";
inline constexpr std::string_view kEraseMarkerName = ".quobexhost-erase-pending";
inline constexpr std::string_view kPerUserDataFolderName = "QuobexHost";
inline constexpr std::string_view kUnsafePathError = "refusing to remove an unsafe path";

struct localDataItem {
  std::string label;
  std::filesystem::path path;
};

// What the erase removes from a data folder, in its order: every file of data_files::kAll but the
// lock, the per-mode ones under the plain name and then under the running mode's.
std::vector<localDataItem> localDataItems(const DataPaths& paths);

// Where the erase and the clean-up look: the user's configuration folder, the web view's folders
// and what the program keeps outside the data folder. Tests give their own; current() reads the
// environment. An empty path is skipped.
struct EraseLocations {
  std::filesystem::path userConfigDir;
  WebViewDataFolders webView;
  // The file secret protector's per-user key.
  std::filesystem::path secretKey;
  // The terminal launcher's workspace root; removed only when it is a folder of this user's.
  std::filesystem::path terminalWorkspaces;
  // The tray's icon folder.
  std::filesystem::path trayIcons;

  static EraseLocations current();
  // userConfigDir / "QuobexHost"; empty when the configuration folder is unknown.
  std::filesystem::path perUserDataDir() const;
};

// Trimmed and lexically cleaned, without a trailing separator ("/" stays "/").
std::filesystem::path cleanPath(const std::filesystem::path& p);
// Cleaned, without empty paths, ".", "/" and repeats; the order stays.
std::vector<std::filesystem::path> uniqueSafeCleanupPaths(const std::vector<std::filesystem::path>& paths);
// Paths on Linux are compared byte for byte.
bool isDedicatedLocalDataDirectory(const std::filesystem::path& dir, const EraseLocations& where);
bool isAllowedPostExitCleanupPath(const std::filesystem::path& p, const EraseLocations& where);
bool isAllowedRecoveryCleanupPath(const std::filesystem::path& p, const std::filesystem::path& perUserDir,
                                  const EraseLocations& where);
// The web view's data and cache folders that are known.
std::vector<std::filesystem::path> platformLocalCachePaths(const EraseLocations& where);
// The web view's folders, then the data folder when it is the per-user one.
std::vector<std::filesystem::path> postExitCleanupPaths(const std::filesystem::path& dataDir,
                                                        const EraseLocations& where);

// Removes a file or a folder with everything in it; a missing path counts as removed.
Result<> removeLocalDataItem(const std::filesystem::path& p);
using ItemRemover = std::function<Result<>(const std::filesystem::path&)>;

// What the program keeps outside the data folder, removed by the erase and again by its completion
// (something may make them again before the program ends): one failure line per item that stays.
std::vector<std::string> removeOutsideItems(const EraseLocations& where, const ItemRemover& remove);
// The folders the program made for those items and the web view's, removed when they are empty.
void removeEmptyMadeFolders(const EraseLocations& where);

Result<std::filesystem::path> pendingLocalDataEraseMarkerPath(const EraseLocations& where);
// Writes the marker atomically unless it exists. A data folder other than the per-user one is
// recorded on its second line, so that the next start retries the items left there.
Result<> markLocalDataErasePending(const EraseLocations& where, const std::filesystem::path& dataDir);
// The data folder a marker names; empty for the per-user folder.
std::filesystem::path recordedDataDir(std::string_view markerText);

struct PendingEraseOutcome {
  bool attempted = false;
  Result<> result;
};
PendingEraseOutcome resumePendingLocalDataErase(const EraseLocations& where = EraseLocations::current(),
                                                const ItemRemover& remove = removeLocalDataItem);
// recorded: a data folder elsewhere that the marker names (empty for none); its items are removed
// by name, the folder itself stays.
Result<> completePendingLocalDataErase(const std::filesystem::path& markerPath,
                                       const std::filesystem::path& perUserDir,
                                       const std::vector<std::filesystem::path>& cleanupPaths,
                                       const std::filesystem::path& recorded, const EraseLocations& where,
                                       const ItemRemover& remove = removeLocalDataItem);

// The clean-up process's command line after the program: the switch, the process ID, the paths.
std::vector<std::string> postExitCleanupArguments(int pid, const std::vector<std::filesystem::path>& paths);

struct CleanupLaunch {
  std::filesystem::path executable;  // this program when empty
  int pid = 0;                       // this process when 0
};
// Starts the clean-up process, detached: it outlives this process and is never waited for.
Result<> schedulePostExitCleanup(const std::vector<std::filesystem::path>& paths,
                                 const CleanupLaunch& launch = {});

struct PostExitCleanupOptions {
  std::shared_ptr<const ProcessProbe> probe;  // the system's when null
  std::chrono::milliseconds waitLimit{20'000};
  std::chrono::milliseconds waitPoll{100};
  std::chrono::milliseconds retryEvery{250};
  std::chrono::milliseconds retryFor{10'000};
  std::optional<EraseLocations> where;  // the environment's when unset
};
// args: the whole command line, program first. True when this process is the clean-up process and
// must end.
bool runPostExitCleanupMode(const std::vector<std::string>& args, const PostExitCleanupOptions& options = {});

// The account's part of the erase: the saved session and the password check.
class EraseAccount {
 public:
  virtual ~EraseAccount() = default;
  virtual Result<bool> hasStoredSession() = 0;
  // Signed in with a known user.
  virtual bool identified() = 0;
  virtual Result<> verifyCurrentPassword(const std::string& password) = 0;
  virtual Result<> deleteStoredSession() = 0;
};

// The account steps over a manager that outlives them.
std::shared_ptr<EraseAccount> accountEraseSteps(account::Manager* manager);

// The rest of what the erase does through objects the App does not own itself.
class LocalDataEraseSteps {
 public:
  virtual ~LocalDataEraseSteps() = default;
  virtual void cancelRecoveryMonitor() = 0;
  // Sends the relay's offline notice and stops the relay, within what is left of the stop limit.
  virtual void takeRelayOffline(std::chrono::milliseconds left) = 0;
  // The relay's stored host token and data key.
  virtual Result<> deleteRelaySecrets() = 0;
  virtual void clearProfile() = 0;
};

// The erase's seams for tests; the program leaves them unset.
struct LocalDataEraseOptions {
  // The App's own (over its account manager, profile and relay) when null.
  std::shared_ptr<EraseAccount> account;
  std::shared_ptr<LocalDataEraseSteps> steps;
  std::function<std::chrono::steady_clock::time_point()> clock;  // steady_clock::now when empty
  std::optional<EraseLocations> where;                           // the environment's when unset
  ItemRemover remove;                                            // removeLocalDataItem when empty
  // Starts the clean-up process; schedulePostExitCleanup when empty.
  std::function<Result<>(const std::vector<std::filesystem::path>&)> scheduleCleanup;
  std::chrono::milliseconds quitDelay{150};
};

}  // namespace quobex::app
