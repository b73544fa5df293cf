#include "app/single_instance/instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "app/single_instance/listener.h"
#include "app/single_instance/wire.h"
#include "base/files.h"
#include "base/random.h"
#include "base/stdio.h"
#include "base/text.h"
#include "http/cloexec.h"

namespace quobex::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using forwarding::kLoopbackHost;

namespace {

std::string base64URL(std::string_view raw) {
  static constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::string out;
  out.reserve((raw.size() * 4 + 2) / 3);
  std::size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    const uint32_t v =
        (uint32_t(uint8_t(raw[i])) << 16) | (uint32_t(uint8_t(raw[i + 1])) << 8) | uint8_t(raw[i + 2]);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  if (const std::size_t left = raw.size() - i; left > 0) {
    uint32_t v = uint32_t(uint8_t(raw[i])) << 16;
    if (left == 2) v |= uint32_t(uint8_t(raw[i + 1])) << 8;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    if (left == 2) out += kAlphabet[(v >> 6) & 63];
  }
  return out;
}

std::string alreadyRunning(int pid) { return "quobex is already running with pid " + std::to_string(pid); }

class FdCloser {
 public:
  explicit FdCloser(int fd) : fd_(fd) {}
  ~FdCloser() {
    if (fd_ >= 0) ::close(fd_);
  }
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  int release() { return std::exchange(fd_, -1); }

 private:
  int fd_;
};

Result<> writeAll(int fd, std::string_view data, const std::filesystem::path& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail(systemError("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return fail(systemError("sync", path.string(), errno));
  return {};
}

// Whether the path still names the file open at fd.
bool isNamedFile(int fd, const std::filesystem::path& path) {
  struct stat opened {};
  struct stat named {};
  return ::fstat(fd, &opened) == 0 && ::stat(path.c_str(), &named) == 0 && opened.st_dev == named.st_dev &&
         opened.st_ino == named.st_ino;
}

// The outcome of placing the lock file: its descriptor (flocked), or that one exists already.
struct Placed {
  int fd = -1;
  bool exists = false;
};

// Fills a private file, flocks it and links it into place, so that the lock file is never seen
// unlocked or incomplete. Where links are refused, the file is created in place instead.
Result<Placed> placeLockFile(const std::filesystem::path& path, std::string_view content,
                             std::chrono::milliseconds lockWait) {
  const std::filesystem::path dir =
      path.parent_path().empty() ? std::filesystem::path(".") : path.parent_path();
  // Not of the atomic writer's temporary form: the start-up sweep of those must not take a
  // racing launch's file from under it.
  std::string scratch = (dir / ("." + path.filename().string() + ".XXXXXX")).string();
  const int fd = ::mkostemp(scratch.data(), O_CLOEXEC);
  if (fd < 0) return fail(systemError("open", scratch, errno));
  FdCloser closer(fd);
  auto discard = [&] { (void)::unlink(scratch.c_str()); };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0600) != 0) {
    Error e = systemError("lock", scratch, errno);
    discard();
    return fail(e);
  }
  if (auto w = writeAll(fd, content, path); !w) {
    discard();
    return fail(w.error());
  }
  if (::link(scratch.c_str(), path.c_str()) == 0) {
    discard();
    return Placed{closer.release(), false};
  }
  const int err = errno;
  discard();
  if (err == EEXIST) return Placed{-1, true};
  if (err != EPERM && err != EOPNOTSUPP) return fail(systemError("open", path.string(), err));

  // No hard links here: create exclusively, then lock. An examiner that locks the empty file first
  // removes it as damaged; the lock is ours only if the file still has its name once we hold it.
  const int direct = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (direct < 0) {
    if (errno == EEXIST) return Placed{-1, true};
    return fail(systemError("open", path.string(), errno));
  }
  FdCloser directCloser(direct);
  // An examiner lets go once it has read the empty file; one that holds on past the bound fails
  // this launch.
  const auto deadline = std::chrono::steady_clock::now() + lockWait;
  int locked;
  while ((locked = ::flock(direct, LOCK_EX | LOCK_NB)) != 0 && (errno == EWOULDBLOCK || errno == EINTR) &&
         std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  if (locked == 0 && !isNamedFile(direct, path)) return Placed{-1, true};  // examine what is there now
  Result<> written = locked == 0 && ::fchmod(direct, 0600) == 0
                         ? writeAll(direct, content, path)
                         : fail(systemError("lock", path.string(), errno));
  if (!written) {
    if (isNamedFile(direct, path)) (void)::unlink(path.c_str());
    return fail(written.error());
  }
  return Placed{directCloser.release(), false};
}

// What examining an existing lock file found.
struct Examined {
  enum Kind { Again, Refused } kind = Again;
  LockRefusal refusal;
};

Examined refusedBy(std::optional<singleInstanceInfo> holder, Error e) {
  return {Examined::Refused, {std::move(holder), std::move(e)}};
}

// The holder named by a file whose flock is held.
Examined heldFile(const std::filesystem::path& path, const SingleInstanceOptions& options) {
  auto info = readSingleInstanceInfoWithRetry(path, options.readRetryLimit, options.readRetryInterval);
  if (info) return refusedBy(*info, Error(alreadyRunning(info->pid)));
  const int pid = readSingleInstancePID(path);
  if (pid <= 0) return refusedBy(std::nullopt, info.error());
  return refusedBy(singleInstanceInfo{.pid = pid}, Error(alreadyRunning(pid)));
}

// Takes the flock of an existing lock file; false when it stays held. A file that cannot be locked
// is held, but when it names a process that has ended, the lock only outlives that process for a
// moment (a child that inherited the descriptor and has yet to exec or exit, a launch that is
// examining it): that is waited out, within a bound.
bool lockUnlessHeld(int fd, const std::filesystem::path& path, const SingleInstanceOptions& options,
                    const ProcessProbe& probe) {
  if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  const auto deadline = std::chrono::steady_clock::now() + options.releaseWait;
  for (bool told = false;; told = true) {
    const int pid = readSingleInstancePID(path);
    if (pid <= 0 || probe.isRunning(pid)) return false;
    if (!told && options.endedHolderStillLocked) options.endedHolderStillLocked();
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline) return false;
    std::this_thread::sleep_for(
        std::min<std::chrono::steady_clock::duration>(options.readRetryInterval, deadline - now));
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) return true;
  }
}

Examined examineExistingLock(const std::filesystem::path& path, const SingleInstanceOptions& options,
                             const ProcessProbe& probe) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return {};  // released meanwhile
    return refusedBy(std::nullopt, systemError("open", path.string(), errno));
  }
  FdCloser closer(fd);
  // A live instance holds its flock for its whole life, and a launch examining the file holds it
  // for a moment.
  if (!lockUnlessHeld(fd, path, options, probe)) return heldFile(path, options);
  if (!isNamedFile(fd, path)) return {};  // removed and replaced while we waited for it

  // No instance holds it, so it is stale whatever process it names: the process ID may long have
  // passed to another program, or be this very launch's (a new PID namespace gives every start the
  // same one). No instance writes it while we hold the flock (a lock file appears complete and
  // locked), so one read tells whether it is damaged, which is said as it goes.
  std::optional<Error> damaged;
  const auto info = readSingleInstanceInfo(path);
  const bool complete = info && info->pid > 0 && !info->address.empty() && !info->token.empty();
  if (!complete && readSingleInstancePID(path) <= 0) {
    damaged = info ? Error("single-instance lock is incomplete") : info.error();
  }
  // Stale. Removed while its flock is ours, so it is this very file (or folder) that goes.
  if (options.staleLockJudged) options.staleLockJudged();
  struct stat opened {};
  const bool folder = ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode);
  if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
    return refusedBy(std::nullopt, systemError("remove", path.string(), errno));
  }
  if (damaged) {
    stderrLine("removed the damaged single-instance lock " + path.string() + " (" + damaged->message +
               "); no instance held it");
  }
  return {};
}

}  // namespace

// ---- The lock ----------------------------------------------------------------------------------

singleInstanceLock::singleInstanceLock() : listener_(std::make_unique<Listener>()) {}

singleInstanceLock::~singleInstanceLock() { release(); }

void singleInstanceLock::release() {
  std::lock_guard lock(releaseMu_);
  messages_.close();
  if (listener_) {
    listener_->close();
    listener_.reset();
  }
  if (fd_ < 0) return;
  // Still under our flock, so the file read is the file removed.
  if (auto info = readSingleInstanceInfo(path_); info && info->token == token_) (void)::unlink(path_.c_str());
  ::close(fd_);
  fd_ = -1;
}

struct LockBuilder {
  static void name(singleInstanceLock& lock, const std::filesystem::path& path, std::string token) {
    lock.path_ = path;
    lock.token_ = std::move(token);
  }
  static const std::string& address(const singleInstanceLock& lock) { return lock.address_; }
  static void holdFile(singleInstanceLock& lock, int fd) { lock.fd_ = fd; }

  static std::unique_ptr<singleInstanceLock> make() {
    return std::unique_ptr<singleInstanceLock>(new singleInstanceLock());
  }

  static Result<> listen(singleInstanceLock& lock, const SingleInstanceOptions& options) {
    auto& l = *lock.listener_;
    boost::system::error_code ec;
    const tcp::endpoint at(asio::ip::make_address_v4(kLoopbackHost), 0);
    ec = http::openCloexec(l.acceptor, at.protocol());
    if (!ec) l.acceptor.bind(at, ec);
    if (!ec) l.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    tcp::endpoint bound;
    if (!ec) bound = l.acceptor.local_endpoint(ec);
    if (ec) return fail("listen tcp 127.0.0.1:0: " + lowerFirst(errorCodeText(ec)));
    lock.address_ = std::string(kLoopbackHost) + ":" + std::to_string(bound.port());
    l.timeout = options.serveTimeout;
    l.maxConnections = std::max(1, options.maxForwardConnections);
    l.backoffDelay = options.acceptBackoff;
    l.acceptFailed = options.acceptFailed;
    return {};
  }

  static Result<> serve(singleInstanceLock& lock) {
    auto& l = *lock.listener_;
    l.token = lock.token_;
    l.queue = &lock.messages_;
    l.accept();
    try {
      l.thread = std::thread([&l] { l.io.run(); });
    } catch (const std::system_error& e) {
      return fail(std::string("cannot start the single-instance listener: ") + e.what());
    }
    return {};
  }
};

// ---- Reading the lock file ---------------------------------------------------------------------

Result<singleInstanceInfo> readSingleInstanceInfo(const std::filesystem::path& path) {
  auto text = files::readFile(path);
  if (!text) return std::unexpected(text.error());
  return json::decode<singleInstanceInfo>(*text);
}

Result<singleInstanceInfo> readSingleInstanceInfoWithRetry(const std::filesystem::path& path,
                                                           std::chrono::milliseconds limit,
                                                           std::chrono::milliseconds interval) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    auto info = readSingleInstanceInfo(path);
    if (info && info->pid > 0 && !info->address.empty() && !info->token.empty()) return info;
    Error last = info ? Error("single-instance lock is incomplete") : info.error();
    if (std::chrono::steady_clock::now() >= deadline) return std::unexpected(last);
    std::this_thread::sleep_for(interval);
  }
}

int readSingleInstancePID(const std::filesystem::path& path) {
  auto text = files::readFile(path);
  if (!text) return 0;
  if (auto info = json::decode<singleInstanceInfo>(*text); info && info->pid > 0) return info->pid;
  const std::string_view digits = text::trimSpace(*text);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

std::string newInstanceToken() { return base64URL(random::bytes(32)); }

bool tokensMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---- Watching the holder -----------------------------------------------------------------------

LockHolding lockHolding(const std::filesystem::path& path, const singleInstanceInfo& holder) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return errno == ENOENT ? LockHolding::Released : LockHolding::TakenOver;
  FdCloser closer(fd);  // closing drops a shared flock taken here
  if (::flock(fd, LOCK_SH | LOCK_NB) == 0) return LockHolding::Released;
  if (errno != EWOULDBLOCK) return LockHolding::TakenOver;
  const auto text = files::readRest(fd, path);
  if (!text) return LockHolding::TakenOver;
  const auto info = json::decode<singleInstanceInfo>(*text);
  if (!info || info->pid != holder.pid || info->token.empty() || !tokensMatch(info->token, holder.token)) {
    return LockHolding::TakenOver;
  }
  return LockHolding::Held;
}

// ---- Taking the lock ---------------------------------------------------------------------------

std::expected<std::unique_ptr<singleInstanceLock>, LockRefusal> acquireSingleInstanceLock(
    const std::filesystem::path& path, const SingleInstanceOptions& options) {
  auto refuse = [](Error e) { return std::unexpected(LockRefusal{std::nullopt, std::move(e)}); };
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  const std::filesystem::path dir = path.parent_path();
  for (int attempt = 0; attempt < std::max(1, options.maxAttempts); ++attempt) {
    if (!dir.empty()) {
      if (auto r = files::makeDirs(dir, files::kPrivateDirMode); !r) return refuse(r.error());
    }
    auto lock = LockBuilder::make();
    if (auto r = LockBuilder::listen(*lock, options); !r) return refuse(r.error());
    LockBuilder::name(*lock, path, newInstanceToken());
    const singleInstanceInfo info{.pid = static_cast<int>(::getpid()),
                                  .startedAt = Time::now().utc(),
                                  .address = lock->address(),
                                  .token = lock->token()};
    auto placed = placeLockFile(path, json::encodeIndent(info), options.readRetryLimit + options.releaseWait);
    if (!placed) return refuse(placed.error());
    if (!placed->exists) {
      LockBuilder::holdFile(*lock, placed->fd);
      if (auto r = LockBuilder::serve(*lock); !r) return refuse(r.error());  // the lock is released
      return lock;
    }
    lock.reset();  // the listener is closed
    Examined examined = examineExistingLock(path, options, *probe);
    if (examined.kind == Examined::Refused) return std::unexpected(std::move(examined.refusal));
  }
  return refuse(Error("single-instance lock " + path.string() + " keeps coming back after removal"));
}

}  // namespace quobex::app
