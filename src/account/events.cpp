#include "account/events.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/json.hpp>
#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>

#include <algorithm>

#include "account/client.h"
#include "base/json.h"
#include "base/text.h"
#include "http/cloexec.h"
#include "http/proxy_connect.h"
#include "http/tls.h"

namespace quobex::account {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = boost::beast::websocket;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

// ---- Frames, address, back-off ------------------------------------------------------------------

Result<AccountEvent> DecodeAccountEvent(std::string_view message) {
  auto doc = json::Parse(message);
  if (!doc || !doc->is_object()) return Fail("the account event service returned malformed data");
  const auto& obj = doc->as_object();
  AccountEvent ev;
  if (const auto* type = json::FindMember(obj, "type")) {
    if (!type->is_string() && !type->is_null())
      return Fail("the account event service returned malformed data");
    if (type->is_string()) ev.Type = text::Trimmed(json::CleanString(type->as_string()));
  }
  if (ev.Type.empty()) return Fail("the account event service omitted the event type");
  if (ev.Type != "connected" && ev.Type != "account.profile_changed") return ev;

  std::string version;
  if (const auto* v = json::FindMember(obj, "profileUpdatedAt")) {
    if (!v->is_string() && !v->is_null()) return Fail("the account event service returned malformed data");
    if (v->is_string()) version = text::Trimmed(json::CleanString(v->as_string()));
  }
  if (!version.empty()) {
    auto t = ParseRFC3339(version);
    if (!t) return Fail("the account event service returned an invalid timestamp");
    ev.ProfileUpdatedAt = *t;
  } else if (ev.Type == "account.profile_changed") {
    return Fail("the profile event omitted its version");
  }
  return ev;
}

Result<std::string> AccountEventURL(std::string_view baseURL) {
  std::string base = text::Trimmed(baseURL);
  while (!base.empty() && base.back() == '/') base.pop_back();
  const std::string full = base + "/account/events";
  auto parsed = boost::urls::parse_uri(full);
  if (!parsed || !parsed->has_authority() || parsed->encoded_host().empty() || parsed->has_userinfo()) {
    return Fail("invalid account event URL");
  }
  boost::urls::url u(*parsed);
  const std::string scheme = text::ToLower(std::string(u.scheme()));
  if (scheme == "http") {
    u.set_scheme("ws");
  } else if (scheme == "https") {
    u.set_scheme("wss");
  } else if (scheme == "ws" || scheme == "wss") {
    u.set_scheme(scheme);
  } else {
    return Fail("invalid account event URL");
  }
  return std::string(u.buffer());
}

std::chrono::nanoseconds AccountEventReconnectDelay(int attempt) {
  attempt = std::max(attempt, 1);
  if (attempt >= 7) return std::chrono::seconds(60);
  return std::chrono::seconds(1LL << (attempt - 1));
}

// ---- One connection -----------------------------------------------------------------------------

namespace {

// Everything of one connection lives on ioc, which the calling thread runs: the handshake steps
// one after the other, then the reader, the keep-alive and the closer together.
template <class WS>
class Connection {
 public:
  Connection(asio::io_context& ioc, WS& ws, const EventClientOptions& o, const Context& ctx,
             const AccountEventHandler& onEvent)
      : ioc_(ioc),
        ws_(ws),
        o_(o),
        ctx_(ctx),
        onEvent_(onEvent),
        pingTimer_(ioc),
        pingDeadline_(ioc),
        closeTimer_(ioc) {}

  beast::tcp_stream& lowest() { return beast::get_lowest_layer(ws_); }

  // One handshake step, run to its end.
  template <class Start>
  error_code Step(Start&& start) {
    if (cancelled_ || ctx_.Done()) return asio::error::operation_aborted;
    error_code out = asio::error::operation_aborted;
    start([&out](error_code ec, auto&&...) { out = ec; });
    ioc_.restart();
    ioc_.run();
    return out;
  }

  // On ioc: the caller's cancellation.
  void Cancel() {
    cancelled_ = true;
    if (ended_) return;
    if (!reading_) {
      closeSocket();
      return;
    }
    pingTimer_.cancel();
    closeTimer_.expires_after(o_.closeTimeout);
    closeTimer_.async_wait([this](error_code ec) {
      if (!ec) closeSocket();
    });
    ws_.async_close(websocket::close_reason(websocket::close_code::going_away), [this](error_code) {
      closeTimer_.cancel();
      closeSocket();
    });
  }

  AccountError Read() {
    lowest().expires_never();
    ws_.read_message_max(kMaxEventMessageBytes);
    reading_ = true;
    ioc_.restart();
    schedulePing();
    readNext();
    if (cancelled_) Cancel();
    ioc_.run();
    return result_.value_or(AccountError(Error("account event stream ended")));
  }

 private:
  void closeSocket() {
    error_code ignored;
    lowest().socket().shutdown(tcp::socket::shutdown_both, ignored);
    lowest().socket().close(ignored);
  }

  void finish(AccountError e) {
    if (ended_) return;
    ended_ = true;
    result_ = std::move(e);
    pingTimer_.cancel();
    pingDeadline_.cancel();
    closeTimer_.cancel();
    closeSocket();
    // The result is known: a websocket operation that Beast leaves suspended after the close must
    // not keep the run, and so the caller, waiting.
    ioc_.stop();
  }

  void readNext() {
    ws_.async_read(buf_, [this](error_code ec, std::size_t) { onRead(ec); });
  }

  void onRead(error_code ec) {
    if (ended_) return;
    if (ec) {
      if (auto err = ctx_.Err()) return finish(*err);
      return finish(Error("account event stream: read: " + ErrorCodeText(ec)));
    }
    const std::string message = beast::buffers_to_string(buf_.data());
    buf_.consume(buf_.size());
    auto ev = DecodeAccountEvent(message);
    if (!ev) return finish(ev.error());
    onEvent_(*ev);
    if (!ended_) readNext();
  }

  void schedulePing() {
    auto interval = o_.pingInterval > std::chrono::nanoseconds::zero()
                        ? o_.pingInterval
                        : std::chrono::nanoseconds(std::chrono::seconds(30));
    pingTimer_.expires_after(interval);
    pingTimer_.async_wait([this](error_code ec) {
      if (ec || ended_ || cancelled_) return;
      const uint64_t seq = ++pingSeq_;
      pingPending_ = true;
      pingDeadline_.expires_after(o_.pingWriteTimeout);
      pingDeadline_.async_wait([this, seq](error_code e) {
        if (!e && pingPending_ && seq == pingSeq_ && !ended_) closeSocket();
      });
      ws_.async_ping({}, [this](error_code e) {
        pingPending_ = false;
        pingDeadline_.cancel();
        if (ended_ || cancelled_) return;
        if (e) {
          closeSocket();
          return;
        }
        schedulePing();
      });
    });
  }

  asio::io_context& ioc_;
  WS& ws_;
  const EventClientOptions& o_;
  const Context& ctx_;
  const AccountEventHandler& onEvent_;
  asio::steady_timer pingTimer_, pingDeadline_, closeTimer_;
  beast::flat_buffer buf_;
  bool reading_ = false, ended_ = false, cancelled_ = false, pingPending_ = false;
  uint64_t pingSeq_ = 0;
  std::optional<AccountError> result_;
};

template <class WS>
AccountError Handshake(Connection<WS>& c, WS& ws, const Context& ctx, const http::Endpoint& t, const std::string& url,
                       const std::optional<http::Proxy>& proxy, const std::string& connectHost,
                       std::chrono::nanoseconds limit, const std::function<error_code()>& tlsStep) {
  auto stepFail = [&](error_code ec, const std::string& what) -> AccountError {
    if (auto err = ctx.Err()) return AccountError(*err);
    return AccountError(Error("websocket: dial " + url + ": " + what + ": " + ErrorCodeText(ec)));
  };
  // Through a proxy only the proxy is looked up and dialled; it resolves the service's name.
  const std::string proxyWhat = proxy ? "proxy " + proxy->Display() + ": " : "";
  const std::string& dialHost = proxy ? proxy->host : connectHost.empty() ? t.host : connectHost;
  const std::string& dialPort = proxy ? proxy->port : t.port;
  tcp::resolver resolver(c.lowest().get_executor());
  tcp::resolver::results_type endpoints;
  c.lowest().expires_after(limit);
  error_code literal;
  const auto address = asio::ip::make_address(dialHost, literal);
  if (!literal) {
    // An address needs no lookup (and no resolver thread).
    endpoints = tcp::resolver::results_type::create(
        tcp::endpoint(address, static_cast<unsigned short>(std::stoi(dialPort))), dialHost, dialPort);
  } else if (auto ec = c.Step([&](auto h) {
               resolver.async_resolve(dialHost, dialPort,
                                      [&endpoints, h](error_code e, tcp::resolver::results_type r) mutable {
                                        endpoints = std::move(r);
                                        h(e);
                                      });
             });
             ec) {
    return stepFail(ec, proxyWhat + "lookup " + dialHost);
  }
  if (auto ec = c.Step([&](auto h) {
        http::asyncConnectCloexec(c.lowest(), endpoints, [h](error_code e, const tcp::endpoint&) mutable { h(e); });
      });
      ec) {
    return stepFail(ec, proxyWhat + "connect");
  }
  if (proxy) {
    const std::string tunnel = http::ConnectTarget(t);
    int status = 0;
    auto ec = c.Step([&](auto h) {
      http::asyncProxyConnect(c.lowest(), *proxy, tunnel, [&status, h](error_code e, int s) mutable {
        status = s;
        h(e);
      });
    });
    if (auto err = ctx.Err()) return AccountError(*err);
    if (auto refused = http::ProxyTunnelFailure(*proxy, tunnel, ec, status)) {
      return AccountError(Error("websocket: dial " + url + ": " + *refused));
    }
  }
  if (tlsStep) {
    if (auto ec = tlsStep(); ec) return stepFail(ec, "tls handshake");
  }
  websocket::response_type res;
  if (auto ec = c.Step([&](auto h) { ws.async_handshake(res, t.hostPort, t.target, h); }); ec) {
    if (ec == websocket::error::upgrade_declined && !ctx.Done()) {
      http::Headers headers;
      for (const auto& f : res) headers.Add(f.name_string(), f.value());
      std::string_view body = res.body();
      if (body.size() > kMaxRefusalBodyBytes) body = body.substr(0, kMaxRefusalBodyBytes);
      return AccountError(
          mapAPIError("GET", "/account/events", static_cast<int>(res.result_int()), headers, body));
    }
    return stepFail(ec, "handshake");
  }
  return AccountError();  // empty message: connected
}

}  // namespace

EventClient::EventClient(EventClientOptions options)
    : o_(std::move(options)),
      proxy_(o_.proxy ? *o_.proxy : http::ProxyEnvironment::FromProcess()),
      tls_(std::make_unique<http::TlsClientContext>(o_.extraCAFile)) {
  o_.baseURL = text::Trimmed(o_.baseURL);
  while (!o_.baseURL.empty() && o_.baseURL.back() == '/') o_.baseURL.pop_back();
}
EventClient::~EventClient() = default;

std::unique_ptr<EventClient> NewEventClient(std::string_view baseURL) {
  EventClientOptions o;
  o.baseURL = std::string(baseURL);
  return std::make_unique<EventClient>(std::move(o));
}

AccountError EventClient::Connect(const Context& ctx, std::string_view accessToken,
                                  std::string_view installID, const AccountEventHandler& onEvent) {
  const std::string token = text::Trimmed(accessToken);
  const std::string id = text::Trimmed(installID);
  if (token.empty()) return Error("account access token is required");
  if (id.empty() || id.size() > kMaxInstallIDBytes) return Error("installation ID is required");
  auto url = AccountEventURL(o_.baseURL);
  if (!url) return url.error();
  auto endpoint = http::ParseEndpoint(*url);
  if (!endpoint) return AccountError(Error("invalid account event URL"));
  const http::Endpoint& t = *endpoint;
  auto proxy = http::ProxyFor(proxy_, t);
  if (!proxy) return AccountError(Error("websocket: dial " + *url + ": " + proxy.error().message));

  auto decorate = [&token, &id] {
    return websocket::stream_base::decorator([token, id](websocket::request_type& req) {
      req.set(beast::http::field::authorization, "Bearer " + token);
      req.set("X-Quobex-Install-Id", id);
    });
  };

  asio::io_context ioc;
  auto run = [&](auto& ws, const std::function<error_code()>& tlsStep, auto& conn) -> AccountError {
    Registration reg = ctx.OnCancel([&] { asio::post(ioc, [&] { conn.Cancel(); }); });
    AccountError out = Handshake(conn, ws, ctx, t, *url, *proxy, o_.connectHost, o_.handshakeTimeout, tlsStep);
    if (out.message.empty()) out = conn.Read();
    reg.Reset();
    return out;
  };

  if (!t.tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    ws.set_option(decorate());
    Connection<decltype(ws)> conn(ioc, ws, o_, ctx, onEvent);
    return run(ws, nullptr, conn);
  }

  auto sslCtx = tls_->Get();
  if (!sslCtx) return AccountError(sslCtx.error());
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, **sslCtx);
  ws.set_option(decorate());
  if (auto prepared = http::PrepareTlsClient(ws.next_layer().native_handle(), t.host); !prepared) {
    return AccountError(prepared.error());
  }
  Connection<decltype(ws)> conn(ioc, ws, o_, ctx, onEvent);
  return run(
      ws,
      [&] {
        return conn.Step([&](auto h) { ws.next_layer().async_handshake(ssl::stream_base::client, h); });
      },
      conn);
}

}  // namespace quobex::account
