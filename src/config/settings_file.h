// What the settings module's own parts share about "config.json": the settings lock, the decoding
// steps of Load, and the writes that report exactly what they wrote. Not for other modules.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>

#include "config/cached_loader.h"
#include "config/config.h"

namespace quobex::config::detail {

// The one settings lock of the process.
std::shared_mutex& settingsLock();
// Counts the writes of the settings file made in this process; read it under the settings lock.
std::uint64_t writeGeneration();

// Load's steps after the read: decode, fill in defaults, normalise, require a key.
Result<Config> parse(std::string_view bytes);

// A write as it reached the disk, taken while the settings lock was still held, so that the
// identity is that of this write's file and not of a later one.
struct Written {
  std::string bytes;
  std::optional<FileIdentity> identity;  // empty when the file could not be examined afterwards
  std::uint64_t generation = 0;
};

// Save and Update, also giving what they wrote; written stays empty when nothing was written.
Result<> saveReporting(const std::filesystem::path& path, Config& cfg, std::optional<Written>& written);
Result<Config> updateReporting(const std::filesystem::path& path, const ChangeFn& change,
                               std::optional<Written>& written);

}  // namespace quobex::config::detail
