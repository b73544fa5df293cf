// A folder on a small file system of its own that a test can fill to the last block, so that a
// write of a new file fails for want of space (ENOSPC) while what is already there still reads,
// and free again. The file system is a tmpfs mounted in a child process's own mount namespace and
// reached through that process's root (/proc/<pid>/root/...), so every thread of the test sees
// it, nothing is mounted where other programs look, and the mount goes with the child, also when
// the test dies. Mounting needs root (as the CI runs); elsewhere the folder is not ready and says
// why, for the test to skip.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <string>

#include "fakes/test_support.h"

namespace quobex::testing {

class FullFolder {
 public:
  // A tmpfs of sizeKiB, empty and with room to spare.
  explicit FullFolder(int sizeKiB = 256);
  ~FullFolder();
  FullFolder(const FullFolder&) = delete;
  FullFolder& operator=(const FullFolder&) = delete;

  bool ready() const { return pid_ > 0; }
  const std::string& whyNot() const { return whyNot_; }
  // The folder as every thread of this process reaches it.
  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

  // Takes every free block with a filler file; gives whether the file system is now full.
  bool fill();
  // Removes the filler.
  void release();

 private:
  TempDir mountPoint_;
  pid_t pid_ = -1;
  int hold_ = -1;  // the child lives while this end of a pipe is open
  std::string whyNot_;
  std::filesystem::path path_;
};

}  // namespace quobex::testing
