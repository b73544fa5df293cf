#include "base/files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace quobex::files {

namespace {

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<> WriteAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("write", path, errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

void SyncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

}  // namespace

Result<> MakeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return Fail(SystemError("mkdir", dir.string(), ENOTDIR));
  }
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = MakeDirs(parent, mode); !r) return r;
  }
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return Fail(SystemError("mkdir", dir.string(), errno));
  }
  return {};
}

Result<> WriteAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opts) {
  const std::filesystem::path dir = path.parent_path();
  if (opts.create_dir) {
    if (auto r = MakeDirs(dir, opts.dir_mode); !r) return r;
  }
  std::string prefix = opts.temp_prefix.empty() ? "." + path.filename().string() + "-" : opts.temp_prefix;
  std::string tmpl = (dir / (prefix + "XXXXXX" + opts.temp_suffix)).string();
  Fd f;
  f.fd = ::mkostemps(tmpl.data(), static_cast<int>(opts.temp_suffix.size()), O_CLOEXEC);
  if (f.fd < 0) return Fail(SystemError("open", tmpl, errno));

  auto fail = [&](Error e) -> Result<> {
    ::unlink(tmpl.c_str());
    return Fail(std::move(e));
  };
  if (::fchmod(f.fd, opts.mode) != 0) return fail(SystemError("chmod", tmpl, errno));
  if (auto r = WriteAllFd(f.fd, data, tmpl); !r) return fail(r.error());
  if (::fsync(f.fd) != 0) return fail(SystemError("sync", tmpl, errno));
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return fail(SystemError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    int err = errno;
    return fail(SystemError("rename " + tmpl, path.string(), err));
  }
  SyncDir(dir);
  return {};
}

Result<std::string> ReadFile(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return Fail(SystemError("open", path.string(), errno));
  std::string out;
  struct stat st;
  if (::fstat(f.fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(f.fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(SystemError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quobex::files
