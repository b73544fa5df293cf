// A cache of "config.json" keyed by the file's identity. Every protected local API request reloads
// the settings; with this cache a reload of an unchanged file costs one stat, and the record is
// handed out as a shared, immutable version: the same pointer for as long as the file stays the
// same, so callers may keep whatever they derive from a version (encoded replies) beside it.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"
#include "config/config.h"

namespace quobex::config {

namespace detail {
struct Written;
}

using FileTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// What stat says about a file that changes whenever its content can have changed: a rename-over
// gives a new inode, an in-place write a new size or new times.
struct FileIdentity {
  dev_t device = 0;
  ino_t inode = 0;
  off_t size = 0;
  FileTime modified;
  FileTime changed;

  FileTime latest() const { return std::max(modified, changed); }
  friend bool operator==(const FileIdentity&, const FileIdentity&) = default;
};

FileIdentity identityOf(const struct stat& st);
Result<FileIdentity> statIdentity(const std::filesystem::path& path);

// A whole file with the identity it had while it was read; no identity when it changed meanwhile.
struct FileSnapshot {
  std::optional<FileIdentity> identity;
  std::string bytes;
};

// Reads as Load does (same error texts), examining the open file before and after the read.
Result<FileSnapshot> readSnapshot(const std::filesystem::path& path);

// File systems stamp times from a coarse clock (a kernel tick on ext4 and tmpfs, 10 ms on exFAT,
// 2 s on FAT), so two writes within one stamp can leave the identity unchanged. A read is trusted
// only when the file's times were this far behind the clock when the read began; any later write
// then stamps a later time. Two seconds cover FAT's stamp with the coarse clocks to spare.
inline constexpr std::chrono::nanoseconds kIdentityTrustWindow = std::chrono::seconds(2);

struct CacheOptions {
  std::chrono::nanoseconds trustWindow = kIdentityTrustWindow;
  // Replaceable for tests; statIdentity, readSnapshot and the system clock by default.
  std::function<Result<FileIdentity>(const std::filesystem::path&)> stat;
  std::function<Result<FileSnapshot>(const std::filesystem::path&)> read;
  std::function<std::chrono::system_clock::time_point()> clock;
};

// One settings file. Thread-safe; no lock of its own is held while the file is read or decoded.
class CachedLoader {
 public:
  explicit CachedLoader(std::filesystem::path path, CacheOptions options = {});
  CachedLoader(const CachedLoader&) = delete;
  CachedLoader& operator=(const CachedLoader&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // The settings as Load gives them. The same pointer as the last call while the file's identity
  // is unchanged and trusted; a file that is re-read and holds the same bytes also keeps its
  // pointer. An error (the read's or the decoder's, unchanged) is not cached: the next call reads
  // again.
  Result<std::shared_ptr<const Config>> load();

  // Update and Save through the cache: what they write becomes the current version, so the next
  // load needs no decoding. Within the trust window after a write a load still reads the file once
  // to compare its bytes (nothing else can tell an in-place rewrite by another program from ours);
  // after that it costs a stat. With NothingToSave, update gives load(). A write that leaves a file
  // Load refuses (no key left) gives Load's error, as the next load would.
  Result<std::shared_ptr<const Config>> update(const ChangeFn& change);
  Result<std::shared_ptr<const Config>> save(Config cfg);

 private:
  struct Entry {
    std::optional<FileIdentity> identity;  // none: never matches, the next load reads
    std::shared_ptr<const Config> config;
    std::shared_ptr<const std::string> bytes;
    bool trusted = false;
    std::uint64_t generation = 0;  // the settings writes this version had seen
  };

  std::shared_ptr<const Entry> current() const;
  // Keeps e unless a version from a later write is already kept.
  void publish(std::shared_ptr<const Entry> e);
  void drop(std::uint64_t generation);
  Result<std::shared_ptr<const Config>> adoptWritten(detail::Written written);

  const std::filesystem::path path_;
  CacheOptions options_;
  mutable std::mutex mu_;  // guards entry_ only; held for pointer copies
  std::shared_ptr<const Entry> entry_;
};

}  // namespace quobex::config
