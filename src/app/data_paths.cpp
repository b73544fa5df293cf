#include "app/data_paths.h"

#include <unistd.h>

#include <cstdlib>
#include <system_error>

#include "base/text.h"

namespace quobex::app {

std::vector<std::filesystem::path> configDirCandidates() {
  std::vector<std::filesystem::path> out;
  std::error_code ec;
  if (auto wd = std::filesystem::current_path(ec); !ec) out.push_back(wd);
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    auto dir = exe.parent_path();
    out.push_back(dir.lexically_normal());
    out.push_back((dir / ".." / "..").lexically_normal());
  }
  return out;
}

std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates) {
  for (const auto& dir : candidates) {
    std::error_code ec;
    if (std::filesystem::exists(std::filesystem::symlink_status(dir / "config.json", ec))) return dir;
  }
  return std::nullopt;
}

std::filesystem::path userConfigDir() {
  if (const char* xdg = std::getenv("XDG_CONFIG_HOME");
      xdg && !text::TrimSpace(xdg).empty() && xdg[0] == '/') {
    return xdg;
  }
  if (const char* home = std::getenv("HOME"); home && !text::TrimSpace(home).empty()) {
    return std::filesystem::path(home) / ".config";
  }
  return {};
}

DataPaths dataPathsIn(const std::filesystem::path& dir) {
  return {.configPath = dir / "config.json", .schedulesPath = dir / "schedules.json"};
}

DataPaths resolveDataPaths() {
  if (auto dir = findExistingConfigDir(configDirCandidates())) return dataPathsIn(*dir);
  auto base = userConfigDir();
  if (base.empty()) return {.configPath = "config.json", .schedulesPath = "schedules.json"};
  return dataPathsIn(base / "QuobexHost");
}

}  // namespace quobex::app
