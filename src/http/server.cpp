#include "http/server.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/http/span_body.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <ctime>
#include <deque>
#include <future>
#include <list>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"
#include "http/cloexec.h"

namespace quobex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

class Session;

// "Fri, 07 Mar 2025 14:05:09 GMT", by hand: strftime's names follow the process's locale.
std::string HttpDate() {
  static constexpr std::string_view kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr std::string_view kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&now, &tm);
  std::string out;
  auto digits = [&out](int value, int width) {
    std::string d = std::to_string(value);
    if (static_cast<int>(d.size()) < width) out.append(static_cast<std::size_t>(width) - d.size(), '0');
    out += d;
  };
  out += kDays[tm.tm_wday % 7];
  out += ", ";
  digits(tm.tm_mday, 2);
  out += ' ';
  out += kMonths[tm.tm_mon % 12];
  out += ' ';
  digits(tm.tm_year + 1900, 4);
  out += ' ';
  digits(tm.tm_hour, 2);
  out += ':';
  digits(tm.tm_min, 2);
  out += ':';
  digits(tm.tm_sec, 2);
  out += " GMT";
  return out;
}

std::string EndpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}

// Connections answered 503 at the connection cap linger a moment so the client reads the reply;
// past this many at once they are closed without one, so a flood cannot grow them.
constexpr int kMaxRejecting = 64;

// Worker threads made on demand up to a cap, each running one job at a time. There is no queue: a
// job no worker can take at once is refused (the caller answers 503), since a queued request could
// wait behind commands that run for minutes. Workers keep the shared state alive, so a job may
// drop the last reference to the pool's owner.
class WorkerPool {
 public:
  WorkerPool(int maxWorkers, std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>()) {
    state_->max = static_cast<std::size_t>(std::max(1, maxWorkers));
    state_->idleTimeout = idleTimeout;
  }

  ~WorkerPool() {
    std::list<Worker> all;
    {
      std::lock_guard lock(state_->mu);
      state_->stopping = true;
      state_->cv.notify_all();
      for (auto& w : state_->workers) {
        if (w.thread.get_id() == std::this_thread::get_id()) {
          w.thread.detach();  // the last job of this worker ended its owner; it returns next
        }
      }
    }
    for (auto& w : state_->workers) {
      if (w.thread.joinable()) w.thread.join();
    }
  }

  // False when every worker is busy at the cap, the pool is stopping, or no thread could be made.
  bool TrySubmit(std::function<void()> job) {
    std::list<Worker> ended;
    bool taken = false;
    {
      std::lock_guard lock(state_->mu);
      State& s = *state_;
      if (s.stopping) return false;
      // A worker whose job has returned takes a pending job before it would wait.
      if (s.pending.size() < s.live - s.busy.load()) {
        s.pending.push_back(std::move(job));
        ++s.busy;
        s.cv.notify_one();
        taken = true;
      } else if (s.live < s.max) {
        s.workers.emplace_back();
        auto self = std::prev(s.workers.end());
        try {
          ++s.busy;
          self->thread = std::thread(&WorkerPool::Run, state_, self, std::move(job));
          ++s.live;
          taken = true;
        } catch (const std::exception&) {
          --s.busy;
          s.workers.erase(self);  // thread limit reached: this request is refused, the pool goes on
        }
      }
      TakeEnded(s, ended);
    }
    for (auto& w : ended) w.thread.join();
    return taken;
  }

  // Stops taking jobs and waits until every worker has ended or until passes; joins the workers
  // that ended. Gives how many are still running a job.
  std::size_t Stop(std::chrono::steady_clock::time_point until) {
    std::list<Worker> ended;
    std::size_t left;
    {
      std::unique_lock lock(state_->mu);
      State& s = *state_;
      s.stopping = true;
      s.cv.notify_all();
      s.endedCv.wait_until(lock, until, [&] { return s.live == 0; });
      left = s.live;
      TakeEnded(s, ended);
    }
    for (auto& w : ended) w.thread.join();
    return left;
  }

 private:
  struct Worker {
    std::thread thread;
    bool ended = false;
  };
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // a job for an idle worker, or stopping
    std::condition_variable endedCv;  // a worker ended
    std::deque<std::function<void()>> pending;
    std::list<Worker> workers;
    std::size_t live = 0;              // workers that have not ended
    std::atomic<std::size_t> busy{0};  // jobs handed out and not yet returned
    std::size_t max = 1;
    std::chrono::milliseconds idleTimeout{0};
    bool stopping = false;
  };

  static void TakeEnded(State& s, std::list<Worker>& out) {
    for (auto it = s.workers.begin(); it != s.workers.end();) {
      auto next = std::next(it);
      if (it->ended && it->thread.joinable()) out.splice(out.end(), s.workers, it);
      it = next;
    }
  }

  static void Run(std::shared_ptr<State> state, std::list<Worker>::iterator self, std::function<void()> job) {
    State& s = *state;
    for (;;) {
      job();
      job = nullptr;  // its captures go before the worker waits
      --s.busy;
      std::unique_lock lock(s.mu);
      bool woken = s.cv.wait_for(lock, s.idleTimeout, [&] { return !s.pending.empty() || s.stopping; });
      if (!woken || s.pending.empty()) {
        self->ended = true;
        --s.live;
        s.endedCv.notify_all();
        return;
      }
      job = std::move(s.pending.front());
      s.pending.pop_front();
    }
  }

  std::shared_ptr<State> state_;
};

}  // namespace

int maxConnectionsForLimit(std::uint64_t softLimit) {
  return static_cast<int>(std::clamp<std::uint64_t>(softLimit / 4, 8, 4096));
}

int defaultMaxConnections() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0 || rl.rlim_cur == RLIM_INFINITY)
    return maxConnectionsForLimit(4096 * 4);
  return maxConnectionsForLimit(rl.rlim_cur);
}

Result<std::uint64_t> raiseDescriptorLimit() {
  rlimit rl{};
  if (::getrlimit(RLIMIT_NOFILE, &rl) != 0) return Fail(std::string("getrlimit: ") + std::strerror(errno));
  if (rl.rlim_cur != rl.rlim_max) {
    rlimit raised = rl;
    raised.rlim_cur = rl.rlim_max;
    if (::setrlimit(RLIMIT_NOFILE, &raised) != 0) {
      return Fail(std::string("setrlimit: ") + std::strerror(errno));
    }
    rl = raised;
  }
  return static_cast<std::uint64_t>(rl.rlim_cur);
}

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests handed to a worker and not yet answered
  bool stopping = false;
  bool shutDown = false;
  bool ioStopped = false;  // no I/O thread runs any more; workers must not post to ioc
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::list<Session*> waiting;  // connections waiting for a request head or to close, oldest first
  int open = 0;                 // connections counted against maxConnections
  int evicting = 0;             // of those, chosen to close for a newcomer and not closed yet
  int rejecting = 0;            // connections being answered 503 at the cap
  int acceptFailures = 0;
  std::size_t bodyBytesHeld = 0;  // request bodies reserved by the connections reading or holding them
  std::unordered_map<Session*, Context> inflight;  // contexts of the requests with a worker
  std::function<void(const Error&)> onStopped;

  // Declared after the locks and tables its jobs use, so its workers are joined while those
  // exist. Every job holds the core, so the core can only end on a worker, inside its last job.
  WorkerPool pool;

  // Destroyed before the session table: destroying queued handlers may end sessions.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer acceptPause{ioc};
  std::chrono::milliseconds acceptBackoff{0};  // I/O threads only: one accept is outstanding at a time
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  explicit Core(const ServerOptions& o) : opts(o), pool(o.maxConcurrentRequests, o.workerIdleTimeout) {}

  ~Core() {
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      if (t.joinable()) t.detach();
    }
  }

  void Accept();
  void AcceptLater();
  void RequestDone(Session* s) {
    std::lock_guard lock(mu);
    --active;
    inflight.erase(s);
    cv.notify_all();
  }
};

namespace {

enum class Stage {
  Whole,     // head and (empty) body: the check, then the handler
  HeadOnly,  // the check alone; the body is read after it passes
  Body,      // the body has been read after the check passed: the handler
};

class Session : public std::enable_shared_from_this<Session> {
 public:
  // A rejected session answers 503 and closes without reading.
  Session(Server::Core* core, tcp::socket socket, bool rejected)
      : core_(core), stream_(std::move(socket)), timer_(stream_.get_executor()), rejected_(rejected) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
  }

  ~Session() {
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
    core_->inflight.erase(this);
    UncountLocked();
    ReleaseBodyLocked();
  }

  // Guarded by core->mu.
  std::list<Session*>::iterator waitingAt;
  bool isWaiting = false;
  bool evictChosen = false;
  bool counted = false;
  bool rejectCounted = false;

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->rejected_) return self->WriteError(503);
      self->ReadNext();
    });
  }

  // Closes the connection at once. Idle only: leaves a connection whose request is being
  // handled or written alone.
  void CloseIfIdle() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->Close();
    });
  }

  void ForceClose() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->Close(); });
  }

  // Closes the connection for a newcomer when it is still waiting for a request head.
  void Evict() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if ((self->headPhase_ || self->lingering_) && !self->busy_ && !self->closed_) return self->Close();
      std::lock_guard lock(self->core_->mu);
      if (self->evictChosen) {
        self->evictChosen = false;
        --self->core_->evicting;
      }
    });
  }

 private:
  void EnterWaitingLocked() {
    if (isWaiting || evictChosen || !counted) return;
    core_->waiting.push_back(this);
    waitingAt = std::prev(core_->waiting.end());
    isWaiting = true;
  }

  void LeaveWaitingLocked() {
    if (!isWaiting) return;
    core_->waiting.erase(waitingAt);
    isWaiting = false;
  }

  // The connection no longer takes a place under the caps.
  void UncountLocked() {
    LeaveWaitingLocked();
    if (counted) {
      counted = false;
      --core_->open;
    }
    if (evictChosen) {
      evictChosen = false;
      --core_->evicting;
    }
    if (rejectCounted) {
      rejectCounted = false;
      --core_->rejecting;
    }
  }

  void ReadNext() {
    bool stopping;
    {
      std::lock_guard lock(core_->mu);
      stopping = core_->stopping;
      if (!stopping) EnterWaitingLocked();
    }
    if (stopping) return Close();
    headPhase_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
    parser_->body_limit(core_->opts.maxBodyBytes);
    Arm(core_->opts.headerTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    headPhase_ = false;
    {
      std::lock_guard lock(core_->mu);
      LeaveWaitingLocked();
    }
    if (ec) return OnReadError(ec);
    Disarm();
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!SplitTarget(*req)) return WriteError(400);
    for (const auto& f : msg) req->headers.Add(f.name_string(), f.value());
    req->remoteAddr = remote_;
    requestContext_ = Context::WithCancel(Context::Background());
    req->context = requestContext_;
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    request_ = std::move(req);

    if (parser_->is_done()) return Dispatch(Stage::Whole);
    if (core_->opts.headerCheck) return Dispatch(Stage::HeadOnly);
    ReadBody();
  }

  void ReadBody() {
    if (!ReserveBody()) return WriteError(503);
    Arm(core_->opts.bodyTimeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->Disarm();
                        self->request_->body = std::move(self->parser_->get().body());
                        self->Dispatch(Stage::Body);
                      });
  }

  // Takes the body's place in the server's budget before any of it is read: its declared length,
  // or the most a body may be when it comes in chunks.
  bool ReserveBody() {
    const std::size_t most = core_->opts.maxBodyBytes;
    const auto declared = parser_->content_length();
    const std::size_t want = declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, most)) : most;
    std::lock_guard lock(core_->mu);
    ReleaseBodyLocked();
    if (want > core_->opts.maxBodyBytesHeld - std::min(core_->bodyBytesHeld, core_->opts.maxBodyBytesHeld))
      return false;
    core_->bodyBytesHeld += want;
    bodyReserved_ = want;
    return true;
  }

  void ReleaseBody() {
    std::lock_guard lock(core_->mu);
    ReleaseBodyLocked();
  }

  void ReleaseBodyLocked() {
    core_->bodyBytesHeld -= bodyReserved_;
    bodyReserved_ = 0;
  }

  // Reads must finish by the deadline; a late one is cancelled and answered 408.
  void Arm(std::chrono::milliseconds d) {
    timedOut_ = false;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void Disarm() { timer_.cancel(); }

  void OnReadError(beast::error_code ec) {
    Disarm();
    ReleaseBody();
    bool started = (parser_ && parser_->got_some()) || buffer_.size() > 0;
    if (timedOut_ && !closed_) {
      if (!started) return Close();
      return WriteError(408);
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || closed_) {
      return Close();
    }
    if (ec == bhttp::error::header_limit) return WriteError(431);
    if (ec == bhttp::error::body_limit) return WriteError(413);
    if (!started) return Close();
    WriteError(400);
  }

  // A plain-text error ("503 Service Unavailable"), then the connection closes.
  void WriteError(int status) {
    if (closed_) return;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::to_string(status) + " " + std::string(StatusText(status));
    res->prepare_payload();
    Arm(std::chrono::seconds(5));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->Close();
      self->LingeringClose();
    });
  }

  // Closing with unread request bytes resets the connection, and a reset can erase the reply
  // before the client has read it (or overtake it on its way), so stop sending and, for a moment,
  // throw away what the client still sends.
  void LingeringClose() {
    lingering_ = true;
    {
      // Nothing is left to answer here, so a newcomer may take the place.
      std::lock_guard lock(core_->mu);
      EnterWaitingLocked();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = std::chrono::steady_clock::now() + kLinger;
    Arm(kLinger);
    Drain();
  }

  static constexpr auto kLinger = std::chrono::milliseconds(500);
  static constexpr std::size_t kMaxDrained = 256 * 1024;

  void Drain() {
    drain_.resize(4 * 1024);
    stream_.socket().async_read_some(asio::buffer(drain_),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                       self->drained_ += n;
                                       if (ec || self->timedOut_) {
                                         self->Disarm();
                                         return self->Close();
                                       }
                                       if (self->drained_ > kMaxDrained) return self->CloseOnceDelivered();
                                       self->Drain();
                                     });
  }

  // A client that keeps sending is cut off, with a reset, once the reply and the end of this side
  // are acknowledged (nothing left unacknowledged to send), or when the linger time is over.
  void CloseOnceDelivered() {
    int unacknowledged = 0;
    const bool delivered =
        ::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
    if (delivered || std::chrono::steady_clock::now() >= lingerUntil_) {
      Disarm();
      return Close();
    }
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->closed_) self->CloseOnceDelivered();
    });
  }

  // Hands the request to a worker; past the worker cap (or without a thread) it is answered 503.
  void Dispatch(Stage stage) {
    {
      std::lock_guard lock(core_->mu);
      ++core_->active;
      core_->inflight[this] = requestContext_;
    }
    busy_ = true;
    selfWhileBusy_ = shared_from_this();
    WatchHangUp();

    std::weak_ptr<Session> weak = weak_from_this();
    std::shared_ptr<Server::Core> core = core_->shared_from_this();
    auto executor = stream_.get_executor();
    bool taken = core_->pool.TrySubmit([core, weak, executor, req = request_, stage] {
      auto reply = std::make_shared<Reply>();
      bool answered = false;
      bool closeAfter = false;
      try {
        if (stage != Stage::Body && core->opts.headerCheck && core->opts.headerCheck(*req, *reply)) {
          answered = true;
          closeAfter = true;
        }
        if (!answered && stage != Stage::HeadOnly) {
          core->handler(*req, *reply);
          answered = true;
        }
      } catch (const std::exception&) {
        *reply = Reply{.status = 500, .body = "500 Internal Server Error"};
        answered = true;
        closeAfter = stage == Stage::HeadOnly;
      }
      std::unique_lock lock(core->mu);
      if (!core->ioStopped) {
        // Posted under the lock, so Shutdown cannot stop the I/O threads in between.
        if (auto self = weak.lock()) {
          if (answered) {
            asio::post(executor,
                       [self, reply, closeAfter] { self->OnHandled(std::move(*reply), closeAfter); });
          } else {
            asio::post(executor, [self] { self->OnChecked(); });
          }
          return;
        }
      }
      lock.unlock();
      auto self = weak.lock();
      core->RequestDone(self.get());
      if (self) self->ReleaseAfterStop();
    });
    if (!taken) {
      EndBusy();
      WriteError(503);
    }
  }

  // The server has stopped while this request ran: nobody is left to answer.
  void ReleaseAfterStop() { selfWhileBusy_.reset(); }

  void EndBusy() {
    busy_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    core_->RequestDone(this);
    selfWhileBusy_.reset();
  }

  // A client that closes its end while its request runs cancels the request.
  void WatchHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_) return;
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->requestContext_.Cancel("client disconnected");
      } else if (n < 0) {
        self->WatchHangUp();
      }
      // n > 0: the next pipelined request (or the body) is already here; it waits its turn.
    });
  }

  // The check let the request through: now its body is read.
  void OnChecked() {
    auto keep = shared_from_this();
    EndBusy();
    if (closed_) return;
    bool shutDown;
    {
      std::lock_guard lock(core_->mu);
      shutDown = core_->shutDown;  // after StopAccepting alone the request carries on
    }
    if (shutDown) return Close();
    ReadBody();
  }

  void OnHandled(Reply reply, bool closeAfter) {
    busy_ = false;
    request_.reset();  // the body goes with it (and the worker's copy as its job returns)
    ReleaseBody();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    if (closed_) {
      selfWhileBusy_.reset();
      core_->RequestDone(this);
      return;
    }
    bool stopping;
    {
      std::lock_guard lock(core_->mu);
      stopping = core_->stopping;
    }
    bool keep = keepAlive_ && !stopping && !closeAfter;
    bool bodyUnread = !parser_->is_done();

    // One path for both kinds of body: a reply's own string is moved, a shared one is not copied.
    std::shared_ptr<const std::string> body =
        reply.sharedBody ? std::move(reply.sharedBody)
                         : std::make_shared<const std::string>(std::move(reply.body));
    using SpanBody = bhttp::span_body<const char>;
    auto res = std::make_shared<bhttp::response<SpanBody>>();
    res->version(version_);
    res->result(static_cast<unsigned>(reply.status));
    for (const auto& [k, v] : reply.headers.All()) res->insert(k, v);
    if (!body->empty() && !reply.headers.Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(bhttp::field::date, HttpDate());
    bool noBody = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    if (!noBody) res->content_length(body->size());
    if (!head_ && !noBody) res->body() = SpanBody::value_type(body->data(), body->size());
    res->keep_alive(keep);

    auto sr = std::make_shared<bhttp::serializer<false, SpanBody>>(*res);
    if (head_) sr->split(true);
    Arm(core_->opts.bodyTimeout);
    auto done = [self = shared_from_this(), res, sr, body, keep, bodyUnread](beast::error_code ec,
                                                                             std::size_t) {
      self->Disarm();
      self->selfWhileBusy_.reset();
      self->core_->RequestDone(self.get());
      if (ec) return self->Close();
      if (!keep) return bodyUnread ? self->LingeringClose() : self->Close();
      self->ReadNext();
    };
    if (head_) {
      bhttp::async_write_header(stream_, *sr, std::move(done));
    } else {
      bhttp::async_write(stream_, *sr, std::move(done));
    }
  }

  // The path and query of an origin-form or absolute-form target. Raw bytes above 0x7F (such as
  // invalid UTF-8) are accepted as they are; control characters and bad escapes are not.
  static bool SplitTarget(Request& req) {
    std::string_view t = req.target;
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (c < 0x20 || c == 0x7F) return false;
    }
    if (t.front() != '/') {
      if (t == "*") return false;
      auto url = boost::urls::parse_absolute_uri(t);
      if (!url) return false;
      req.path = url->path();
      req.rawQuery = std::string(url->encoded_query());
      if (req.path.empty()) req.path = "/";
      return true;
    }
    std::size_t q = t.find('?');
    auto path = text::PathUnescape(t.substr(0, q));
    if (!path) return false;
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    return true;
  }

  void Close() {
    if (closed_) return;
    closed_ = true;
    headPhase_ = false;
    Disarm();
    requestContext_.Cancel("connection closed");
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    std::lock_guard lock(core_->mu);
    UncountLocked();
  }

  Server::Core* core_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  std::chrono::steady_clock::time_point lingerUntil_;
  std::size_t bodyReserved_ = 0;  // guarded by core->mu
  bool timedOut_ = false;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::shared_ptr<Request> request_;
  std::string remote_;
  Context requestContext_;
  std::shared_ptr<Session> selfWhileBusy_;
  bool rejected_ = false;
  bool headPhase_ = false;
  bool lingering_ = false;
  bool busy_ = false;
  bool closed_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

// A failed accept (out of descriptors, memory or buffers, or anything else the system refuses)
// ends nothing: after a pause that grows while the failures go on, the next connection is taken.
void Server::Core::AcceptLater() {
  acceptBackoff = std::clamp(acceptBackoff * 2, std::chrono::milliseconds(10), std::chrono::milliseconds(1000));
  acceptPause.expires_after(acceptBackoff);
  acceptPause.async_wait([self = shared_from_this()](beast::error_code ec) {
    if (!ec) self->Accept();
  });
}

void Server::Core::Accept() {
  asyncAcceptCloexec(
      acceptor, [self = shared_from_this()](const beast::error_code& acceptError, tcp::socket accepted) {
        {
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          if (acceptError) ++self->acceptFailures;
        }
        if (acceptError) return self->AcceptLater();
        self->acceptBackoff = std::chrono::milliseconds(0);
        // Each connection runs on a strand of its own.
        beast::error_code ec;
        tcp::socket socket(asio::make_strand(self->ioc));
        const auto protocol = accepted.local_endpoint(ec).protocol();
        const int fd = ec ? -1 : accepted.release(ec);
        if (!ec) socket.assign(protocol, fd, ec);
        if (ec) {
          if (fd >= 0) ::close(fd);
          return self->Accept();  // that connection is gone; the next one is taken
        }
        std::shared_ptr<Session> session, victim;
        {
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          bool rejected = false, drop = false;
          if (self->open - self->evicting >= self->opts.maxConnections) {
            if (!self->waiting.empty()) {
              Session* oldest = self->waiting.front();
              if (auto it = self->sessions.find(oldest); it != self->sessions.end())
                victim = it->second.lock();
              self->waiting.pop_front();
              oldest->isWaiting = false;
              oldest->evictChosen = true;
              ++self->evicting;
            } else if (self->rejecting < kMaxRejecting) {
              rejected = true;
            } else {
              drop = true;  // closed without a reply
            }
          }
          if (!drop) {
            session = std::make_shared<Session>(self.get(), std::move(socket), rejected);
            if (rejected) {
              session->rejectCounted = true;
              ++self->rejecting;
            } else {
              session->counted = true;
              ++self->open;
            }
            self->sessions[session.get()] = session;
          }
        }
        if (victim) victim->Evict();
        if (session) session->Start();
        self->Accept();
      });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string address, uint16_t port, Handler handler,
                                               ServerOptions options) {
  if (options.maxConnections <= 0) options.maxConnections = defaultMaxConnections();
  if (options.maxConcurrentRequests <= 0) options.maxConcurrentRequests = 1;
  auto core = std::make_shared<Core>(options);
  core->handler = std::move(handler);
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Fail("listen tcp " + address + ": " + ErrorCodeText(ec));
  std::string where =
      std::string("listen ") + (addr.is_v4() ? "tcp4 " : "tcp6 ") + address + ":" + std::to_string(port);
  tcp::endpoint ep(addr, port);
  ec = openCloexec(core->acceptor, ep.protocol());
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(ep, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(where + ": bind: " + LowerFirst(ErrorCodeText(ec)));
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(std::function<void(const Error&)> onStopped) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->threads.empty() || core_->stopping) return;
    core_->onStopped = std::move(onStopped);
  }
  core_->work.emplace(asio::make_work_guard(core_->ioc));
  core_->Accept();
  std::string failure;
  for (int i = 0; i < std::max(1, core_->opts.ioThreads); ++i) {
    try {
      core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
    } catch (const std::exception& e) {
      failure = e.what();  // fewer I/O threads; none at all ends serving
      break;
    }
  }
  if (core_->threads.empty()) {
    std::function<void(const Error&)> cb;
    {
      std::lock_guard lock(core_->mu);
      core_->stopping = true;
      cb = std::move(core_->onStopped);
    }
    beast::error_code ec;
    core_->acceptor.close(ec);
    if (cb) cb(Error("http: no I/O thread could be started: " + failure));
  }
}

ServerStats Server::Stats() const {
  std::lock_guard lock(core_->mu);
  return ServerStats{.connections = core_->open - core_->evicting,
                     .idleConnections = static_cast<int>(core_->waiting.size()),
                     .requests = core_->active,
                     .acceptFailures = core_->acceptFailures};
}

void Server::StopAccepting() {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->stopping) return;
    core->stopping = true;
    core->onStopped = nullptr;
    if (core->threads.empty()) {
      // Not serving: no I/O thread can touch the acceptor.
      beast::error_code ec;
      core->acceptor.close(ec);
      return;
    }
  }
  // The acceptor belongs to the I/O threads; wait until one of them has closed it.
  std::promise<void> closed;
  auto done = closed.get_future();
  asio::post(core->ioc, [core, &closed] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptPause.cancel();
    closed.set_value();
  });
  done.wait();
}

Result<> Server::Shutdown(std::chrono::milliseconds deadline) {
  auto core = core_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->mu);
    if (core->shutDown) return {};
    core->shutDown = true;
    core->stopping = true;
    core->onStopped = nullptr;
    for (auto& [_, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(s);
    }
  }
  asio::post(core->ioc, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
    core->acceptPause.cancel();
  });
  for (auto& s : open) s->CloseIfIdle();

  bool inTime;
  std::vector<Context> running;
  {
    std::unique_lock lock(core->mu);
    inTime = core->cv.wait_for(lock, deadline, [&] { return core->active == 0; });
    for (auto& [_, ctx] : core->inflight) running.push_back(ctx);
  }
  // The deadline has passed for what still runs: its handlers are told to stop.
  for (auto& ctx : running) ctx.Cancel("server shutting down");
  for (auto& s : open) s->ForceClose();
  open.clear();
  std::size_t stragglers = core->pool.Stop(std::chrono::steady_clock::now() + core->opts.cancelGrace);

  // Let the closes run, then end the I/O threads. Handlers still running answer nobody.
  if (!core->threads.empty()) {
    auto flushed = std::make_shared<std::promise<void>>();
    auto f = flushed->get_future();
    asio::post(core->ioc, [flushed] { flushed->set_value(); });
    f.wait_for(std::chrono::seconds(2));
  }
  core->work.reset();
  {
    std::lock_guard lock(core->mu);
    core->ioStopped = true;
  }
  core->ioc.stop();
  for (auto& t : core->threads) {
    if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
  }
  core->threads.clear();
  // Run what completed meanwhile (cancelled accepts and reads, late answers) so that no queued
  // handler keeps a session or the core alive.
  core->ioc.restart();
  while (core->ioc.poll() > 0) {
  }
  if (!inTime) {
    std::string text = "http: shutdown deadline passed with requests in progress";
    if (stragglers > 0) text += " (" + std::to_string(stragglers) + " still running after cancellation)";
    return Fail(text, ErrorKind::Timeout);
  }
  return {};
}

}  // namespace quobex::http
