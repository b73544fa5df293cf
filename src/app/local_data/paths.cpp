#include "app/local_data/paths.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>

#include "base/files.h"
#include "base/json.h"
#include "base/stdio.h"
#include "base/text.h"
#include "config/config.h"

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

namespace {

// Far larger than any settings file of ours; a bigger "config.json" is someone else's.
constexpr std::size_t kLargestSettingsFile = 64ull << 20;

bool holdsOurSettingsKey(std::string_view bytes) {
  auto doc = json::parse(bytes);
  if (!doc || !doc->is_object()) return false;
  bool found = false;
  std::apply(
      [&](const auto&... f) {
        ((found = found || json::findMember(doc->get_object(), f.key) != nullptr), ...);
      },
      jsonFields(std::type_identity<config::Config>{}));
  return found;
}

// The settings file at path when it is ours, with the status of what was read. Opened without
// blocking (a FIFO of that name in a shared folder must not hold the start-up) and read only when
// it is a regular file, at most the limit, from the descriptor whose status is given.
std::optional<struct stat> readOurSettingsFile(const std::filesystem::path& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  const Result<std::string> bytes = files::readRest(fd, path, kLargestSettingsFile);
  if (!bytes || !holdsOurSettingsKey(*bytes)) return std::nullopt;
  return st;
}

constexpr mode_t kWritableByOthers = S_IWGRP | S_IWOTH;

// Why a folder holding our settings file is not this user's to trust, or nothing when it is.
// Whoever can write into the folder or the file chooses the API keys and the commands that phones
// run as this user, so both must be the effective user's and writable by no one else. A symbolic
// link is refused: it points the settings somewhere whose folder was not judged (and the first
// save would replace it with a file anyway).
std::optional<std::string> distrust(const std::filesystem::path& dir, const struct stat& file) {
  const uid_t me = ::geteuid();
  struct stat folder {};
  if (::stat(dir.c_str(), &folder) != 0) return "it cannot be examined: " + std::string(std::strerror(errno));
  if (folder.st_uid != me) return "it is owned by uid " + std::to_string(folder.st_uid);
  if (folder.st_mode & kWritableByOthers) return std::string("it is writable by others");
  struct stat link {};
  const auto settings = dir / data_files::kSettings.name;
  if (::lstat(settings.c_str(), &link) != 0)
    return "its config.json cannot be examined: " + std::string(std::strerror(errno));
  if (S_ISLNK(link.st_mode)) return std::string("its config.json is a symbolic link");
  if (file.st_uid != me) return "its config.json is owned by uid " + std::to_string(file.st_uid);
  if (file.st_mode & kWritableByOthers) return std::string("its config.json is writable by others");
  return std::nullopt;
}

}  // namespace

bool isOurSettingsFile(const std::filesystem::path& path) { return readOurSettingsFile(path).has_value(); }

std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::filesystem::path> judged;
  for (const auto& dir : candidates) {
    // The working folder is often the executable's: judged, and named, once.
    if (std::find(judged.begin(), judged.end(), dir) != judged.end()) continue;
    judged.push_back(dir);
    const auto file = readOurSettingsFile(dir / data_files::kSettings.name);
    if (!file) continue;
    const auto why = distrust(dir, *file);
    if (!why) return dir;
    stderrLine("Quobex does not use " + dir.string() + " as its data folder: " + *why);
  }
  return std::nullopt;
}

std::filesystem::path userConfigDir() {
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
