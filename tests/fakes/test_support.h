// Small helpers shared by the tests: a temporary folder removed at the end, file reading and
// writing, and pinning the local time zone.
#pragma once

#include <filesystem>
#include <string>

namespace quobex::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::string& name) const { return path_ / name; }

 private:
  std::filesystem::path path_;
};

std::string ReadAll(const std::filesystem::path& p);
void WriteAll(const std::filesystem::path& p, const std::string& data);

// Sets TZ for the test's lifetime and restores it afterwards.
class ScopedTZ {
 public:
  explicit ScopedTZ(const char* tz);
  ~ScopedTZ();

 private:
  std::string old_;
  bool had_ = false;
};

}  // namespace quobex::testing

namespace quobex::testing {
// A TCP port on 127.0.0.1 that was free a moment ago.
int FreeLoopbackPort();
}  // namespace quobex::testing
