// Whether another process still runs, and ending it by force: what a later launch needs to replace
// a running instance and the post-exit clean-up needs to wait for the program's end. Plain POSIX
// over /proc, so it lives in the core; tests give their own child processes.
#pragma once

#include <chrono>
#include <filesystem>
#include <memory>

#include "base/error.h"

namespace quobex::app {

class ProcessProbe {
 public:
  virtual ~ProcessProbe() = default;
  // False for a process ID of 0 or less; true for this process.
  virtual bool isRunning(int pid) const = 0;
  // Nothing for a process ID of 0 or less or this process.
  virtual Result<> terminate(int pid) const = 0;
};

// The running system: a process runs while /proc/PID exists and is not a zombie (an exited child
// that nobody has reaped yet has ended); a process whose main thread has exited runs while any
// other thread of it has not. Termination is SIGKILL.
class SystemProcessProbe final : public ProcessProbe {
 public:
  bool isRunning(int pid) const override;
  Result<> terminate(int pid) const override;
};

// The process-wide system probe.
std::shared_ptr<const ProcessProbe> systemProcessProbe();

bool processIsRunning(int pid);
Result<> terminateProcess(int pid);

// Whether one of the process's descriptors is open on the file (the same device and inode); false
// when its descriptors cannot be read. A process ID read from a file may belong to any program
// by now: this tells whether it is the one that opened the file.
bool processHasFileOpen(int pid, const std::filesystem::path& file);

// Returns when the process no longer runs or the limit has passed, looking every poll; gives
// whether it has ended.
bool waitForProcessExit(const ProcessProbe& probe, int pid, std::chrono::milliseconds limit,
                        std::chrono::milliseconds poll = std::chrono::milliseconds(100));

}  // namespace quobex::app
