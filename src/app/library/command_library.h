// The command library: ready-made commands and sensors the page's editor copies from. Two
// sources: a built-in table (tables.h) and one entry per installed application, found by a
// background scan (InstalledAppSource) and kept in "command-library-apps.json" so that the list is
// there at once after a restart. Nothing here runs an entry.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "base/json.h"
#include "base/thread_owner.h"

namespace quobex::app {

inline constexpr std::string_view kInstalledAppsCategory = "Apps & URLs";
inline constexpr auto kInstalledAppScanLimit = std::chrono::seconds(15);

struct CommandLibraryItem {
  std::string category;
  std::string name;
  std::string command;
  std::string voice;
  std::string kind;
  bool allowParameters = false;
  std::string executionMode;
  std::string terminalCompletionBehavior;
  std::string details;

  friend bool operator==(const CommandLibraryItem&, const CommandLibraryItem&) = default;
};

constexpr auto jsonFields(std::type_identity<CommandLibraryItem>) {
  using json::Emit;
  using json::field;
  using I = CommandLibraryItem;
  return std::tuple{
      field("category", &I::category),
      field("name", &I::name),
      field("command", &I::command),
      field("voice", &I::voice),
      field("kind", &I::kind),
      field("allowParameters", &I::allowParameters),
      field("executionMode", &I::executionMode, Emit::NotEmpty),
      field("terminalCompletionBehavior", &I::terminalCompletionBehavior, Emit::NotEmpty),
      field("details", &I::details),
  };
}

// Library order, stable: commands before every other kind; then by category, name and command
// text, each lower-cased and compared byte by byte.
void sortLibrary(std::vector<CommandLibraryItem>& items);

// The installed applications, as library entries in the order found (the library sorts them).
class InstalledAppSource {
 public:
  virtual ~InstalledAppSource() = default;
  // ctx carries the scan's time limit; a scan that notices it may stop early.
  virtual Result<std::vector<CommandLibraryItem>> scan(const Context& ctx) = 0;
};

struct CommandLibraryOptions {
  std::filesystem::path cachePath;
  std::shared_ptr<InstalledAppSource> source;  // none: no installed applications, no scan
  std::chrono::nanoseconds scanLimit = kInstalledAppScanLimit;
  // The built-in table; the platform's (platformCommandLibraryItems) when empty.
  std::vector<CommandLibraryItem> builtIns;
  // True while no data file may be written (a local data erase runs): the cache is left alone.
  std::function<bool()> writesSuspended;
};

class CommandLibrary {
 public:
  explicit CommandLibrary(CommandLibraryOptions options);
  ~CommandLibrary();

  // The built-in entries and the installed-application entries, in library order. Never fails.
  Result<std::vector<CommandLibraryItem>> GetCommandLibrary();
  // Starts a scan in the background unless one is running; returns at once. Never fails.
  Result<> RefreshCommandLibrary();
  // At start-up: the cached entries become the installed-application list. A missing or damaged
  // cache changes nothing.
  void loadCommandLibraryCache();

  // Stops the running scan (its result is dropped), waits for its thread and refuses new scans.
  void close();

  // Scans that have ended (failed or not) since construction; a test waits on this.
  std::size_t finishedScans() const;
  bool waitForFinishedScans(std::size_t count, std::chrono::milliseconds limit) const;
  // Once the suspension check says yes, waits for a cache write that began before it; no cache
  // write starts after this returns.
  void fenceCacheWrites();

 private:
  void runScan();
  std::vector<CommandLibraryItem> installedItems() const;

  const CommandLibraryOptions options_;
  const Context stop_ = Context::withCancel(Context::background());  // fired by close

  mutable std::shared_mutex libraryMu_;  // guards installed_
  std::vector<CommandLibraryItem> installed_;

  std::mutex cacheWriteMu_;    // the suspension check and the cache write it allows
  mutable std::mutex scanMu_;  // guards scanRunning_ and finished_
  mutable std::condition_variable scanEnded_;
  bool scanRunning_ = false;
  std::size_t finished_ = 0;

  // Last, so that the scan's thread ends before anything it uses.
  ThreadOwner threads_{"quobex-library"};
};

// The cache file's bytes for a list: compact JSON.
std::string encodeLibraryCache(const std::vector<CommandLibraryItem>& items);
// Writes the cache atomically (mode 0600, folder 0700 when missing).
Result<> saveCommandLibraryCache(const std::filesystem::path& path,
                                 const std::vector<CommandLibraryItem>& items);

}  // namespace quobex::app
