#include "cloud/host_event_client.h"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include <future>
#include <optional>
#include <thread>

#include "base/text.h"
#include "cloud/client.h"
#include "http/cloexec.h"
#include "http/proxy_connect.h"
#include "http/tls.h"

namespace quobex::cloud {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;
using http::Endpoint;
using http::Proxy;

namespace {

constexpr std::string_view kShutdownReason = "Host shutting down";

std::string ReadErrorText(const error_code& ec) { return "Cloud host event stream: " + ErrorCodeText(ec); }

}  // namespace

// One WebSocket and the io thread that runs every operation on it, so the stream is only ever
// touched from that thread. Other threads post work and wait for its result.
class HostEventClient::Connection {
 public:
  virtual ~Connection() = default;

  // Connects and upgrades; the reason when that failed.
  // Through the proxy when one is given, else to connectHost (when not empty) or the URL's host.
  virtual std::optional<CallError> Handshake(const Context& ctx, const http::Endpoint& e,
                                             const std::optional<http::Proxy>& proxy, const std::string& connectHost,
                                             const std::string& hostId, const std::string& token) = 0;
  // Blocks until a message arrives or the connection fails.
  virtual Result<std::string> Read() = 0;
  // One text frame; the deadline covers the whole write.
  virtual Result<> Write(const std::string& text, std::chrono::milliseconds deadline) = 0;
  // The close frame, waited for at most deadline, then the socket is closed.
  virtual void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds deadline) = 0;
  // Close frame with the code, then the socket, without blocking the caller.
  virtual void CloseSoon(uint16_t code, std::chrono::milliseconds deadline) = 0;
  virtual void StartPings(std::chrono::milliseconds interval, std::chrono::milliseconds deadline) = 0;
  // Closes the socket at once; every operation in progress fails.
  virtual void Abort() = 0;
  // Aborts and joins the io thread.
  virtual void Shutdown() = 0;
};

namespace {

template <class Stream>
class ConnectionImpl : public HostEventClient::Connection {
 public:
  ConnectionImpl(std::shared_ptr<ssl::context> tls, std::size_t maxMessage)
      : tls_(std::move(tls)), maxMessage_(maxMessage) {
    std::promise<void> ioEnded;
    ioRunEnded_ = ioEnded.get_future();
    if constexpr (std::is_same_v<Stream, beast::tcp_stream>) {
      ws_.emplace(ioc_);
    } else {
      ws_.emplace(ioc_, *tls_);
    }
    io_ = std::thread([this, ended = std::move(ioEnded)]() mutable {
      ioc_.run();
      ended.set_value();
    });
  }
  ~ConnectionImpl() override { Shutdown(); }

  std::optional<CallError> Handshake(const Context& ctx, const Endpoint& e, const std::optional<Proxy>& proxy,
                                     const std::string& connectHost, const std::string& hostId,
                                     const std::string& token) override {
    auto done = std::make_shared<std::promise<std::optional<CallError>>>();
    auto result = done->get_future();
    asio::co_spawn(ioc_, RunHandshake(e, proxy, connectHost, hostId, token),
                   [done](std::exception_ptr ex, std::optional<CallError> r) {
                     if (ex) r = Error("Cloud host event stream: handshake failed");
                     done->set_value(std::move(r));
                   });
    // The caller's cancellation and the handshake limit both end the handshake by closing the socket.
    Registration reg = ctx.OnCancel([this] { Abort(); });
    std::optional<CallError> out;
    if (result.wait_for(handshakeTimeout_) == std::future_status::ready) {
      out = result.get();
    } else {
      Abort();
      result.wait();
      out = Error("Cloud host event stream: handshake timed out");
    }
    reg.Reset();
    if (out && ctx.Done()) return CallError(*ctx.Err());
    return out;
  }

  void SetHandshakeTimeout(std::chrono::milliseconds d) { handshakeTimeout_ = d; }

  Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto result = done->get_future();
    if (!Post([this, done] {
          ws_->async_read(buf_, [this, done](error_code ec, std::size_t) {
            if (ec) return done->set_value(Fail(ReadErrorText(ec)));
            std::string text = beast::buffers_to_string(buf_.data());
            buf_.consume(buf_.size());
            done->set_value(std::move(text));
          });
        })) {
      return Fail(std::string(kNotConnected));
    }
    return result.get();
  }

  Result<> Write(const std::string& text, std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<Result<>>>();
    auto result = done->get_future();
    auto owned = std::make_shared<std::string>(text);
    if (!Post([this, done, owned] {
          ws_->text(true);
          ws_->async_write(asio::buffer(*owned), [done, owned](error_code ec, std::size_t) {
            done->set_value(ec ? Result<>(Fail("Cloud host event stream write: " + ErrorCodeText(ec)))
                               : Result<>());
          });
        })) {
      return Fail(std::string(kNotConnected));
    }
    if (result.wait_for(deadline) != std::future_status::ready) {
      Abort();
      return Fail("Cloud host event stream write: deadline exceeded");
    }
    return result.get();
  }

  void Close(uint16_t code, std::string_view reason, std::chrono::milliseconds deadline) override {
    auto done = std::make_shared<std::promise<void>>();
    auto result = done->get_future();
    websocket::close_reason why(static_cast<websocket::close_code>(code), reason);
    if (Post([this, done, why] { ws_->async_close(why, [done](error_code) { done->set_value(); }); })) {
      result.wait_for(deadline);
    }
    Abort();
  }

  void CloseSoon(uint16_t code, std::chrono::milliseconds deadline) override {
    Post([this, code, deadline] {
      closeTimer_.expires_after(deadline);
      closeTimer_.async_wait([this](error_code ec) {
        if (!ec) AbortNow();
      });
      ws_->async_close(websocket::close_reason(static_cast<websocket::close_code>(code)),
                       [this](error_code) { AbortNow(); });
    });
  }

  void StartPings(std::chrono::milliseconds interval, std::chrono::milliseconds deadline) override {
    Post([this, interval, deadline] {
      pingInterval_ = interval;
      pingDeadline_ = deadline;
      ArmPing();
    });
  }

  void Abort() override {
    Post([this] { AbortNow(); });
  }

  void Shutdown() override {
    {
      std::lock_guard lock(postMu_);
      if (stopped_) return;
      stopped_ = true;
      asio::post(ioc_, [this] {
        AbortNow();
        pingTimer_.cancel();
        pingDeadlineTimer_.cancel();
        closeTimer_.cancel();
      });
    }
    work_.reset();
    // Beast can leave a websocket operation suspended for ever when the socket closes under it
    // (a close, a ping and a read in flight together), and that operation keeps the run going.
    // Nothing of this connection is needed any more, so past a short grace the run is stopped.
    if (ioRunEnded_.valid() && ioRunEnded_.wait_for(kShutdownGrace) != std::future_status::ready) ioc_.stop();
    if (io_.joinable()) io_.join();
  }

 private:
  bool Post(std::function<void()> fn) {
    std::lock_guard lock(postMu_);
    if (stopped_) return false;
    asio::post(ioc_, std::move(fn));
    return true;
  }

  void AbortNow() {
    error_code ignored;
    beast::get_lowest_layer(*ws_).socket().close(ignored);
  }

  void ArmPing() {
    pingTimer_.expires_after(pingInterval_);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec) return;
      pingDeadlineTimer_.expires_after(pingDeadline_);
      pingDeadlineTimer_.async_wait([this](error_code e) {
        if (!e) AbortNow();
      });
      ws_->async_ping({}, [this](error_code e) {
        pingDeadlineTimer_.cancel();
        if (e) return AbortNow();
        ArmPing();
      });
    });
  }

  asio::awaitable<std::optional<CallError>> RunHandshake(Endpoint e, std::optional<Proxy> proxy,
                                                         std::string connectHost, std::string hostId,
                                                         std::string token) {
    error_code ec;
    auto onError = asio::redirect_error(asio::use_awaitable, ec);
    auto& lowest = beast::get_lowest_layer(*ws_);
    // Through a proxy only the proxy is looked up and dialled; it resolves the service's name.
    const std::string prefix =
        "Cloud host event stream: " + (proxy ? "proxy " + proxy->Display() + ": " : std::string());
    const std::string dialHost = proxy ? proxy->host : connectHost.empty() ? e.host : connectHost;
    const std::string dialPort = proxy ? proxy->port : e.port;
    tcp::resolver resolver(ioc_);
    auto endpoints = co_await resolver.async_resolve(dialHost, dialPort, onError);
    if (ec) co_return Error(prefix + "dial tcp: lookup " + dialHost + ": " + ErrorCodeText(ec));
    co_await asio::async_initiate<decltype(onError), void(error_code)>(
        [&](auto handler) {
          http::asyncConnectCloexec(lowest, endpoints,
                                    [h = std::move(handler)](error_code c, const tcp::endpoint&) mutable {
                                      std::move(h)(c);
                                    });
        },
        onError);
    if (ec) {
      co_return Error(prefix + "dial tcp " + (proxy ? proxy->HostPort() : e.hostPort) + ": " + ErrorCodeText(ec));
    }
    // A claim or a presence answer must not wait for the relay's delayed acknowledgement.
    lowest.socket().set_option(tcp::no_delay(true), ec);
    ec = {};
    if (proxy) {
      const std::string tunnel = http::ConnectTarget(e);
      const int status = co_await http::asyncProxyConnect(lowest, *proxy, tunnel, onError);
      if (auto refused = http::ProxyTunnelFailure(*proxy, tunnel, ec, status)) {
        co_return Error("Cloud host event stream: " + *refused);
      }
    }
    if constexpr (!std::is_same_v<Stream, beast::tcp_stream>) {
      SSL* handle = ws_->next_layer().native_handle();
      if (auto prepared = http::PrepareTlsClient(handle, e.host); !prepared) co_return prepared.error();
      co_await ws_->next_layer().async_handshake(ssl::stream_base::client, onError);
      if (ec) {
        std::string verify = http::TlsVerifyFailure(handle);
        co_return Error(verify.empty() ? "Cloud host event stream: tls handshake: " + ErrorCodeText(ec)
                                       : verify);
      }
    }
    ws_->set_option(websocket::stream_base::decorator([token, hostId](websocket::request_type& req) {
      req.set(bhttp::field::user_agent, kUserAgent);
      req.set(bhttp::field::authorization, "Bearer " + token);
      req.set(kHostIdHeader, hostId);
      req.set("X-Quobex-Presence-Probe", "1");
    }));
    ws_->read_message_max(maxMessage_);
    websocket::response_type res;
    co_await ws_->async_handshake(res, e.hostPort, e.target, onError);
    if (ec == websocket::error::upgrade_declined) {
      std::string_view body = res.body();
      if (body.size() > kMaxReplyBytes) body = body.substr(0, kMaxReplyBytes);
      co_return mapCloudError(int(res.result_int()), body, res[bhttp::field::retry_after]);
    }
    if (ec) co_return Error("Cloud host event stream: handshake: " + ErrorCodeText(ec));
    co_return std::nullopt;
  }

  asio::io_context ioc_;
  asio::executor_work_guard<asio::io_context::executor_type> work_{ioc_.get_executor()};
  std::shared_ptr<ssl::context> tls_;
  std::size_t maxMessage_;
  std::optional<websocket::stream<Stream>> ws_;
  beast::flat_buffer buf_;
  asio::steady_timer pingTimer_{ioc_};
  asio::steady_timer pingDeadlineTimer_{ioc_};
  asio::steady_timer closeTimer_{ioc_};
  std::chrono::milliseconds pingInterval_{30000};
  std::chrono::milliseconds pingDeadline_{5000};
  std::chrono::milliseconds handshakeTimeout_{45000};
  std::mutex postMu_;
  bool stopped_ = false;
  static constexpr std::chrono::seconds kShutdownGrace{1};
  std::future<void> ioRunEnded_;
  std::thread io_;
};

}  // namespace

HostEventClient::HostEventClient(std::string_view baseURL, Options options)
    : baseURL_(TrimBaseURL(baseURL)),
      options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : http::ProxyEnvironment::FromProcess()),
      tls_(std::make_unique<http::TlsClientContext>(options_.extraCAFile)) {
  if (options_.pingInterval <= std::chrono::milliseconds::zero())
    options_.pingInterval = std::chrono::seconds(30);
}

HostEventClient::~HostEventClient() { Disconnect(); }

CallError HostEventClient::Connect(const Context& ctx, std::string_view hostIdIn, std::string_view tokenIn,
                                   const Handler& handler) {
  const std::string hostId = text::Trimmed(hostIdIn);
  const std::string token = text::Trimmed(tokenIn);
  if (token.empty()) return Error("Cloud host token is required");
  auto url = HostEventURL(baseURL_, hostId);
  if (!url) return url.error();
  auto endpoint = http::ParseEndpoint(*url);
  if (!endpoint) return Error("invalid Cloud host event URL");
  auto proxy = http::ProxyFor(proxy_, *endpoint);
  if (!proxy) return Error("Cloud host event stream: " + proxy.error().message);
  if (auto err = ctx.Err()) return *err;

  std::shared_ptr<Connection> conn;
  if (endpoint->tls) {
    auto tls = tls_->Get();
    if (!tls) return tls.error();
    auto c = std::make_shared<ConnectionImpl<beast::ssl_stream<beast::tcp_stream>>>(*tls,
                                                                                    options_.maxMessageBytes);
    c->SetHandshakeTimeout(options_.handshakeTimeout);
    conn = c;
  } else {
    auto c = std::make_shared<ConnectionImpl<beast::tcp_stream>>(nullptr, options_.maxMessageBytes);
    c->SetHandshakeTimeout(options_.handshakeTimeout);
    conn = c;
  }
  if (auto refused = conn->Handshake(ctx, *endpoint, *proxy, options_.connectHost, hostId, token)) {
    conn->Shutdown();
    return *refused;
  }

  std::shared_ptr<Connection> previous;
  {
    std::lock_guard lock(connMu_);
    previous = std::exchange(current_, conn);
  }
  if (previous && previous != conn) previous->Abort();

  // The closer: on cancellation a close frame 1001 without a reason, then the socket.
  Registration closer =
      ctx.OnCancel([conn, deadline = options_.closeDeadline] { conn->CloseSoon(1001, deadline); });
  conn->StartPings(options_.pingInterval, options_.pingWriteDeadline);

  std::optional<CallError> result;
  while (!result) {
    auto message = conn->Read();
    if (!message) {
      result = ctx.Done() ? *ctx.Err() : message.error();
      continue;
    }
    auto event = DecodeHostEvent(*message);
    if (!event) {
      result = event.error();
    } else if (event->type == "presence.probe") {
      if (auto sent = Send(conn, EncodePresenceAck(event->probeId)); !sent) result = sent.error();
    } else {
      handler(*event);
    }
  }

  {
    std::lock_guard lock(connMu_);
    if (current_ == conn) current_.reset();
  }
  closer.Reset();
  conn->Shutdown();
  return *result;
}

Result<> HostEventClient::Send(const std::shared_ptr<Connection>& conn, const std::string& frame) {
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (!lock.try_lock_for(options_.writeDeadline)) {
    return Fail("Cloud host event stream write: deadline exceeded");
  }
  return conn->Write(frame, options_.writeDeadline);
}

Result<> HostEventClient::SendClaim() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    conn = current_;
  }
  if (!conn) return Fail(std::string(kNotConnected));
  return Send(conn, EncodeClaim());
}

Result<> HostEventClient::SendStatistics(std::string_view status, int64_t uptimeSeconds) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    conn = current_;
  }
  if (!conn) return Fail(std::string(kNotConnected));
  return Send(conn, EncodeStatistics(status, uptimeSeconds));
}

void HostEventClient::Disconnect() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    conn = std::exchange(current_, nullptr);
  }
  if (!conn) return;
  std::unique_lock lock(writeMu_, std::defer_lock);
  if (lock.try_lock_for(options_.closeDeadline)) {
    conn->Close(1000, kShutdownReason, options_.closeDeadline);
  } else {
    // A data frame is stuck behind a relay that does not read: no close frame can follow it.
    conn->Abort();
  }
}

}  // namespace quobex::cloud
