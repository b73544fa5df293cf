/*
 * Settles which folder the settings and schedules paths point into. resolveDataPaths runs the
 * candidates through isOurSettingsFile in order, and the first match ends the search before
 * userConfigDir is asked. These functions only compute paths and read a possible settings file;
 * they create nothing.
 */
#include "app/data_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/text.h"
#include "config/config.h"

namespace quobex::app {

std::vector<std::filesystem::path> configDirCandidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (auto wd = std::filesystem::current_path(ec); !ec) out.push_back(wd);
  // A successful call clears ec, so a failed working folder lookup above does not cost the
  // executable's candidates.
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = exe.parent_path();
    out.push_back(dir.lexically_normal());
    // For /opt/q/build/bin/app the two candidates are /opt/q/build/bin and /opt/q.
    out.push_back((dir / ".." / "..").lexically_normal());
  }
  return out;
}

namespace {

// Far larger than any settings file of ours; a bigger "config.json" is someone else's.
constexpr std::size_t kLargestSettingsFile = 64ull << 20;

}  // namespace

bool isOurSettingsFile(const std::filesystem::path& path) {
  auto bytes = files::readFile(path, kLargestSettingsFile);
  if (!bytes) return false;
  auto doc = json::parse(*bytes);
  if (!doc || !doc->is_object()) return false;
  bool found = false;
  // Walks the field list of config::Config at compile time, so a new settings field is recognised
  // here without a change. Once one key is found, the || skips the remaining lookups.
  std::apply(
      [&](const auto&... f) {
        ((found = found || json::findMember(doc->get_object(), f.key) != nullptr), ...);
      },
      jsonFields(std::type_identity<config::Config>{}));
  return found;
}

std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    if (isOurSettingsFile(dir / data_files::kSettings.name)) return dir;
  }
  return std::nullopt;
}

std::filesystem::path userConfigDir() {
  // A relative value is passed over in favour of HOME.
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && !text::trimSpace(xdg).empty() && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home && !text::trimSpace(home).empty()) {
    return std::filesystem::path(home) / ".config";
  }
  return {};
}

DataPaths dataPathsIn(const std::filesystem::path& dir) {
  return {.configPath = dir / data_files::kSettings.name, .schedulesPath = dir / data_files::kSchedules.name};
}

DataPaths resolveDataPaths() {
  if (auto dir = findExistingConfigDir(configDirCandidates())) return dataPathsIn(*dir);
  auto base = userConfigDir();
  if (base.empty()) return dataPathsIn({});
  return dataPathsIn(base / "QuobexHost");
}

}  // namespace quobex::app
