/*
 * Dials a WebSocket and then runs it on a single thread that drives a private io_context.
 * dialWebSocket checks the URL, proxy and TLS settings, then has a Connection go through lookup,
 * connect, tunnel, TLS and upgrade, each an asynchronous operation driven to its end. After that
 * run reads messages in a loop, and pings, writes and the close make progress whenever that loop
 * drives the context. Calls from other threads post their work there and wait on a condition
 * variable; the driving thread runs the context itself instead of waiting.
 */
#include "http/websocket.h"

#include <openssl/ssl.h>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <type_traits>

#include "http/cloexec.h"
#include "http/proxy_connect.h"
#include "http/tls.h"

namespace quobex::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using Failure = WebSocketDialFailure;

namespace {

using Plain = beast::tcp_stream;
using Secure = beast::ssl_stream<beast::tcp_stream>;

// Stream is the transport under the WebSocket: Plain for TCP, Secure for TLS over TCP. The
// constructor and dial branch on it at compile time, and everything after the dial is the same for
// both.
template <class Stream>
class Connection final : public WebSocket {
 public:
  // The constructing thread is recorded as the driver, so the object must be made on the thread
  // that will dial and run. tls may be null for Plain, which never dereferences it.
  Connection(const Context& ctx, const WebSocketLimits& limits, const std::shared_ptr<ssl::context>& tls)
      : ctx_(ctx), limits_(limits), tls_(tls), driver_(std::this_thread::get_id()) {
    if constexpr (std::is_same_v<Stream, Plain>) {
      ws_.emplace(ioc_);
    } else {
      ws_.emplace(ioc_, *tls_);
    }
  }
  // The registration goes first: no cancellation posts to a connection that is going.
  ~Connection() override { reg_.reset(); }

  // Takes the failure record by value and fills it in as the steps go. A failed step returns it
  // with that step named; success returns nullopt and leaves the connection ready for run.
  std::optional<Failure> dial(Failure f, const std::string& connectHost, const Headers& headers) {
    // The callback may come on another thread, so it only posts; onCancelled then runs on the
    // driving thread, in between the other handlers.
    reg_ = ctx_.onCancel([this] { asio::post(ioc_, [this] { onCancelled(); }); });
    const Endpoint& e = f.endpoint;
    auto fail = [&](Failure::Step step, const error_code& ec) {
      f.step = step;
      f.timedOut = timedOut_;
      // An operation cut off by the dial timer reports only that it was aborted, so the timeout is
      // put in place of its error.
      f.cause = errorCodeText(timedOut_ ? error_code(beast::error::timeout) : ec);
      if (ctx_.done()) f.cancelled = ctx_.err();
      return f;
    };
    // One timer spans all the steps: a lookup that takes 40 of 45 seconds leaves 5 for everything
    // after it.
    dialTimer_.expires_after(limits_.dialTimeout);
    dialTimer_.async_wait([this](error_code ec) {
      // Cancelling a timer does not recall a handler that is already queued with success. dialed_
      // keeps such a late one from closing a connection that has just been established.
      if (ec || dialed_) return;
      timedOut_ = true;
      abortDial();
    });
    // Runs on every way out of dial, failures included.
    struct Disarm {
      Connection* c;
      ~Disarm() {
        c->dialed_ = true;
        c->dialTimer_.cancel();
      }
    } disarm{this};

    // Through a proxy only the proxy is looked up and dialled; it resolves the service's name.
    f.dialHost = f.proxy ? f.proxy->host : connectHost.empty() ? e.host : connectHost;
    // connectHost replaces only the host; without a proxy the port is still the URL's.
    f.dialPort = f.proxy ? f.proxy->port : e.port;
    auto& lowest = beast::get_lowest_layer(*ws_);
    tcp::resolver::results_type endpoints;
    error_code literal;
    const auto address = asio::ip::make_address(f.dialHost, literal);
    if (!literal) {
      // An address needs no lookup (and no resolver thread).
      endpoints = tcp::resolver::results_type::create(
          tcp::endpoint(address, static_cast<unsigned short>(std::stoi(f.dialPort))), f.dialHost, f.dialPort);
    } else if (auto ec = step([&](auto h) {
                 resolver_.async_resolve(f.dialHost, f.dialPort,
                                         [&endpoints, h](error_code r, tcp::resolver::results_type found) mutable {
                                           endpoints = std::move(found);
                                           h(r);
                                         });
               });
               ec) {
      return fail(Failure::Step::Lookup, ec);
    }
    if (auto ec = step([&](auto h) {
          asyncConnectCloexec(lowest, endpoints, [h](error_code c, const tcp::endpoint&) mutable { h(c); });
        });
        ec) {
      return fail(Failure::Step::Connect, ec);
    }
    {
      // A small frame must not wait for the peer's delayed acknowledgement.
      error_code ignored;
      lowest.socket().set_option(tcp::no_delay(true), ignored);
    }
    if (f.proxy) {
      const std::string tunnel = connectTarget(e);
      int status = 0;
      auto ec = step([&](auto h) {
        asyncProxyConnect(lowest, *f.proxy, tunnel, [&status, h](error_code c, int s) mutable {
          status = s;
          h(c);
        });
      });
      // Cancellation and timeout are reported as such, before the error can be worded as the
      // proxy's refusal.
      if (ec && (ctx_.done() || timedOut_)) return fail(Failure::Step::Tunnel, ec);
      // Called even without a transport error, because the proxy may have answered properly but
      // with a status that refuses the tunnel.
      if (auto refused = proxyTunnelFailure(*f.proxy, tunnel, ec, status)) {
        auto out = fail(Failure::Step::Tunnel, ec);
        out.cause = *refused;
        return out;
      }
    }
    if constexpr (!std::is_same_v<Stream, Plain>) {
      SSL* handle = ws_->next_layer().native_handle();
      // The name checked is the URL's host, not dialHost, which may be a proxy or connectHost. It
      // has to be set before the handshake that uses it.
      if (auto prepared = prepareTlsClient(handle, e.host); !prepared) {
        f.step = Failure::Step::TlsSetup;
        f.cause = prepared.error().message;
        return f;
      }
      if (auto ec = step([&](auto h) { ws_->next_layer().async_handshake(ssl::stream_base::client, h); });
          ec) {
        auto out = fail(Failure::Step::Tls, ec);
        // Stays empty when the handshake failed for a reason other than verification.
        out.tlsVerify = tlsVerifyFailure(handle);
        return out;
      }
    }
    // Beast calls the decorator while it builds the request, so it holds its own copy of the
    // headers. set replaces a field of the same name, so the last of several equal names is the
    // one sent.
    ws_->set_option(websocket::stream_base::decorator([headers](websocket::request_type& req) {
      for (const auto& [name, value] : headers.All()) req.set(name, value);
    }));
    // Zero leaves Beast's built-in limit in place.
    if (limits_.maxMessageBytes > 0) ws_->read_message_max(limits_.maxMessageBytes);
    websocket::response_type res;
    if (auto ec = step([&](auto h) { ws_->async_handshake(res, e.hostPort, e.target, h); }); ec) {
      auto out = fail(Failure::Step::Upgrade, ec);
      // Only upgrade_declined means that a whole HTTP answer arrived, so only then are status,
      // headers and body taken from res.
      if (ec == websocket::error::upgrade_declined && !out.cancelled && !out.timedOut) {
        out.step = Failure::Step::Declined;
        out.status = static_cast<int>(res.result_int());
        for (const auto& field : res) out.headers.add(field.name_string(), field.value());
        out.body = std::move(res.body());
      }
      return out;
    }
    return std::nullopt;
  }

  // Has one read outstanding at a time, and none while onMessage runs. Each way out goes through
  // end, which releases the threads waiting in send or close.
  error_code run(const MessageHandler& onMessage) override {
    running_ = true;
    armPing();
    for (;;) {
      readDone_ = false;
      ws_->async_read(buf_, [this](error_code ec, std::size_t) {
        readEc_ = ec;
        readDone_ = true;
      });
      driveUntil([&] { return readDone_; });
      // The context ran out of work before the read completed; without this, readEc_ would still
      // hold the previous read's success.
      if (!readDone_) readEc_ = asio::error::operation_aborted;
      if (readEc_) {
        end();
        return readEc_;
      }
      // Copied out and consumed before the callback, so the next read starts with an empty buffer.
      std::string message = beast::buffers_to_string(buf_.data());
      buf_.consume(buf_.size());
      if (!onMessage(std::move(message))) {
        end();
        return {};
      }
    }
  }

  error_code send(std::string text, std::chrono::nanoseconds deadline) override {
    // Shared, because a sender that times out returns while the queue or the running write may
    // still hold the frame.
    auto op = std::make_shared<Write>();
    op->text = std::move(text);
    // Fixed as a point in time here, so the wait in the queue uses up the same allowance as the
    // write.
    op->until = std::chrono::steady_clock::now() + deadline;
    {
      std::lock_guard lock(mu_);
      if (ended_) return asio::error::not_connected;
    }
    auto finished = [&] { return op->done || ended_; };  // End completes op before it marks the end
    // The driving thread must not sleep on cv_, since it alone can complete the write; it runs
    // handlers until the result is there.
    if (std::this_thread::get_id() == driver_) {
      enqueue(op);
      driveUntil([&] {
        std::lock_guard lock(mu_);
        return finished();
      });
    } else {
      asio::post(ioc_, [this, op] { enqueue(op); });
      std::unique_lock lock(mu_);
      if (!cv_.wait_until(lock, op->until, finished)) {
        lock.unlock();
        abort();  // still queued behind the reader or a stuck frame: nothing may follow it
        return asio::error::timed_out;
      }
    }
    std::lock_guard lock(mu_);
    // If the connection ended before the posted enqueue ran, op was never completed and its ec
    // says nothing, hence not_connected.
    return op->done ? op->ec : error_code(asio::error::not_connected);
  }

  void close(std::uint16_t code, std::string_view reason, std::chrono::nanoseconds deadline) override {
    {
      std::lock_guard lock(mu_);
      if (ended_) return;
    }
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    auto finished = [&] { return closeDone_ || ended_; };
    if (std::this_thread::get_id() == driver_) {
      // No timed wait is needed here: startClose sets a timer that closes the socket at the
      // deadline.
      startClose(why, deadline);
      driveUntil([&] {
        std::lock_guard lock(mu_);
        return finished();
      });
      return;
    }
    asio::post(ioc_, [this, why, deadline] { startClose(why, deadline); });
    std::unique_lock lock(mu_);
    cv_.wait_for(lock, deadline, finished);
    lock.unlock();
    // Needed when the wait ran out, for instance because the driving thread was busy in onMessage;
    // if the socket is closed already, it changes nothing.
    abort();
  }

  // Only posts, so the socket closes when the driving thread next runs the context.
  void abort() override {
    asio::post(ioc_, [this] { closeSocket(); });
  }

 private:
  struct Write {
    std::string text;
    std::chrono::steady_clock::time_point until;
    bool done = false;  // guarded by mu_, like ec
    error_code ec;
  };

  // Runs the io_context on this thread until done holds or nothing is left to run.
  template <class Pred>
  void driveUntil(Pred done) {
    while (!done()) {
      // Zero means the context has run out of work and stopped; it must be restarted before it can
      // run anything again. The caller then sees done still false and has to allow for that.
      if (ioc_.run_one() == 0) {
        ioc_.restart();
        return;
      }
    }
  }

  // One dial step, run to its end.
  template <class Start>
  error_code step(Start&& start) {
    // An abort reaches only operations already started, so no further step may start after one.
    // ctx_ is asked directly because the posted onCancelled may not have run yet.
    if (ctx_.done() || timedOut_) return asio::error::operation_aborted;
    bool done = false;
    error_code out;
    // The extra parameters take whatever else an operation reports, such as a byte count. The
    // handler writes to this stack frame, so step must not return while the operation can still
    // complete.
    start([&out, &done](error_code ec, auto&&...) {
      out = ec;
      done = true;
    });
    driveUntil([&] { return done; });
    return done ? out : error_code(asio::error::operation_aborted);
  }

  // Covers whichever step is pending: the lookup has no socket yet, the later ones all wait on it.
  void abortDial() {
    resolver_.cancel();
    closeSocket();
  }

  void onCancelled() {
    // Before run there may be no WebSocket to send a close frame on, so the dial is simply cut
    // off.
    if (!running_) return abortDial();
    startClose(websocket::close_reason(websocket::close_code::going_away), limits_.closeDeadline);
  }

  // Pending operations on the socket complete with an error, which is how deadlines end them.
  // Errors here are ignored, so closing twice does no harm.
  void closeSocket() {
    auto& socket = beast::get_lowest_layer(*ws_).socket();
    error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }

  // The close frame, then the socket; the socket at the deadline in any case.
  void startClose(const websocket::close_reason& why, std::chrono::nanoseconds deadline) {
    // The first close wins: a later one keeps the earlier reason and deadline and merely waits for
    // the same end.
    if (closing_) return;
    closing_ = true;
    pingTimer_.cancel();
    closeTimer_.expires_after(deadline);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    ws_->async_close(why, [this](error_code) {
      closeTimer_.cancel();
      // Closing the socket also ends the read that run is waiting for.
      closeSocket();
      std::lock_guard lock(mu_);
      closeDone_ = true;
      cv_.notify_all();
    });
  }

  // The read has ended: so has everything else, and nobody waits for this connection any more.
  void end() {
    pingTimer_.cancel();
    pingDeadline_.cancel();
    closeTimer_.cancel();
    writeTimer_.cancel();
    closeSocket();
    // Their completions will not run any more: the frame being written fails as its deadline
    // or the socket's end made it, the queued ones as not sent.
    if (inflight_) complete(inflight_, writeTimedOut_ ? asio::error::timed_out : asio::error::not_connected);
    for (auto& left : queue_) complete(left, asio::error::not_connected);
    queue_.clear();
    // Taken only now because complete locks mu_ itself, and the mutex is not recursive.
    std::lock_guard lock(mu_);
    ended_ = true;
    cv_.notify_all();
  }

  // Driving thread only, as the queue has no lock. While a frame is being written, its completion
  // handler starts the next one.
  void enqueue(const std::shared_ptr<Write>& op) {
    queue_.push_back(op);
    if (!writing_) writeNext();
  }

  void complete(const std::shared_ptr<Write>& op, error_code ec) {
    std::lock_guard lock(mu_);
    // The first result stands, so a frame that was already completed keeps its error.
    if (op->done) return;
    op->done = true;
    op->ec = ec;
    cv_.notify_all();
  }

  // One data frame at a time; its deadline closes the socket under it.
  void writeNext() {
    if (queue_.empty()) return;
    auto op = queue_.front();
    queue_.pop_front();
    writing_ = true;
    inflight_ = op;
    const std::uint64_t seq = ++writeSeq_;
    // If the deadline passed while the frame was queued, the timer fires at once and the socket is
    // closed.
    writeTimer_.expires_at(op->until);
    writeTimer_.async_wait([this, seq](error_code ec) {
      // A timer handler can already be queued when its frame finishes. If frame 1's runs after
      // frame 2 has started, seq is 1 and writeSeq_ is 2, so it leaves frame 2 alone.
      if (ec || !writing_ || seq != writeSeq_) return;
      writeTimedOut_ = true;
      closeSocket();
    });
    ws_->text(true);
    // Capturing op keeps the text alive, since the buffer only points into it. Beast allows one
    // outstanding write per stream, hence the queue.
    ws_->async_write(asio::buffer(op->text), [this, op](error_code ec, std::size_t) {
      writeTimer_.cancel();
      writing_ = false;
      inflight_.reset();
      complete(op, writeTimedOut_ ? error_code(asio::error::timed_out) : ec);
      // ec can be empty here, when the write finished just as its deadline closed the socket; the
      // frames left then fail with timed_out.
      if (writeTimedOut_ || ec) {
        // The socket has gone: what is queued fails with it.
        for (auto& left : queue_) complete(left, ec ? ec : error_code(asio::error::timed_out));
        queue_.clear();
        return;
      }
      writeNext();
    });
  }

  // A ping every interval, written within its deadline; a ping that fails or is late closes the
  // socket, which ends the read.
  void armPing() {
    const auto interval = limits_.pingInterval > std::chrono::nanoseconds::zero()
                              ? limits_.pingInterval
                              : std::chrono::nanoseconds(std::chrono::seconds(30));
    // The interval counts from the end of the previous ping's write, so two pings never overlap.
    // No pong is waited for: a ping is done once written.
    pingTimer_.expires_after(interval);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || closing_) return;
      const std::uint64_t seq = ++pingSeq_;
      pingPending_ = true;
      pingDeadline_.expires_after(limits_.pingWriteDeadline);
      pingDeadline_.async_wait([this, seq](error_code e) {
        // The number tells this ping from a later one, as in writeNext.
        if (!e && pingPending_ && seq == pingSeq_) closeSocket();
      });
      ws_->async_ping({}, [this](error_code e) {
        pingPending_ = false;
        pingDeadline_.cancel();
        if (closing_) return;
        if (e) return closeSocket();
        armPing();
      });
    });
  }

  // First, so it goes last: every object below uses it.
  asio::io_context ioc_;
  const Context ctx_;
  const WebSocketLimits limits_;
  std::shared_ptr<ssl::context> tls_;
  const std::thread::id driver_;  // the thread that dials and runs
  // Optional because the two transports take different constructor arguments. Declared after tls_
  // and ioc_, so it is destroyed before them.
  std::optional<websocket::stream<Stream>> ws_;
  tcp::resolver resolver_{ioc_};
  asio::steady_timer dialTimer_{ioc_}, pingTimer_{ioc_}, pingDeadline_{ioc_}, closeTimer_{ioc_}, writeTimer_{ioc_};
  beast::flat_buffer buf_;
  Registration reg_;

  // The driving thread's only.
  bool dialed_ = false, timedOut_ = false, running_ = false, closing_ = false;
  bool readDone_ = false, pingPending_ = false, writing_ = false, writeTimedOut_ = false;
  error_code readEc_;
  std::uint64_t pingSeq_ = 0, writeSeq_ = 0;
  // Holds only frames not yet started; the one being written is in inflight_, where end can find
  // it to complete it.
  std::deque<std::shared_ptr<Write>> queue_;
  std::shared_ptr<Write> inflight_;

  // Shared with the threads that send and close.
  std::mutex mu_;
  std::condition_variable cv_;
  // Both are guarded by mu_, and cv_ is notified when either is set.
  bool ended_ = false, closeDone_ = false;
};

}  // namespace

// Settles all that needs no network first. The early returns for the URL and the scheme leave step
// at its default, Url.
std::expected<std::shared_ptr<WebSocket>, WebSocketDialFailure> dialWebSocket(
    const Context& ctx, std::string_view url, const Headers& headers, const WebSocketLimits& limits,
    const ProxyEnvironment& proxies, TlsClientContext& tlsContext, const std::string& connectHost) {
  Failure f;
  auto endpoint = parseEndpoint(url);
  if (!endpoint) {
    f.cause = endpoint.error().message;
    return std::unexpected(std::move(f));
  }
  if (endpoint->scheme != "ws" && endpoint->scheme != "wss") {
    f.cause = "unsupported protocol scheme \"" + endpoint->scheme + "\"";
    return std::unexpected(std::move(f));
  }
  f.endpoint = *endpoint;
  auto proxy = proxyFor(proxies, *endpoint);
  if (!proxy) {
    f.step = Failure::Step::Proxy;
    f.cause = proxy.error().message;
    return std::unexpected(std::move(f));
  }
  f.proxy = *proxy;

  // Moves f into the connection, so it can be called only once and f must not be used afterwards.
  // On failure the connection is dropped here.
  auto dial = [&](auto conn) -> std::expected<std::shared_ptr<WebSocket>, WebSocketDialFailure> {
    if (auto failed = conn->dial(std::move(f), connectHost, headers))
      return std::unexpected(std::move(*failed));
    return conn;
  };
  // Plain ws never asks for the TLS context, so an unusable CA file does not stop it.
  if (!endpoint->tls) return dial(std::make_shared<Connection<Plain>>(ctx, limits, nullptr));
  auto tls = tlsContext.Get();
  if (!tls) {
    f.step = Failure::Step::TlsSetup;
    f.cause = tls.error().message;
    return std::unexpected(std::move(f));
  }
  return dial(std::make_shared<Connection<Secure>>(ctx, limits, *tls));
}

}  // namespace quobex::http
