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
#include <utility>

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

// The settings file at path (relative to the folder dirfd) when it is ours, with the status of what
// was read. Opened without blocking (a FIFO of that name in a shared folder must not hold the
// start-up) and read only when it is a regular file, at most the limit, from the descriptor whose
// status is given.
std::optional<struct stat> readOurSettingsFile(int dirfd, const std::filesystem::path& path) {
  const int fd = ::openat(dirfd, path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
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

class Descriptor {
 public:
  explicit Descriptor(int fd = -1) : fd_(fd) {}
  Descriptor(Descriptor&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  Descriptor& operator=(Descriptor&& o) noexcept {
    std::swap(fd_, o.fd_);
    return *this;
  }
  ~Descriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }
  explicit operator bool() const { return fd_ >= 0; }

 private:
  int fd_;
};

std::string errnoText() { return std::strerror(errno); }

bool trustedOwner(uid_t uid) { return uid == 0 || uid == ::geteuid(); }

// Why a folder above the data folder lets someone else replace what lies below it, or nothing.
// Whoever may rename entries of a folder can swap the folder under it for one of their own; the
// sticky bit keeps them to their own entries (the rule an SSH server applies above a home folder).
std::optional<std::string> distrustAbove(const struct stat& st) {
  if (!trustedOwner(st.st_uid)) return "is owned by uid " + std::to_string(st.st_uid);
  if ((st.st_mode & kWritableByOthers) && !(st.st_mode & S_ISVTX))
    return std::string("is writable by others");
  return std::nullopt;
}

// What a walk does at a symbolic link on the way: a candidate's path comes from the kernel
// (working folder, executable) and holds none, so one there is refused; the per-user folder's
// path comes from the environment and may pass through a link of root's or the user's own.
enum class Links { Refuse, FollowOwn };

// The folder dir reached from "/" one name at a time, each opened relative to the one before and
// without following a symbolic link unawares, with the first folder above it that fails the rule.
// Each folder is judged by the descriptor that leads on, so a name swapped after its check is not
// the one walked through. The walk goes on past a folder that fails, and through a link it has
// noted as failing, so the caller can still tell whether our settings file lies below: `dir` is
// empty only when a name could not be opened at all. A followed link's target is judged as a
// folder, not the folders above the target: the caller walks the real path for those.
struct Walk {
  Descriptor dir;
  std::optional<std::string> above;  // "a folder above it, /x, is writable by others"
  bool folderIsLink = false;
  std::string error;     // why the walk stopped; empty when `dir` was reached
  bool missing = false;  // it stopped at a name that does not exist
};

Walk walkTo(const std::filesystem::path& dir, Links links) {
  Walk w;
  std::error_code ec;
  const std::filesystem::path abs = std::filesystem::absolute(dir, ec).lexically_normal();
  if (ec) {
    w.error = ec.message();
    return w;
  }
  Descriptor cur(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!cur) {
    w.error = errnoText();
    return w;
  }
  std::vector<std::string> names;
  for (const auto& part : abs.relative_path()) {
    const std::string name = part.string();
    if (!name.empty() && name != "." && name != "..") names.push_back(name);
  }
  std::filesystem::path at = "/";
  const auto noteAbove = [&](const std::string& why) {
    if (!w.above) w.above = "a folder above it, " + at.string() + ", " + why;
  };
  for (std::size_t i = 0; i < names.size(); ++i) {
    // `cur` is a folder above dir.
    struct stat st {};
    if (::fstat(cur.get(), &st) != 0) {
      w.error = errnoText();
      return w;
    }
    if (auto why = distrustAbove(st)) noteAbove(*why);
    const bool last = i + 1 == names.size();
    at /= names[i];
    Descriptor next(::openat(cur.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    // A link fails O_DIRECTORY | O_NOFOLLOW with ENOTDIR (ELOOP without O_PATH).
    if (!next && (errno == ELOOP || errno == ENOTDIR)) {
      struct stat link {};
      if (::fstatat(cur.get(), names[i].c_str(), &link, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(link.st_mode)) {
        if (last) {
          w.folderIsLink = true;
        } else if (links == Links::Refuse) {
          noteAbove("is a symbolic link");
        } else if (!trustedOwner(link.st_uid)) {
          // Its owner may point it elsewhere, whatever the folder it lies in allows.
          noteAbove("is a symbolic link owned by uid " + std::to_string(link.st_uid));
        }
        next = Descriptor(::openat(cur.get(), names[i].c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
      } else {
        errno = ENOTDIR;
      }
    }
    if (!next) {
      w.missing = errno == ENOENT;
      w.error = errnoText();
      w.dir = Descriptor();
      return w;
    }
    cur = std::move(next);
  }
  w.dir = std::move(cur);
  return w;
}

// Why a folder holding our settings file is not this user's to trust, or nothing when it is.
// Whoever can write into the folder or the file chooses the API keys and the commands that phones
// run as this user, so both must be the effective user's and writable by no one else. A symbolic
// link is refused: it points the settings somewhere whose folder was not judged (and the first
// save would replace it with a file anyway).
std::optional<std::string> distrust(const Walk& walk, const struct stat& file) {
  const uid_t me = ::geteuid();
  if (walk.folderIsLink) return std::string("it is a symbolic link");
  struct stat folder {};
  if (::fstat(walk.dir.get(), &folder) != 0) return "it cannot be examined: " + errnoText();
  if (folder.st_uid != me) return "it is owned by uid " + std::to_string(folder.st_uid);
  if (folder.st_mode & kWritableByOthers) return std::string("it is writable by others");
  struct stat link {};
  if (::fstatat(walk.dir.get(), data_files::kSettings.name.data(), &link, AT_SYMLINK_NOFOLLOW) != 0)
    return "its config.json cannot be examined: " + errnoText();
  if (S_ISLNK(link.st_mode)) return std::string("its config.json is a symbolic link");
  if (file.st_uid != me) return "its config.json is owned by uid " + std::to_string(file.st_uid);
  if (file.st_mode & kWritableByOthers) return std::string("its config.json is writable by others");
  if (walk.above) return walk.above;
  return std::nullopt;
}

}  // namespace

bool isOurSettingsFile(const std::filesystem::path& path) {
  return readOurSettingsFile(AT_FDCWD, path).has_value();
}

std::optional<std::filesystem::path> findExistingConfigDir(
    const std::vector<std::filesystem::path>& candidates) {
  std::vector<std::filesystem::path> judged;
  for (const auto& dir : candidates) {
    // The working folder is often the executable's: judged, and named, once.
    if (std::find(judged.begin(), judged.end(), dir) != judged.end()) continue;
    judged.push_back(dir);
    const Walk walk = walkTo(dir, Links::Refuse);
    if (!walk.dir) continue;
    // Read in the folder that was walked to, not by its name again.
    const auto file = readOurSettingsFile(walk.dir.get(), std::string(data_files::kSettings.name));
    if (!file) continue;
    const auto why = distrust(walk, *file);
    if (!why) return dir;
    stderrLine("Quobex does not use " + dir.string() + " as its data folder: " + *why);
  }
  return std::nullopt;
}

std::optional<std::string> dataFolderExposure(const std::filesystem::path& dir) {
  if (dir.empty()) return std::nullopt;
  // The per-user folder is often reached through a link (a home folder moved elsewhere): the
  // folders on the way as named and the folders it really lies in both count. Folders not made yet
  // are made by us.
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::weakly_canonical(dir, ec);
  for (const auto& [path, links] :
       {std::pair{dir, Links::FollowOwn}, std::pair{ec ? dir : real, Links::Refuse}}) {
    const Walk walk = walkTo(path, links);
    if (walk.above) return walk.above;
    if (!walk.dir && !walk.missing) return "the folders above it cannot be examined: " + walk.error;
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
  const auto dir = base / "QuobexHost";
  // Used all the same: it is where this user's data lives. The person is told, and the diagnostic
  // log says so when it is switched on.
  if (auto why = dataFolderExposure(dir))
    stderrLine("Quobex keeps its data in " + dir.string() + ", but another user could change it: " + *why);
  return dataPathsIn(dir);
}

}  // namespace quobex::app
