/*
 * Lists the process's descriptors from /proc/self/fd and compares two such lists to find the new
 * ones.
 */
#include "fakes/descriptors.h"

#include <dirent.h>
#include <unistd.h>

namespace quobex::testing {

std::map<int, std::string> openDescriptors() {
  std::map<int, std::string> out;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return out;
  const int own = ::dirfd(d);
  while (dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::stoi(e->d_name);
    // The listing itself holds a descriptor, which is gone after closedir.
    if (fd == own) continue;
    char target[256] = {};
    const std::string link = std::string("/proc/self/fd/") + e->d_name;
    const ssize_t n = ::readlink(link.c_str(), target, sizeof target - 1);
    out[fd] = n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
  }
  ::closedir(d);
  return out;
}

std::map<int, std::string> openedSince(const std::map<int, std::string>& before) {
  std::map<int, std::string> opened;
  for (auto& [fd, target] : openDescriptors()) {
    // Numbers are reused, so the target counts too: 7 as "socket:[123]" before and "socket:[456]"
    // now is reported as opened.
    auto it = before.find(fd);
    if (it == before.end() || it->second != target) opened.emplace(fd, std::move(target));
  }
  return opened;
}

}  // namespace quobex::testing
