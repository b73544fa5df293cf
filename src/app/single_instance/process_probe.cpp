#include "app/single_instance/process_probe.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <thread>

#include "base/files.h"

namespace quobex::app {

namespace {

// Whether the task whose "stat" file this is has not exited. The state follows the command name
// in parentheses, which may itself hold ") ".
bool taskIsLive(const std::string& statPath) {
  auto stat = files::readFile(statPath);
  if (!stat) return false;
  const auto close = stat->rfind(')');
  if (close == std::string::npos || close + 2 >= stat->size()) return false;
  const char state = (*stat)[close + 2];
  return state != 'Z' && state != 'X' && state != 'x';
}

// Whether a descriptor in the folder (a process's or a thread's "fd") names the file.
bool fdFolderHas(const std::string& dir, const struct stat& file) {
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    struct stat st {};
    if (::stat(it->path().c_str(), &st) == 0 && st.st_dev == file.st_dev && st.st_ino == file.st_ino)
      return true;
  }
  return false;
}

}  // namespace

bool SystemProcessProbe::isRunning(int pid) const {
  if (pid <= 0) return false;
  if (pid == static_cast<int>(::getpid())) return true;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (taskIsLive(dir + "/stat")) return true;
  // The main thread shows as a zombie as soon as it has exited, while the other threads may still
  // run, or still be closing the process's descriptors (and so its locks) after a kill: the
  // process has ended only once none of them is left.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (taskIsLive(it->path().string() + "/stat")) return true;
  }
  return false;
}

Result<> SystemProcessProbe::terminate(int pid) const {
  if (pid <= 0 || pid == static_cast<int>(::getpid())) return {};
  if (::kill(pid, SIGKILL) != 0) {
    return fail("terminate process " + std::to_string(pid) + ": " + lowerFirst(errnoText(errno)));
  }
  return {};
}

bool processHasFileOpen(int pid, const std::filesystem::path& file) {
  struct stat target {};
  if (pid <= 0 || ::stat(file.c_str(), &target) != 0) return false;
  const std::string dir = "/proc/" + std::to_string(pid);
  if (fdFolderHas(dir + "/fd", target)) return true;
  // Once the main thread has exited its "fd" folder is empty, while the other threads keep the
  // descriptors.
  std::error_code ec;
  for (std::filesystem::directory_iterator it(dir + "/task", ec), end; !ec && it != end; it.increment(ec)) {
    if (fdFolderHas(it->path().string() + "/fd", target)) return true;
  }
  return false;
}

std::shared_ptr<const ProcessProbe> systemProcessProbe() {
  static const auto probe = std::make_shared<const SystemProcessProbe>();
  return probe;
}

bool processIsRunning(int pid) { return systemProcessProbe()->isRunning(pid); }

Result<> terminateProcess(int pid) { return systemProcessProbe()->terminate(pid); }

bool waitForProcessExit(const ProcessProbe& probe, int pid, std::chrono::milliseconds limit,
                        std::chrono::milliseconds poll) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (probe.isRunning(pid)) {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(poll, deadline - now));
  }
  return true;
}

}  // namespace quobex::app
