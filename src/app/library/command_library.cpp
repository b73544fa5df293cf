#include "app/library/command_library.h"

#include <algorithm>

#include "app/library/tables.h"
#include "base/files.h"
#include "base/text.h"
#include "models/command.h"

namespace quobex::app {

void sortLibrary(std::vector<CommandLibraryItem>& items) {
  struct Keyed {
    bool command;
    std::string category, name, text;
    CommandLibraryItem item;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(items.size());
  for (auto& it : items) {
    keyed.push_back({it.kind == models::kKindCommand, text::toLower(it.category), text::toLower(it.name),
                     text::toLower(it.command), std::move(it)});
  }
  std::stable_sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    if (a.command != b.command) return a.command;
    return std::tie(a.category, a.name, a.text) < std::tie(b.category, b.name, b.text);
  });
  items.clear();
  for (auto& k : keyed) items.push_back(std::move(k.item));
}

std::string encodeLibraryCache(const std::vector<CommandLibraryItem>& items) { return json::encode(items); }

Result<> saveCommandLibraryCache(const std::filesystem::path& path,
                                 const std::vector<CommandLibraryItem>& items) {
  auto written = files::writeAtomic(path, encodeLibraryCache(items),
                                    {.mode = 0600, .createDir = true, .dirMode = files::kPrivateDirMode});
  if (!written) return std::unexpected(written.error().wrap("replace command library cache"));
  return {};
}

CommandLibrary::CommandLibrary(CommandLibraryOptions options)
    : options_([&] {
        if (options.builtIns.empty()) options.builtIns = platformCommandLibraryItems();
        return std::move(options);
      }()) {}

CommandLibrary::~CommandLibrary() { close(); }

void CommandLibrary::close() {
  stop_.cancel("the application is stopping");
  threads_.close();
}

std::vector<CommandLibraryItem> CommandLibrary::installedItems() const {
  std::shared_lock lock(libraryMu_);
  return installed_;
}

Result<std::vector<CommandLibraryItem>> CommandLibrary::GetCommandLibrary() {
  std::vector<CommandLibraryItem> all = options_.builtIns;
  std::vector<CommandLibraryItem> apps = installedItems();
  all.insert(all.end(), std::make_move_iterator(apps.begin()), std::make_move_iterator(apps.end()));
  sortLibrary(all);
  return all;
}

void CommandLibrary::loadCommandLibraryCache() {
  auto text = files::readFile(options_.cachePath);
  if (!text) return;
  auto items = json::decode<std::vector<CommandLibraryItem>>(*text);
  if (!items) return;
  sortLibrary(*items);
  std::unique_lock lock(libraryMu_);
  installed_ = std::move(*items);
}

Result<> CommandLibrary::RefreshCommandLibrary() {
  if (!options_.source) return {};
  {
    std::lock_guard lock(scanMu_);
    if (scanRunning_) return {};
    scanRunning_ = true;
  }
  if (!threads_.start([this] { runScan(); })) {
    // Closed, or no thread to be had: the next request tries again.
    std::lock_guard lock(scanMu_);
    scanRunning_ = false;
    ++finished_;
    scanEnded_.notify_all();
  }
  return {};
}

void CommandLibrary::runScan() {
  const Context ctx = Context::withTimeout(stop_, options_.scanLimit);
  Result<std::vector<CommandLibraryItem>> found = options_.source->scan(ctx);
  // Whatever the scan gave, past the limit it counts as timed out; after close it is dropped.
  if (ctx.done()) found = fail("installed application scan timed out", ErrorKind::Timeout);
  if (found && !stop_.done()) {
    sortLibrary(*found);
    {
      std::unique_lock lock(libraryMu_);
      installed_ = *found;
    }
    // The list in memory is what matters; the cache only speeds up the next start.
    std::lock_guard write(cacheWriteMu_);
    if (!options_.writesSuspended || !options_.writesSuspended())
      (void)saveCommandLibraryCache(options_.cachePath, *found);
  }
  std::lock_guard lock(scanMu_);
  scanRunning_ = false;
  ++finished_;
  scanEnded_.notify_all();
}

void CommandLibrary::fenceCacheWrites() { std::lock_guard write(cacheWriteMu_); }

std::size_t CommandLibrary::finishedScans() const {
  std::lock_guard lock(scanMu_);
  return finished_;
}

bool CommandLibrary::waitForFinishedScans(std::size_t count, std::chrono::milliseconds limit) const {
  std::unique_lock lock(scanMu_);
  return scanEnded_.wait_for(lock, limit, [&] { return finished_ >= count; });
}

}  // namespace quobex::app
