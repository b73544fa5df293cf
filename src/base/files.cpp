/*
 * Replaces files by way of a temporary neighbour, reads whole files with or without a size limit,
 * creates folder chains and clears leftover temporaries. Failed system calls come back as errors
 * built from errno and the path concerned. writeAtomic calls makeDirs when asked, then fills,
 * flushes and renames the temporary file; removeStaleTemporaries relies on isAtomicTempName to
 * recognise what an interrupted write left. Both forms of readFile only open the file and pass the
 * descriptor to the matching readRest.
 */
#include "base/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quobex::files {

namespace {

// Closes the descriptor on leaving the scope. A negative value means nothing is held, which is how
// writeAtomic takes the descriptor back.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

Result<> writeAllFd(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path, errno));
    }
    // write may accept fewer bytes than it was given, so the loop continues with the remainder.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return {};
}

// Best effort: the rename has already happened by now, so a failure here is not reported. An empty
// path is the parent of a bare file name and stands for the current folder.
void syncDir(const std::filesystem::path& dir) {
  int fd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd >= 0) {
    ::fsync(fd);
    ::close(fd);
  }
}

// mkostemps replaces exactly six X's, each with one of [A-Za-z0-9].
constexpr std::string_view kRandomPart = "XXXXXX";
constexpr std::string_view kDefaultTempSuffix = ".tmp";

bool isAsciiAlnum(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

}  // namespace

bool isAtomicTempName(std::string_view name) {
  // "." + stem (at least one character) + "-" + random part + suffix.
  constexpr std::size_t kFixed = 1 + 1 + 1 + kRandomPart.size() + kDefaultTempSuffix.size();
  // kFixed is 13, the length of ".a-a1B2c3.tmp"; without this check the substr below could start
  // before the beginning of a short name.
  if (name.size() < kFixed || name.front() != '.' || !name.ends_with(kDefaultTempSuffix)) return false;
  name.remove_suffix(kDefaultTempSuffix.size());
  const std::string_view random = name.substr(name.size() - kRandomPart.size());
  for (char c : random) {
    if (!isAsciiAlnum(c)) return false;
  }
  name.remove_suffix(kRandomPart.size());
  // At least three characters are left here, so a final dash still has a stem between it and the
  // leading dot.
  return name.back() == '-';
}

Result<int> removeStaleTemporaries(const std::filesystem::path& dir) {
  DIR* d = ::opendir(dir.c_str());
  if (d == nullptr) return fail(systemError("open", dir.string(), errno));
  struct Closer {
    DIR* d;
    ~Closer() { ::closedir(d); }
  } closer{d};
  const int dfd = ::dirfd(d);
  int removed = 0;
  for (;;) {
    // readdir returns null both at the end and on failure; only an errno cleared beforehand tells
    // the two apart.
    errno = 0;
    const struct dirent* e = ::readdir(d);
    if (e == nullptr) {
      if (errno != 0) return fail(systemError("read", dir.string(), errno));
      break;
    }
    const std::string_view name = e->d_name;
    if (!isAtomicTempName(name)) continue;
    struct stat st;
    // Looks at the entry itself, relative to the open folder, so a link is seen as a link and
    // skipped below.
    if (::fstatat(dfd, e->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) {
      if (errno == ENOENT) continue;  // gone meanwhile
      return fail(systemError("stat", (dir / e->d_name).string(), errno));
    }
    if (!S_ISREG(st.st_mode)) continue;
    // unlinkat removes a name, never what a link names; a folder swapped in meanwhile refuses.
    if (::unlinkat(dfd, e->d_name, 0) != 0) {
      if (errno == ENOENT || errno == EISDIR) continue;
      return fail(systemError("remove", (dir / e->d_name).string(), errno));
    }
    ++removed;
  }
  return removed;
}

// Recurses up to the nearest existing ancestor and creates folders on the way back: with only /a
// present, /a/b/c makes /a/b, then /a/b/c. An empty path succeeds without doing anything.
Result<> makeDirs(const std::filesystem::path& dir, mode_t mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded and left no errno to report, so the reason is given explicitly.
    return fail(systemError("mkdir", dir.string(), ENOTDIR));
  }
  // The root is its own parent; comparing with dir ends the recursion there.
  if (auto parent = dir.parent_path(); !parent.empty() && parent != dir) {
    if (auto r = makeDirs(parent, mode); !r) return r;
  }
  // Another process may create the folder between the stat and this call, so EEXIST counts as
  // success.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) {
    return fail(systemError("mkdir", dir.string(), errno));
  }
  return {};
}

Result<> writeAtomic(const std::filesystem::path& path, std::string_view data, const WriteOptions& opts) {
  // The system calls would stop at a NUL and write a file of another name.
  if (path.native().find('\0') != std::string::npos) return fail(systemError("open", path.string(), EINVAL));
  const std::filesystem::path dir = path.parent_path();
  if (opts.createDir) {
    if (auto r = makeDirs(dir, opts.dirMode); !r) return r;
  }
  std::string prefix = opts.tempPrefix.empty() ? "." + path.filename().string() + "-" : opts.tempPrefix;
  // The temporary file shares the target's folder because rename cannot move a file across file
  // systems.
  std::string tmpl = (dir / (prefix + std::string(kRandomPart) + opts.tempSuffix)).string();
  Fd f;
  // Rewrites the X's inside tmpl, which from here on holds the real name used for unlink and
  // rename. The suffix length tells it where the X's end.
  f.fd = ::mkostemps(tmpl.data(), static_cast<int>(opts.tempSuffix.size()), O_CLOEXEC);
  if (f.fd < 0) return fail(systemError("open", tmpl, errno));

  auto abandon = [&](Error e) -> Result<> {
    ::unlink(tmpl.c_str());
    return fail(std::move(e));
  };
  // The file is created with mode 0600; fchmod sets the requested mode exactly, unaffected by the
  // umask.
  if (::fchmod(f.fd, opts.mode) != 0) return abandon(systemError("chmod", tmpl, errno));
  if (auto r = writeAllFd(f.fd, data, tmpl); !r) return abandon(r.error());
  // The data must reach the disk before the rename, or a crash could leave the target's name on
  // incomplete content.
  if (::fsync(f.fd) != 0) return abandon(systemError("sync", tmpl, errno));
  // Ownership leaves f first, so the descriptor is closed once and an error from close can still
  // stop the rename.
  int fd = f.fd;
  f.fd = -1;
  if (::close(fd) != 0) return abandon(systemError("close", tmpl, errno));
  if (::rename(tmpl.c_str(), path.c_str()) != 0) {
    // Saved at once, since building the strings for the message may change errno.
    int err = errno;
    return abandon(systemError("rename " + tmpl, path.string(), err));
  }
  syncDir(dir);
  return {};
}

Result<std::string> readFile(const std::filesystem::path& path) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(systemError("open", path.string(), errno));
  return readRest(f.fd, path);
}

Result<std::string> readFile(const std::filesystem::path& path, std::size_t limit) {
  Fd f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (f.fd < 0) return fail(systemError("open", path.string(), errno));
  return readRest(f.fd, path, limit);
}

Result<std::string> readRest(int fd, const std::filesystem::path& path, std::size_t limit) {
  auto tooLarge = [&] {
    return fail(path.string() + " is larger than " + std::to_string(limit) + " bytes", ErrorKind::TooLarge);
  };
  std::string out;
  struct stat st;
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    if (static_cast<uintmax_t>(st.st_size) > limit) return tooLarge();
    out.reserve(static_cast<std::size_t>(st.st_size));
  }
  // The size may change while reading, and a pipe or device has none: read one byte past the limit.
  char buf[65536];
  for (;;) {
    // Asks for at most one byte beyond the limit. With a limit of 10 and 10 bytes read, one more
    // byte is requested: getting it proves the file too large, getting none means it fits exactly.
    const std::size_t want = std::min(sizeof buf, limit + 1 - out.size());
    ssize_t n = ::read(fd, buf, want);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > limit) return tooLarge();
  }
  return out;
}

Result<std::string> readRest(int fd, const std::filesystem::path& path) {
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation; the loop below reads until read returns 0.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) out.reserve(static_cast<std::size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("read", path.string(), errno));
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
  }
  return out;
}

}  // namespace quobex::files
