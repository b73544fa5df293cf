#include "http/server.h"

#include <sys/socket.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <future>
#include <ctime>
#include <mutex>
#include <thread>
#include <unordered_map>

#include "base/text.h"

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

}  // namespace

struct Server::Core : std::enable_shared_from_this<Server::Core> {
  Handler handler;
  ServerOptions opts;

  std::mutex mu;
  std::condition_variable cv;
  int active = 0;  // requests read and not yet answered
  bool stopping = false;
  bool shut_down = false;
  bool io_stopped = false;  // no I/O thread runs any more; handlers must not post to ioc
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::function<void(const Error&)> on_stopped;

  // Destroyed before the session table: destroying queued handlers may end sessions.
  asio::io_context ioc;
  tcp::acceptor acceptor{ioc};
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;
  std::vector<std::thread> threads;

  ~Core() {
    for (auto& t : threads) {
      if (t.joinable() && t.get_id() != std::this_thread::get_id()) t.join();
      if (t.joinable()) t.detach();
    }
  }

  void Accept();
  void RequestDone() {
    std::lock_guard lock(mu);
    --active;
    cv.notify_all();
  }
};

namespace {

class Session : public std::enable_shared_from_this<Session> {
 public:
  Session(Server::Core* core, tcp::socket socket)
      : core_(core), stream_(std::move(socket)), timer_(stream_.get_executor()) {
    beast::error_code ec;
    auto ep = stream_.socket().remote_endpoint(ec);
    remote_ = ec ? std::string() : EndpointText(ep);
  }

  ~Session() {
    std::lock_guard lock(core_->mu);
    core_->sessions.erase(this);
  }

  void Start() {
    asio::dispatch(stream_.get_executor(), [self = shared_from_this()] { self->ReadNext(); });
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

 private:
  void ReadNext() {
    {
      std::lock_guard lock(core_->mu);
      if (core_->stopping) return Close();
    }
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(core_->opts.max_header_bytes));
    parser_->body_limit(core_->opts.max_body_bytes);
    Arm(core_->opts.header_timeout);
    bhttp::async_read_header(
        stream_, buffer_, *parser_,
        [self = shared_from_this()](beast::error_code ec, std::size_t) { self->OnHeader(ec); });
  }

  void OnHeader(beast::error_code ec) {
    if (ec) return OnReadError(ec);
    if (parser_->is_done()) return OnRequest();
    Arm(core_->opts.body_timeout);
    bhttp::async_read(stream_, buffer_, *parser_,
                      [self = shared_from_this()](beast::error_code ec, std::size_t) {
                        if (ec) return self->OnReadError(ec);
                        self->OnRequest();
                      });
  }

  // Reads must finish by the deadline; a late one is cancelled and answered 408.
  void Arm(std::chrono::milliseconds d) {
    timed_out_ = false;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this()](beast::error_code ec) {
      if (ec) return;
      self->timed_out_ = true;
      beast::error_code ignored;
      self->stream_.socket().cancel(ignored);
    });
  }

  void Disarm() { timer_.cancel(); }

  void OnReadError(beast::error_code ec) {
    Disarm();
    bool started = (parser_ && parser_->got_some()) || buffer_.size() > 0;
    if (timed_out_ && !closed_) {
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

  // A plain-text error for a request that could not be read, then the connection closes.
  void WriteError(int status) {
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

  // Closing with unread request bytes would reset the connection and lose the reply on its way,
  // so stop sending and drain what the client still sends for a moment first.
  void LingeringClose() {
    beast::error_code ignored;
    stream_.socket().shutdown(tcp::socket::shutdown_send, ignored);
    Arm(std::chrono::milliseconds(500));
    Drain();
  }

  void Drain() {
    drain_.resize(16 * 1024);
    stream_.socket().async_read_some(asio::buffer(drain_),
                                     [self = shared_from_this()](beast::error_code ec, std::size_t n) {
                                       self->drained_ += n;
                                       if (ec || self->timed_out_ || self->drained_ > 256 * 1024) {
                                         self->Disarm();
                                         return self->Close();
                                       }
                                       self->Drain();
                                     });
  }

  void OnRequest() {
    Disarm();
    auto msg = parser_->release();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    if (!SplitTarget(req)) return WriteError(400);
    for (const auto& f : msg) req.headers.Add(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remoteAddr = remote_;
    request_ctx_ = Context::WithCancel(Context::Background());
    req.context = request_ctx_;
    keep_alive_ = msg.keep_alive();
    head_ = msg.method() == bhttp::verb::head;
    version_ = msg.version();

    {
      std::lock_guard lock(core_->mu);
      ++core_->active;
    }
    busy_ = true;
    self_while_busy_ = shared_from_this();
    WatchHangUp();

    std::weak_ptr<Session> weak = weak_from_this();
    std::shared_ptr<Server::Core> core = core_->shared_from_this();
    auto executor = stream_.get_executor();
    std::thread([core, weak, executor, req = std::move(req)]() mutable {
      auto reply = std::make_shared<Reply>();
      try {
        core->handler(req, *reply);
      } catch (const std::exception& e) {
        *reply = Reply{.status = 500, .body = "500 Internal Server Error"};
      }
      std::unique_lock lock(core->mu);
      if (!core->io_stopped) {
        // Posted under the lock, so Shutdown cannot stop the I/O threads in between.
        if (auto self = weak.lock()) {
          asio::post(executor, [self, reply] { self->OnHandled(std::move(*reply)); });
          return;
        }
      }
      lock.unlock();
      if (auto self = weak.lock()) self->ReleaseAfterStop();
      core->RequestDone();
    }).detach();
  }

  // The server has stopped while this request ran: nobody is left to answer.
  void ReleaseAfterStop() { self_while_busy_.reset(); }

  // A client that closes its end while its request runs cancels the request.
  void WatchHangUp() {
    stream_.socket().async_wait(tcp::socket::wait_read, [self = shared_from_this()](beast::error_code ec) {
      if (ec || !self->busy_) return;
      char c;
      ssize_t n = ::recv(self->stream_.socket().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
        self->request_ctx_.Cancel("client disconnected");
      } else if (n < 0) {
        self->WatchHangUp();
      }
      // n > 0: the next pipelined request is already here; it waits until this one is answered.
    });
  }

  void OnHandled(Reply reply) {
    busy_ = false;
    beast::error_code ignored;
    stream_.socket().cancel(ignored);  // ends the hang-up watch
    if (closed_) {
      self_while_busy_.reset();
      core_->RequestDone();
      return;
    }
    bool stopping;
    {
      std::lock_guard lock(core_->mu);
      stopping = core_->stopping;
    }
    bool keep = keep_alive_ && !stopping;

    auto res = std::make_shared<bhttp::response<bhttp::string_body>>();
    res->version(version_);
    res->result(static_cast<unsigned>(reply.status));
    for (const auto& [k, v] : reply.headers.All()) res->insert(k, v);
    if (!reply.body.empty() && !reply.headers.Has("Content-Type")) {
      res->set(bhttp::field::content_type, "text/plain; charset=utf-8");
    }
    res->set(bhttp::field::date, HttpDate());
    bool no_body = reply.status == 204 || reply.status == 304 || (reply.status >= 100 && reply.status < 200);
    if (!no_body) res->content_length(reply.body.size());
    if (!head_ && !no_body) res->body() = std::move(reply.body);
    res->keep_alive(keep);

    auto sr = std::make_shared<bhttp::serializer<false, bhttp::string_body>>(*res);
    if (head_) sr->split(true);
    Arm(core_->opts.body_timeout);
    auto done = [self = shared_from_this(), res, sr, keep](beast::error_code ec, std::size_t) {
      self->Disarm();
      self->self_while_busy_.reset();
      self->core_->RequestDone();
      if (ec || !keep) return self->Close();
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
    Disarm();
    request_ctx_.Cancel("connection closed");
    beast::error_code ec;
    stream_.socket().shutdown(tcp::socket::shutdown_both, ec);
    stream_.close();
  }

  Server::Core* core_;
  beast::tcp_stream stream_;
  asio::steady_timer timer_;
  beast::flat_buffer buffer_;
  std::vector<char> drain_;
  std::size_t drained_ = 0;
  bool timed_out_ = false;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string remote_;
  Context request_ctx_;
  std::shared_ptr<Session> self_while_busy_;
  bool busy_ = false;
  bool closed_ = false;
  bool keep_alive_ = false;
  bool head_ = false;
  unsigned version_ = 11;
};

}  // namespace

void Server::Core::Accept() {
  acceptor.async_accept(
      asio::make_strand(ioc), [self = shared_from_this()](beast::error_code ec, tcp::socket socket) {
        if (ec) {
          std::function<void(const Error&)> cb;
          {
            std::lock_guard lock(self->mu);
            if (self->stopping) return;
            // Running out of descriptors passes; anything else ends serving.
            if (ec == asio::error::no_descriptors || ec == asio::error::connection_aborted) {
              // fall through to accept again after a pause
            } else {
              cb = std::move(self->on_stopped);
              self->stopping = true;
            }
          }
          if (cb) {
            cb(Error("accept tcp: " + ec.message()));
            return;
          }
          std::this_thread::sleep_for(std::chrono::milliseconds(10));
          self->Accept();
          return;
        }
        auto session = std::make_shared<Session>(self.get(), std::move(socket));
        {
          std::lock_guard lock(self->mu);
          if (self->stopping) return;
          self->sessions[session.get()] = session;
        }
        session->Start();
        self->Accept();
      });
}

Result<std::unique_ptr<Server>> Server::Listen(std::string address, uint16_t port, Handler handler,
                                               ServerOptions options) {
  auto core = std::make_shared<Core>();
  core->handler = std::move(handler);
  core->opts = options;
  beast::error_code ec;
  auto addr = asio::ip::make_address(address, ec);
  if (ec) return Fail("listen tcp " + address + ": " + ec.message());
  std::string where =
      std::string("listen ") + (addr.is_v4() ? "tcp4 " : "tcp6 ") + address + ":" + std::to_string(port);
  tcp::endpoint ep(addr, port);
  core->acceptor.open(ep.protocol(), ec);
  if (!ec) core->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) core->acceptor.bind(ep, ec);
  if (!ec) core->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    return Fail(where + ": bind: " + LowerFirst(ec.message()));
  }
  return std::unique_ptr<Server>(new Server(std::move(core)));
}

Server::~Server() { (void)Shutdown(std::chrono::milliseconds(0)); }

uint16_t Server::Port() const {
  beast::error_code ec;
  auto ep = core_->acceptor.local_endpoint(ec);
  return ec ? 0 : ep.port();
}

void Server::Serve(std::function<void(const Error&)> on_stopped) {
  {
    std::lock_guard lock(core_->mu);
    if (!core_->threads.empty() || core_->stopping) return;
    core_->on_stopped = std::move(on_stopped);
  }
  core_->work.emplace(asio::make_work_guard(core_->ioc));
  core_->Accept();
  for (int i = 0; i < std::max(1, core_->opts.io_threads); ++i) {
    core_->threads.emplace_back([core = core_.get()] { core->ioc.run(); });
  }
}

void Server::StopAccepting() {
  auto core = core_;
  {
    std::lock_guard lock(core->mu);
    if (core->stopping) return;
    core->stopping = true;
    core->on_stopped = nullptr;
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
    closed.set_value();
  });
  done.wait();
}

Result<> Server::Shutdown(std::chrono::milliseconds deadline) {
  auto core = core_;
  std::vector<std::shared_ptr<Session>> open;
  {
    std::lock_guard lock(core->mu);
    if (core->shut_down) return {};
    core->shut_down = true;
    core->stopping = true;
    core->on_stopped = nullptr;
    for (auto& [_, weak] : core->sessions) {
      if (auto s = weak.lock()) open.push_back(s);
    }
  }
  asio::post(core->ioc, [core] {
    beast::error_code ec;
    core->acceptor.close(ec);
  });
  for (auto& s : open) s->CloseIfIdle();

  bool in_time;
  {
    std::unique_lock lock(core->mu);
    in_time = core->cv.wait_for(lock, deadline, [&] { return core->active == 0; });
  }
  for (auto& s : open) s->ForceClose();
  open.clear();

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
    core->io_stopped = true;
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
  if (!in_time) return Fail("http: shutdown deadline passed with requests in progress", ErrorKind::Timeout);
  return {};
}

}  // namespace quobex::http
