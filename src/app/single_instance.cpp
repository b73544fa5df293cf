#include "app/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/buffer.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/json/parse_options.hpp>
#include <boost/json/stream_parser.hpp>

#include <array>
#include <cerrno>
#include <charconv>
#include <thread>
#include <utility>

#include "base/files.h"
#include "base/random.h"
#include "base/stdio.h"
#include "base/text.h"
#include "http/cloexec.h"

namespace quobex::app {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::string_view kLoopbackHost = "127.0.0.1";

boost::json::parse_options parseOptions() {
  boost::json::parse_options o;
  o.allow_invalid_utf8 = true;  // cleaned on reading, as every other JSON we read
  return o;
}

// One JSON value fed in pieces: done as soon as the value is complete, whatever follows it, so a
// peer that keeps its side open is answered without waiting for the end of the stream.
class IncrementalValue {
 public:
  explicit IncrementalValue(std::size_t cap) : cap_(cap), parser_({}, parseOptions()) {}

  // Room left under the cap for the next read.
  std::size_t room() const { return cap_ - seen_; }
  // Feeds bytes; false on a syntax error.
  bool feed(const char* data, std::size_t n) {
    seen_ += n;
    boost::system::error_code ec;
    parser_.write_some(data, n, ec);
    return !ec;
  }
  // The stream ended: a value that only its end completes (a bare number) is done now.
  bool finish() {
    boost::system::error_code ec;
    parser_.finish(ec);
    return !ec && parser_.done();
  }
  bool done() const { return parser_.done(); }

  template <class T>
  Result<T> decode() {
    boost::json::value v = parser_.release();
    T out{};
    json::ReadContext ctx;
    if (auto r = json::ReadValue(v, out, ctx); !r) return std::unexpected(r.error());
    return out;
  }

 private:
  std::size_t cap_;
  std::size_t seen_ = 0;
  boost::json::stream_parser parser_;
};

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
      return Fail(SystemError("write", path.string(), errno));
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  if (::fsync(fd) != 0) return Fail(SystemError("sync", path.string(), errno));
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
  if (fd < 0) return Fail(SystemError("open", scratch, errno));
  FdCloser closer(fd);
  auto discard = [&] { (void)::unlink(scratch.c_str()); };
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0 || ::fchmod(fd, 0600) != 0) {
    Error e = SystemError("lock", scratch, errno);
    discard();
    return Fail(e);
  }
  if (auto w = writeAll(fd, content, path); !w) {
    discard();
    return Fail(w.error());
  }
  if (::link(scratch.c_str(), path.c_str()) == 0) {
    discard();
    return Placed{closer.release(), false};
  }
  const int err = errno;
  discard();
  if (err == EEXIST) return Placed{-1, true};
  if (err != EPERM && err != EOPNOTSUPP) return Fail(SystemError("open", path.string(), err));

  // No hard links here: create exclusively, then lock. An examiner that locks the empty file first
  // removes it as damaged; the lock is ours only if the file still has its name once we hold it.
  const int direct = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
  if (direct < 0) {
    if (errno == EEXIST) return Placed{-1, true};
    return Fail(SystemError("open", path.string(), errno));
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
                         : Fail(SystemError("lock", path.string(), errno));
  if (!written) {
    if (isNamedFile(direct, path)) (void)::unlink(path.c_str());
    return Fail(written.error());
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

// The holder named by a file that is held or names a running process.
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
    return refusedBy(std::nullopt, SystemError("open", path.string(), errno));
  }
  FdCloser closer(fd);
  // A live instance holds its flock for its whole life, and a launch examining the file holds it
  // for a moment.
  if (!lockUnlessHeld(fd, path, options, probe)) return heldFile(path, options);
  if (!isNamedFile(fd, path)) return {};  // removed and replaced while we waited for it

  // Unlocked, yet it may name a running process (a pid-only file, a foreign writer): held then.
  // No instance writes it while we hold the flock (a lock file appears complete and locked), so
  // one read tells all: what names no process at all is damaged, and stale like any other.
  std::optional<Error> damaged;
  if (auto info = readSingleInstanceInfo(path); info && info->pid > 0 && !info->address.empty() &&
                                                 !info->token.empty()) {
    if (probe.isRunning(info->pid)) return refusedBy(*info, Error(alreadyRunning(info->pid)));
  } else if (const int pid = readSingleInstancePID(path); pid > 0) {
    if (probe.isRunning(pid)) return refusedBy(singleInstanceInfo{.pid = pid}, Error(alreadyRunning(pid)));
  } else {
    damaged = info ? Error("single-instance lock is incomplete") : info.error();
  }
  // Stale. Removed while its flock is ours, so it is this very file (or folder) that goes.
  if (options.staleLockJudged) options.staleLockJudged();
  struct stat opened {};
  const bool folder = ::fstat(fd, &opened) == 0 && S_ISDIR(opened.st_mode);
  if ((folder ? ::rmdir(path.c_str()) : ::unlink(path.c_str())) != 0 && errno != ENOENT) {
    return refusedBy(std::nullopt, SystemError("remove", path.string(), errno));
  }
  if (damaged) {
    StderrLine("removed the damaged single-instance lock " + path.string() + " (" + damaged->message +
               "); no instance held it");
  }
  return {};
}

std::optional<uint16_t> loopbackPort(std::string_view address) {
  const auto colon = address.rfind(':');
  if (colon == std::string_view::npos || address.substr(0, colon) != kLoopbackHost) return std::nullopt;
  const std::string_view digits = address.substr(colon + 1);
  unsigned port = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), port);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size() || port == 0 ||
      port > 65535)
    return std::nullopt;
  return static_cast<uint16_t>(port);
}

}  // namespace

// ---- The queue ---------------------------------------------------------------------------------

bool LaunchQueue::tryPush(secondInstanceData d) {
  std::lock_guard lock(mu_);
  if (closed_ || items_.size() >= capacity_) return false;
  items_.push_back(std::move(d));
  cv_.notify_one();
  return true;
}

std::optional<secondInstanceData> LaunchQueue::pop() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !items_.empty(); });
  if (closed_) return std::nullopt;
  secondInstanceData d = std::move(items_.front());
  items_.pop_front();
  return d;
}

void LaunchQueue::close() {
  std::lock_guard lock(mu_);
  closed_ = true;
  cv_.notify_all();
}

std::size_t LaunchQueue::size() const {
  std::lock_guard lock(mu_);
  return items_.size();
}

// ---- Serving forwarded launches ----------------------------------------------------------------

struct singleInstanceLock::Listener {
  asio::io_context io;
  tcp::acceptor acceptor{io};
  asio::steady_timer backoff{io};
  std::thread thread;
  std::string token;
  LaunchQueue* queue = nullptr;
  std::chrono::milliseconds timeout{2'000};
  int maxConnections = 4;
  std::chrono::milliseconds backoffDelay{100};
  std::function<void(int)> acceptFailed;
  // Connections being served; only the io thread touches it.
  int active = 0;

  void accept();
  void close() {
    asio::post(io, [this] {
      boost::system::error_code ignored;
      acceptor.close(ignored);
    });
    io.stop();
    if (thread.joinable()) thread.join();
  }
};

namespace {

class ForwardedConnection : public std::enable_shared_from_this<ForwardedConnection> {
 public:
  ForwardedConnection(tcp::socket socket, std::string_view token, LaunchQueue& queue, int& active)
      : socket_(std::move(socket)), timer_(socket_.get_executor()), token_(token), queue_(queue), active_(active) {
    ++active_;
  }

  void start(std::chrono::milliseconds timeout) {
    timer_.expires_after(timeout);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& ec) {
      if (!ec) self->end();
    });
    read();
  }

 private:
  void read() {
    if (request_.room() == 0) return answer(false);  // over the cap: not decoded
    socket_.async_read_some(asio::buffer(buf_.data(), std::min(buf_.size(), request_.room())),
                            [self = shared_from_this()](const boost::system::error_code& ec, std::size_t n) {
                              self->onRead(ec, n);
                            });
  }

  void onRead(const boost::system::error_code& ec, std::size_t n) {
    if (n > 0) {
      if (!request_.feed(buf_.data(), n)) return answer(false);
      if (request_.done()) return decide();
    }
    if (ec == asio::error::eof) return request_.finish() ? decide() : answer(false);
    if (ec) return end();
    read();
  }

  void decide() {
    auto envelope = request_.decode<instanceForwardEnvelope>();
    if (!envelope || !tokensMatch(envelope->token, token_)) return answer(false);
    answer(queue_.tryPush(std::move(envelope->data)));
  }

  void answer(bool ok) {
    reply_ = json::Encode(instanceForwardResponse{ok}) + "\n";
    asio::async_write(
        socket_, asio::buffer(reply_),
        [self = shared_from_this()](const boost::system::error_code&, std::size_t) { self->end(); });
  }

  void end() {
    if (ended_) return;
    ended_ = true;
    --active_;
    boost::system::error_code ignored;
    timer_.cancel();
    socket_.shutdown(tcp::socket::shutdown_both, ignored);
    socket_.close(ignored);
  }

  tcp::socket socket_;
  asio::steady_timer timer_;
  std::string_view token_;
  LaunchQueue& queue_;
  int& active_;
  bool ended_ = false;
  IncrementalValue request_{kMaxForwardRequestBytes};
  std::array<char, 4096> buf_{};
  std::string reply_;
};

}  // namespace

void singleInstanceLock::Listener::accept() {
  http::asyncAcceptCloexec(acceptor, [this](const boost::system::error_code& ec, tcp::socket socket) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (ec) {
      // Out of descriptors or memory: the connection stays queued, and taking it again at once
      // would only spin.
      if (acceptFailed) acceptFailed(ec.value());
      backoff.expires_after(backoffDelay);
      backoff.async_wait([this](const boost::system::error_code& waited) {
        if (!waited) accept();
      });
      return;
    }
    if (active < maxConnections) {
      std::make_shared<ForwardedConnection>(std::move(socket), token, *queue, active)->start(timeout);
    }  // else the socket closes here
    accept();
  });
}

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
    if (ec) return Fail("listen tcp 127.0.0.1:0: " + LowerFirst(ErrorCodeText(ec)));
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
      return Fail(std::string("cannot start the single-instance listener: ") + e.what());
    }
    return {};
  }
};

// ---- Reading the lock file ---------------------------------------------------------------------

Result<singleInstanceInfo> readSingleInstanceInfo(const std::filesystem::path& path) {
  auto text = files::ReadFile(path);
  if (!text) return std::unexpected(text.error());
  return json::Decode<singleInstanceInfo>(*text);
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
  auto text = files::ReadFile(path);
  if (!text) return 0;
  if (auto info = json::Decode<singleInstanceInfo>(*text); info && info->pid > 0) return info->pid;
  const std::string_view digits = text::TrimSpace(*text);
  int pid = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) return 0;
  return pid;
}

std::string newInstanceToken() { return base64URL(random::Bytes(32)); }

bool tokensMatch(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  volatile unsigned char diff = 0;
  for (std::size_t i = 0; i < a.size(); ++i) diff = diff | static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

// ---- Taking the lock ---------------------------------------------------------------------------

std::expected<std::unique_ptr<singleInstanceLock>, LockRefusal> acquireSingleInstanceLock(
    const std::filesystem::path& path, const SingleInstanceOptions& options) {
  auto refuse = [](Error e) { return std::unexpected(LockRefusal{std::nullopt, std::move(e)}); };
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  const std::filesystem::path dir = path.parent_path();
  for (int attempt = 0; attempt < std::max(1, options.maxAttempts); ++attempt) {
    if (!dir.empty()) {
      if (auto r = files::MakeDirs(dir, 0755); !r) return refuse(r.error());
    }
    auto lock = LockBuilder::make();
    if (auto r = LockBuilder::listen(*lock, options); !r) return refuse(r.error());
    LockBuilder::name(*lock, path, newInstanceToken());
    const singleInstanceInfo info{.pid = static_cast<int>(::getpid()),
                                  .startedAt = Time::Now().UTC(),
                                  .address = lock->address(),
                                  .token = lock->token()};
    auto placed = placeLockFile(path, json::EncodeIndent(info), options.readRetryLimit + options.releaseWait);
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

// ---- Forwarding a launch -----------------------------------------------------------------------

Result<> forwardToRunningInstance(const singleInstanceInfo& holder, const secondInstanceData& data,
                                  const SingleInstanceOptions& options) {
  const auto port = loopbackPort(holder.address);
  if (!port) return Fail("invalid single-instance forwarding address");
  const std::string where = "tcp " + holder.address;

  asio::io_context io;
  tcp::socket socket(io);
  asio::steady_timer timer(io);
  bool timedOut = false;
  auto armTimer = [&](std::chrono::milliseconds limit) {
    timer.expires_after(limit);
    timer.async_wait([&](const boost::system::error_code& ec) {
      if (ec) return;
      timedOut = true;
      boost::system::error_code ignored;
      socket.close(ignored);
    });
  };

  boost::system::error_code connectError = http::openCloexec(socket, tcp::v4());
  if (connectError) return Fail("dial " + where + ": " + LowerFirst(ErrorCodeText(connectError)));
  armTimer(options.connectTimeout);
  socket.async_connect(tcp::endpoint(asio::ip::make_address_v4(kLoopbackHost), *port),
                       [&](const boost::system::error_code& ec) {
                         connectError = ec;
                         timer.cancel();
                       });
  io.run();
  if (timedOut) return Fail("dial " + where + ": i/o timeout", ErrorKind::Timeout);
  if (connectError) return Fail("dial " + where + ": " + LowerFirst(ErrorCodeText(connectError)));

  io.restart();
  armTimer(options.exchangeTimeout);
  const std::string request = json::Encode(instanceForwardEnvelope{holder.token, data}) + "\n";
  IncrementalValue response(kMaxForwardResponseBytes);
  std::array<char, 1024> buf{};
  std::optional<Error> failure;
  bool complete = false;
  std::function<void()> readMore = [&] {
    if (response.room() == 0) {
      failure = Error("read " + where + ": the answer is longer than 1024 bytes");
      timer.cancel();
      return;
    }
    socket.async_read_some(asio::buffer(buf.data(), std::min(buf.size(), response.room())),
                           [&](const boost::system::error_code& ec, std::size_t n) {
                             if (n > 0) {
                               if (!response.feed(buf.data(), n)) {
                                 failure = Error("read " + where + ": the answer is not JSON");
                                 timer.cancel();
                                 return;
                               }
                               if (response.done()) {
                                 complete = true;
                                 timer.cancel();
                                 return;
                               }
                             }
                             if (ec == asio::error::eof) {
                               complete = response.finish();
                               if (!complete)
                                 failure = Error("read " + where + ": unexpected end of the answer");
                               timer.cancel();
                               return;
                             }
                             if (ec) {
                               if (!timedOut)
                                 failure = Error("read " + where + ": " + LowerFirst(ErrorCodeText(ec)));
                               timer.cancel();
                               return;
                             }
                             readMore();
                           });
  };
  asio::async_write(socket, asio::buffer(request), [&](const boost::system::error_code& ec, std::size_t) {
    if (ec) {
      if (!timedOut) failure = Error("write " + where + ": " + LowerFirst(ErrorCodeText(ec)));
      timer.cancel();
      return;
    }
    readMore();
  });
  io.run();
  boost::system::error_code ignored;
  socket.close(ignored);
  if (timedOut) return Fail("read " + where + ": i/o timeout", ErrorKind::Timeout);
  if (failure) return Fail(*failure);
  if (!complete) return Fail("read " + where + ": no answer");
  auto answer = response.decode<instanceForwardResponse>();
  if (!answer) return std::unexpected(answer.error());
  if (!answer->ok) return Fail("running instance rejected the forwarded launch");
  return {};
}

// ---- Replacing a running instance --------------------------------------------------------------

bool waitForExistingInstanceShutdown(const std::filesystem::path& path, std::chrono::milliseconds limit,
                                     const singleInstanceInfo& holder, const SingleInstanceOptions& options) {
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  if (waitForProcessExit(*probe, holder.pid, limit, options.exitPoll)) return true;
  // Only the process that still holds the very lock we asked is ended by force.
  auto now = readSingleInstanceInfo(path);
  if (!now || now->pid != holder.pid || now->token.empty() || now->token != holder.token) return false;
  if (!probe->terminate(holder.pid)) return false;
  return waitForProcessExit(*probe, holder.pid, options.terminateWait, options.exitPoll);
}

std::unique_ptr<singleInstanceLock> ensureSingleInstanceAt(const std::filesystem::path& path,
                                                           const std::vector<std::string>& args,
                                                           const SingleInstanceOptions& options) {
  const auto probe = options.probe ? options.probe : systemProcessProbe();
  auto taken = acquireSingleInstanceLock(path, options);
  if (taken) return std::move(*taken);
  const std::optional<singleInstanceInfo>& holder = taken.error().holder;
  if (!holder || holder->pid <= 0 || !probe->isRunning(holder->pid)) {
    StderrLine("Quobex cannot take the single-instance lock " + path.string() + ": " + taken.error().error.message);
    return nullptr;
  }

  std::error_code cwdError;
  std::string workingDirectory = std::filesystem::current_path(cwdError).string();
  if (cwdError) workingDirectory.clear();
  const int choice = options.chooseLaunch ? options.chooseLaunch() : kQuitThisLaunch;
  if (choice != kReplaceRunningInstance) return nullptr;

  // The window system gives the focus to the newest window itself; nothing to hand over here.
  const secondInstanceData data{.args = args,
                                .workingDirectory = std::move(workingDirectory),
                                .action = std::string(kQuitForReplacement)};
  const std::string other = "the running instance (pid " + std::to_string(holder->pid) + ")";
  // An instance that took the request but does not answer is stuck (stopped, or too busy to
  // serve): it is waited for and ended like one that does not quit. A refusal or no listener at
  // all ends the attempt.
  if (auto forwarded = forwardToRunningInstance(*holder, data, options);
      !forwarded && !forwarded.error().Is(ErrorKind::Timeout)) {
    StderrLine("Quobex could not ask " + other + " to quit: " + forwarded.error().message);
    return nullptr;
  }
  if (!waitForExistingInstanceShutdown(path, options.replaceWait, *holder, options)) {
    StderrLine("Quobex could not replace " + other + ": it did not quit and could not be ended");
    return nullptr;
  }
  auto again = acquireSingleInstanceLock(path, options);
  if (!again) {
    StderrLine("Quobex could not take over from " + other + ": " + again.error().error.message);
    return nullptr;
  }
  return std::move(*again);
}

}  // namespace quobex::app
