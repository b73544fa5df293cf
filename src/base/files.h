// Reading whole files and the one atomic writer through which every data file is written: a
// temporary file in the target's folder, mode set, data written and flushed to disk, renamed over
// the target, folder flushed. The temporary file never survives, so a crash or a full disk leaves
// either the old file or the new one.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::files {

struct WriteOptions {
  mode_t mode = 0600;
  // Create a missing folder (and its parents) with this mode; when unset a missing folder fails.
  bool create_dir = false;
  mode_t dir_mode = 0700;
  // The temporary file is named prefix + random + suffix; the default is ".<name>-XXXXXX.tmp".
  std::string temp_prefix;
  std::string temp_suffix = ".tmp";
};

Result<> WriteAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opts = {});

// The whole file; a missing file fails with kind NotFound ("open <path>: no such file or directory").
Result<std::string> ReadFile(const std::filesystem::path& path);

// Creates the folder and its missing parents with mode (like mkdir -p).
Result<> MakeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace quobex::files
