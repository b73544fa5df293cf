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

// The mode of every folder the program creates (its data folder, its per-user folders): only the
// user reads what is kept there. A folder that exists already keeps the mode it has.
inline constexpr mode_t kPrivateDirMode = 0700;

struct WriteOptions {
  mode_t mode = 0600;
  // Create a missing folder (and its parents) with this mode; when unset a missing folder fails.
  bool createDir = false;
  mode_t dirMode = kPrivateDirMode;
  // The temporary file is named prefix + six random letters or digits + suffix; the default is
  // ".<name>-XXXXXX.tmp". removeStaleTemporaries knows the names whose prefix is "." + text + "-"
  // and whose suffix is ".tmp", so a writer that wants its leftovers found keeps to that form.
  std::string tempPrefix;
  std::string tempSuffix = ".tmp";
};

// A path holding a NUL is refused with the invalid-argument error.
Result<> writeAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opts = {});

// Whether a file name is one writeAtomic gives its temporary files: "." + at least one character
// + "-" + six ASCII letters or digits + ".tmp" (".config.json-a1B2c3.tmp").
bool isAtomicTempName(std::string_view name);

// Removes what a writer killed mid-write left behind in the folder: the regular files whose name
// isAtomicTempName accepts. Symbolic links, folders and anything in sub-folders stay. Gives how
// many were removed. Only safe while nothing writes into the folder, since a live writer's
// temporary file has the same form.
Result<int> removeStaleTemporaries(const std::filesystem::path& dir);

// The whole file; a missing file fails with kind NotFound ("open <path>: no such file or directory").
Result<std::string> readFile(const std::filesystem::path& path);
// The whole file when it holds at most `limit` bytes; a larger one fails with kind TooLarge before
// more than limit + 1 bytes are read.
Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit);
// What is left to read of an open file; path only names it in errors.
Result<std::string> readRest(int fd, const std::filesystem::path& path);
// The same when it holds at most `limit` bytes, as readFile with a limit.
Result<std::string> readRest(int fd, const std::filesystem::path& path, std::size_t limit);

// Creates the folder and its missing parents with mode (like mkdir -p; the umask can only narrow
// it). Folders that exist are left as they are.
Result<> makeDirs(const std::filesystem::path& dir, mode_t mode);

}  // namespace quobex::files
