/*
 * Forks a child that mounts a small tmpfs in its own mount namespace, and reaches that mount
 * through /proc. Two pipes tie the processes together: the child sends its errno, or 0, on one and
 * then blocks on the other until the parent closes its end. Only after a success are pid_ and
 * hold_ kept, and ready() rests on pid_. Filling and releasing then work on one filler file in the
 * mount.
 */
#include "fakes/full_folder.h"

#include <fcntl.h>
#include <linux/magic.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/statfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

namespace quobex::testing {

namespace {

constexpr const char* kFiller = ".filler";

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

void reap(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

}  // namespace

FullFolder::FullFolder(int sizeKiB) {
  int ready[2], hold[2];
  if (::pipe2(ready, O_CLOEXEC) != 0) {
    whyNot_ = std::string("pipe: ") + std::strerror(errno);
    return;
  }
  if (::pipe2(hold, O_CLOEXEC) != 0) {
    whyNot_ = std::string("pipe: ") + std::strerror(errno);
    ::close(ready[0]);
    ::close(ready[1]);
    return;
  }
  // Everything the child needs is made before the fork: it only makes system calls.
  const std::string target = mountPoint_.path().string();
  const std::string options = "size=" + std::to_string(sizeKiB) + "k,mode=0700";
  const pid_t pid = ::fork();
  if (pid == 0) {
    // Ends with the thread that made it, should that thread end without closing the pipe.
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    ::close(ready[0]);
    ::close(hold[1]);
    int err = 0;
    // The mounts are made private before the tmpfs is added; otherwise a shared mount could pass
    // it on to the parent's namespace.
    if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        ::mount("quobex-full-folder", target.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC,
                options.c_str()) != 0) {
      err = errno;
    }
    (void)!::write(ready[1], &err, sizeof err);
    // Holds the mount until the test closes its end of the pipe, or ends.
    char c;
    while (err == 0) {
      // Gives 0 once no write end is left open, which is why the child closed its own copy of it
      // first.
      const ssize_t n = ::read(hold[0], &c, 1);
      if (n < 0 && errno == EINTR) continue;
      break;
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  ::close(hold[0]);
  if (pid < 0) {
    whyNot_ = std::string("fork: ") + std::strerror(errno);
    ::close(ready[0]);
    ::close(hold[1]);
    return;
  }
  int err = -1;
  // The parent has closed its write end, so a child that dies without answering ends this read
  // with 0 instead of blocking it.
  ssize_t n;
  while ((n = ::read(ready[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(ready[0]);
  if (n != static_cast<ssize_t>(sizeof err) || err != 0) {
    whyNot_ = "could not mount a tmpfs in a mount namespace of its own: " +
              std::string(n == static_cast<ssize_t>(sizeof err) ? std::strerror(err) : "no answer");
    ::close(hold[1]);
    reap(pid);
    return;
  }
  pid_ = pid;
  hold_ = hold[1];
  // relative_path drops the leading slash, since appending an absolute path would replace what
  // stands before it: /tmp/a under process 1234 becomes /proc/1234/root/tmp/a.
  path_ = std::filesystem::path("/proc") / std::to_string(pid) / "root" / mountPoint_.path().relative_path();
  // Checks that the path really lands on a tmpfs before the folder is called ready.
  struct statfs fs;
  if (::statfs(path_.c_str(), &fs) != 0 || fs.f_type != TMPFS_MAGIC) {
    whyNot_ = "the folder is not reached through " + path_.string();
    closeFd(hold_);
    reap(pid_);
    pid_ = -1;
  }
}

FullFolder::~FullFolder() {
  if (pid_ <= 0) return;
  // Must come before reap: the child exits only when this end closes, so waiting first would never
  // return.
  closeFd(hold_);
  reap(pid_);
}

bool FullFolder::fill() {
  if (!ready()) return false;
  const std::string filler = (path_ / kFiller).string();
  int fd = ::open(filler.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  static const char block[4096] = {};
  bool full = false;
  // Whole blocks first, then single bytes for the last partial block a tmpfs may still hand out.
  for (std::size_t size : {sizeof block, std::size_t{1}}) {
    for (;;) {
      const ssize_t n = ::write(fd, block, size);
      if (n > 0) continue;
      if (n < 0 && errno == EINTR) continue;
      // Set anew by each pass, so the result is that of the single-byte pass: true only if it
      // ended with ENOSPC.
      full = n < 0 && errno == ENOSPC;
      break;
    }
  }
  ::close(fd);
  return full;
}

void FullFolder::release() {
  if (!ready()) return;
  std::error_code ec;
  // The error code form does not throw, and a filler that is not there is no error.
  std::filesystem::remove(path_ / kFiller, ec);
}

}  // namespace quobex::testing
