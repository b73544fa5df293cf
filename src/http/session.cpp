#include "http/server_core.h"

#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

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
#include <ctime>
#include <list>
#include <mutex>

#include "base/text.h"
#include "http/cloexec.h"

namespace quobex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

// "Fri, 07 Mar 2025 14:05:09 GMT", by hand: strftime's names follow the process's locale.
std::string httpDate() {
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

std::string endpointText(const tcp::endpoint& ep) {
  auto addr = ep.address();
  std::string host = addr.to_string();
  if (addr.is_v6()) host = "[" + host + "]";
  return host + ":" + std::to_string(ep.port());
}
enum class Stage {
  Whole,     // head and (empty) body: the check, then the handler
  HeadOnly,  // the check alone; the body is read after it passes
  Body,      // the body has been read after the check passed: the handler
};
class Connection final : public Session, public std::enable_shared_from_this<Connection> {
 public:
  Connection(Server::Core* core, tcp::socket socket, bool rejected)
      : core_(core), stream_(std::move(socket)), timer_(stream_.get_executor()), rejected_(rejected) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : endpointText(ep);
  }

  ~Connection() override {
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
    core_->inflight.erase(this);
    uncountLocked();
    releaseBodyLocked();
  }

  void Start() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (self->rejected_) return self->writeError(503);
      self->readNext();
    });
  }

  void closeIfIdle() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if (!self->busy_) self->close();
    });
  }

  void forceClose() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->close(); });
  }

  void evict() override {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] {
      if ((self->headPhase_ || self->lingering_) && !self->busy_ && !self->closed_) return self->close();
      std::lock_guard lock(self->core_->mu);
      if (self->evictChosen) {
        self->evictChosen = false;
        --self->core_->evicting;
      }
    });
  }

 private:
  void enterWaitingLocked() {
    if (isWaiting || evictChosen || !counted) return;
    core_->waiting.push_back(this);
    waitingAt = std::prev(core_->waiting.end());
    isWaiting = true;
  }

  void leaveWaitingLocked() {
    if (!isWaiting) return;
    core_->waiting.erase(waitingAt);
    isWaiting = false;
  }

  // The connection no longer takes a place under the caps.
  void uncountLocked() {
    leaveWaitingLocked();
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

  void readNext() {
    bool stopping;
    {
      std::lock_guard lock(core_->mu);
      stopping = core_->stopping;
      if (!stopping) enterWaitingLocked();
    }
    if (stopping) return close();
    headPhase_ = true;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.maxHeaderBytes));
    parser_->body_limit(core_->opts.maxBodyBytes);
    arm(core_->opts.headerTimeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->onHeader(ec); });
  }

  void onHeader(beast::error_code ec) {
    headPhase_ = false;
    {
      std::lock_guard lock(core_->mu);
      leaveWaitingLocked();
    }
    if (ec) return onReadError(ec);
    disarm();
    const auto& msg = parser_->get();
    auto req = std::make_shared<Request>();
    req->method = std::string(msg.method_string());
    req->target = std::string(msg.target());
    if (!splitTarget(*req)) return writeError(400);
    for (const auto& f : msg) req->headers.add(f.name_string(), f.value());
    req->remoteAddr = remote_;
    requestContext_ = Context::withCancel(Context::background());
    req->context = requestContext_;
    keepAlive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();
    // An HTTP/1.0 client cannot take an interim reply, so its expectation is ignored.
    expectsContinue_ =
        version_ >= 11 && text::equalFoldASCII(text::trimSpace(msg[bhttp::field::expect]), "100-continue");
    request_ = std::move(req);

    if (parser_->is_done()) return dispatch(Stage::Whole);
    if (core_->opts.headerCheck) return dispatch(Stage::HeadOnly);
    readBody();
  }

  // A client that asked to be told before it sends the body (Expect: 100-continue) gets
  // "100 Continue" now that nothing refuses it from its head; one that has started sending it
  // already needs none. A refusal from the head is the final reply and is sent instead.
  void readBody() {
    if (!reserveBody()) return writeError(503);
    arm(core_->opts.bodyTimeout);  // the interim reply is written within the body's time too
    if (!expectsContinue_ || buffer_.size() > 0) return readBodyBytes();
    auto interim = std::make_shared<bhttp::response<bhttp::empty_body>>(bhttp::status::continue_, version_);
    bhttp::async_write(stream_, *interim,
                       [self = shared_from_this(), interim](beast::error_code ec, std::size_t) {
                         if (ec) {
                           // A client that does not take even this is gone or stalled.
                           self->disarm();
                           self->releaseBody();
                           return self->close();
                         }
                         self->readBodyBytes();
                       });
  }

  void readBodyBytes() {
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->onReadError(ec);
                        self->disarm();
                        self->request_->body = std::move(self->parser_->get().body());
                        self->dispatch(Stage::Body);
                      });
  }

  // Takes the body's place in the server's budget before any of it is read: its declared length,
  // or the most a body may be when it comes in chunks.
  bool reserveBody() {
    const std::size_t most = core_->opts.maxBodyBytes;
    const auto declared = parser_->content_length();
    const std::size_t want = declared ? static_cast<std::size_t>(std::min<std::uint64_t>(*declared, most)) : most;
    std::lock_guard lock(core_->mu);
    releaseBodyLocked();
    if (want > core_->opts.maxBodyBytesHeld - std::min(core_->bodyBytesHeld, core_->opts.maxBodyBytesHeld))
      return false;
    core_->bodyBytesHeld += want;
    bodyReserved_ = want;
    return true;
  }

  void releaseBody() {
    std::lock_guard lock(core_->mu);
    releaseBodyLocked();
  }

  void releaseBodyLocked() {
    core_->bodyBytesHeld -= bodyReserved_;
    bodyReserved_ = 0;
  }

  // Reads must finish by the deadline; a late one is cancelled and answered 408.
  void arm(std::chrono::milliseconds d) {
    timedOut_ = false;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timedOut_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void disarm() { timer_.cancel(); }

  void onReadError(beast::error_code ec) {
    disarm();
    releaseBody();
    bool started = (parser_ && parser_->got_some()) || buffer_.size() > 0;
    if (timedOut_ && !closed_) {
      if (!started) return close();
      return writeError(408);
    }
    if (ec == bhttp::error::end_of_stream || ec == asio::error::eof || ec == asio::error::operation_aborted ||
        ec == asio::error::connection_reset || closed_) {
      return close();
    }
    if (ec == bhttp::error::header_limit) return writeError(431);
    if (ec == bhttp::error::body_limit) return writeError(413);
    if (!started) return close();
    writeError(400);
  }

  // A plain-text error ("503 Service Unavailable"), then the connection closes.
  void writeError(int status) {
    if (closed_) return;
    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(11);
    res->result(static_cast<unsigned>(status));
    res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    res->set(bhttp::field::connection, "close");
    res->body() = std::to_string(status) + " " + std::string(statusText(status));
    res->prepare_payload();
    arm(std::chrono::seconds(5));
    bhttp::async_write(stream_, *res, [self = shared_from_this(), res](beast::error_code ec, std::size_t) {
      if (ec) return self->close();
      self->lingeringClose();
    });
  }

  // Closing with unread request bytes resets the connection, and a reset can erase the reply
  // before the client has read it (or overtake it on its way), so stop sending and, for a moment,
  // throw away what the client still sends.
  void lingeringClose() {
    lingering_ = true;
    {
      // Nothing is left to answer here, so a newcomer may take the place.
      std::lock_guard lock(core_->mu);
      enterWaitingLocked();
    }
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    lingerUntil_ = std::chrono::steady_clock::now() + kLinger;
    arm(kLinger);
    drain();
  }

  static constexpr auto kLinger = std::chrono::milliseconds(500);
  static constexpr std::size_t kMaxDrained = 256 * 1024;

  void drain() {
    drain_.resize(4 * 1024);
    stream_.socket().async_read_some(asio::buffer(drain_),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                       self->drained_ += n;
                                       if (ec || self->timedOut_) {
                                         self->disarm();
                                         return self->close();
                                       }
                                       if (self->drained_ > kMaxDrained) return self->closeOnceDelivered();
                                       self->drain();
                                     });
  }

  // A client that keeps sending is cut off, with a reset, once the reply and the end of this side
  // are acknowledged (nothing left unacknowledged to send), or when the linger time is over.
  void closeOnceDelivered() {
    int unacknowledged = 0;
    const bool delivered =
        ::ioctl(stream_.socket().native_handle(), SIOCOUTQ, &unacknowledged) != 0 || unacknowledged == 0;
    if (delivered || std::chrono::steady_clock::now() >= lingerUntil_) {
      disarm();
      return close();
    }
    timer_.expires_after(std::chrono::milliseconds(5));
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (!ec && !self->closed_) self->closeOnceDelivered();
    });
  }

  // Hands the request to a worker; past the worker cap (or without a thread) it is answered 503.
  void dispatch(Stage stage) {
    {
      std::lock_guard lock(core_->mu);
      ++core_->active;
      core_->inflight[this] = requestContext_;
    }
    busy_ = true;
    selfWhileBusy_ = shared_from_this();
    watchHangUp();

    std::weak_ptr<Connection> weak = weak_from_this();
    std::shared_ptr<Server::Core> core = core_->shared_from_this();
    auto executor = stream_.get_executor();
    auto job = [core, weak, executor, req = request_, stage]() -> WorkerPool::HandOff {
      auto reply = std::make_shared<Reply>();
      bool answered = false;
      bool closeAfter = false;
      try {
        // The check and the handler get the one Request, so what the check leaves on it reaches
        // the handler (for a request with a body, on the job that runs once the body is read).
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
      // Posted once the worker's place is free: the client may ask again as soon as it has this.
      return [core, weak, executor, reply, answered, closeAfter] {
        std::unique_lock lock(core->mu);
        if (!core->ioStopped) {
          // Posted under the lock, so Shutdown cannot stop the I/O threads in between.
          if (auto self = weak.lock()) {
            if (answered) {
              asio::post(executor,
                         [self, reply, closeAfter] { self->onHandled(std::move(*reply), closeAfter); });
            } else {
              asio::post(executor, [self] { self->onChecked(); });
            }
            return;
          }
        }
        lock.unlock();
        auto self = weak.lock();
        core->requestDone(self.get());
        if (self) self->releaseAfterStop();
      };
    };
    if (!core_->pool.trySubmit(std::move(job))) {
      endBusy();
      writeError(503);
    }
  }

  // The server has stopped while this request ran: nobody is left to answer.
  void releaseAfterStop() { selfWhileBusy_.reset(); }

  void endBusy() {
    busy_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    core_->requestDone(this);
    selfWhileBusy_.reset();
  }

  // A client that closes its end while its request runs cancels the request.
  void watchHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_) return;
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->requestContext_.cancel("client disconnected");
      } else if (n < 0) {
        self->watchHangUp();
      }
      // n > 0: the next pipelined request (or the body) is already here; it waits its turn.
    });
  }

  // The check let the request through: now its body is read.
  void onChecked() {
    auto keep = shared_from_this();
    endBusy();
    if (closed_) return;
    bool shutDown;
    {
      std::lock_guard lock(core_->mu);
      shutDown = core_->shutDown;  // after stopAccepting alone the request carries on
    }
    if (shutDown) return close();
    readBody();
  }

  void onHandled(Reply reply, bool closeAfter) {
    busy_ = false;
    request_.reset();  // the body goes with it (and the worker's copy as its job returns)
    releaseBody();
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    if (closed_) {
      selfWhileBusy_.reset();
      core_->requestDone(this);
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
    if (!body->empty() && !reply.headers.has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(bhttp::field::date, httpDate());
    bool noBody = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    if (!noBody) res->content_length(body->size());
    if (!head_ && !noBody) res->body() = SpanBody::value_type(body->data(), body->size());
    res->keep_alive(keep);

    auto sr = std::make_shared<bhttp::serializer<false, SpanBody>>(*res);
    if (head_) sr->split(true);
    arm(core_->opts.bodyTimeout);
    auto done = [self = shared_from_this(), res, sr, body, keep, bodyUnread](beast::error_code ec,
                                                                             std::size_t) {
      self->disarm();
      self->selfWhileBusy_.reset();
      self->core_->requestDone(self.get());
      if (ec) return self->close();
      if (!keep) return bodyUnread ? self->lingeringClose() : self->close();
      self->readNext();
    };
    if (head_) {
      bhttp::async_write_header(stream_, *sr, std::move(done));
    } else {
      bhttp::async_write(stream_, *sr, std::move(done));
    }
  }

  // The path and query of an origin-form or absolute-form target. Raw bytes above 0x7F (such as
  // invalid UTF-8) are accepted as they are; control characters and bad escapes are not.
  static bool splitTarget(Request& req) {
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
    auto path = text::pathUnescape(t.substr(0, q));
    if (!path) return false;
    req.path = std::move(*path);
    if (q != std::string_view::npos) req.rawQuery = std::string(t.substr(q + 1));
    return true;
  }

  void close() {
    if (closed_) return;
    closed_ = true;
    headPhase_ = false;
    disarm();
    requestContext_.cancel("connection closed");
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
    std::lock_guard lock(core_->mu);
    uncountLocked();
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
  std::shared_ptr<Connection> selfWhileBusy_;
  bool rejected_ = false;
  bool headPhase_ = false;
  bool lingering_ = false;
  bool busy_ = false;
  bool closed_ = false;
  bool keepAlive_ = false;
  bool head_ = false;
  bool expectsContinue_ = false;
  unsigned version_ = 11;
};

}  // namespace

std::shared_ptr<Session> newSession(Server::Core* core, tcp::socket socket, bool rejected) {
  return std::make_shared<Connection>(core, std::move(socket), rejected);
}

}  // namespace quobex::http
