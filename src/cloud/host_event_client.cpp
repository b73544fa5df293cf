/*
 * Runs the WebSocket connection to the relay. Connect dials, publishes the connection in current_,
 * reads messages until the stream ends and returns the reason. The sending methods and Disconnect
 * take the shared pointer under connMu_ and use the socket after releasing it, so they work from
 * other threads while Connect blocks. The destructor disconnects but does not wait for Connect,
 * which still touches members after its read loop; the object must therefore outlive that call.
 */
#include "cloud/host_event_client.h"

#include <boost/asio/error.hpp>

#include <optional>
#include <utility>

#include "base/text.h"
#include "cloud/client.h"
#include "http/tls.h"
#include "http/websocket.h"

namespace quobex::cloud {

using boost::system::error_code;

namespace {

constexpr std::string_view kShutdownReason = "Host shutting down";

std::string readErrorText(const error_code& ec) { return "Cloud host event stream: " + errorCodeText(ec); }

}  // namespace

// The WebSocket of one connection (http/websocket.h), shared with the threads that send on it.
class HostEventClient::Connection {
 public:
  // Each holder shares ownership, so a thread that is still sending keeps the socket object alive
  // after Connect has returned. The pointer is const and can be read without a lock.
  explicit Connection(std::shared_ptr<http::WebSocket> socket) : ws(std::move(socket)) {}
  const std::shared_ptr<http::WebSocket> ws;
};

namespace {

// The order of the tests decides which reason wins. A bad URL or proxy setting is reported even
// after a cancellation; for later steps the context's error comes first, because a cancelled dial
// also fails with some network error of its own.
CallError dialFailure(const Context& ctx, const http::WebSocketDialFailure& f) {
  using Step = http::WebSocketDialFailure::Step;
  if (f.step == Step::Url) return Error("invalid Cloud host event URL");
  if (f.step == Step::Proxy) return Error("Cloud host event stream: " + f.cause);
  if (auto err = ctx.err()) return *err;
  if (f.step == Step::TlsSetup) return Error(f.cause);
  if (f.timedOut) return Error("Cloud host event stream: handshake timed out");
  const std::string prefix =
      "Cloud host event stream: " + (f.proxy ? "proxy " + f.proxy->displayText() + ": " : std::string());
  switch (f.step) {
    case Step::Lookup:
      return Error(prefix + "dial tcp: lookup " + f.dialHost + ": " + f.cause);
    case Step::Connect:
      // Through a proxy the TCP connection goes to the proxy, so its address is named instead of
      // the relay's.
      return Error(prefix + "dial tcp " + (f.proxy ? f.proxy->hostPort() : f.endpoint.hostPort) + ": " +
                   f.cause);
    case Step::Tunnel:
      return Error("Cloud host event stream: " + f.cause);
    case Step::Tls:
      // A certificate verification text stands alone, without the stream prefix.
      return Error(f.tlsVerify.empty() ? "Cloud host event stream: tls handshake: " + f.cause : f.tlsVerify);
    case Step::Declined: {
      // The server answered the upgrade with an ordinary HTTP reply. Its body is capped before
      // mapping, so a huge error page does not end up in the error.
      std::string_view body = f.body;
      if (body.size() > kMaxReplyBytes) body = body.substr(0, kMaxReplyBytes);
      return mapCloudError(f.status, body, f.headers.Get("Retry-After"));
    }
    default:
      return Error("Cloud host event stream: handshake: " + f.cause);
  }
}

}  // namespace

// proxy_ and tls_ are built from the member options_, since the parameter has been moved from by
// then. options_ must therefore stay declared before both.
HostEventClient::HostEventClient(std::string_view baseURL, Options options)
    : baseURL_(trimBaseURL(baseURL)),
      options_(std::move(options)),
      proxy_(options_.proxy ? *options_.proxy : http::ProxyEnvironment::fromProcess()),
      tls_(std::make_unique<http::TlsClientContext>(options_.extraCAFile)) {
  if (options_.pingInterval <= std::chrono::milliseconds::zero())
    options_.pingInterval = std::chrono::seconds(30);
}

HostEventClient::~HostEventClient() { Disconnect(); }

CallError HostEventClient::Connect(const Context& ctx, std::string_view hostIdIn, std::string_view tokenIn,
                                   const Handler& handler) {
  // Trimmed once, so that the URL and the host ID header carry the same value.
  const std::string hostId = text::trimmed(hostIdIn);
  const std::string token = text::trimmed(tokenIn);
  if (token.empty()) return Error("Cloud host token is required");
  auto url = HostEventURL(baseURL_, hostId);
  if (!url) return url.error();

  http::Headers headers;
  headers.set("User-Agent", kUserAgent);
  headers.set("Authorization", "Bearer " + token);
  headers.set(kHostIdHeader, hostId);
  headers.set("X-Quobex-Presence-Probe", "1");
  const http::WebSocketLimits limits{.dialTimeout = options_.handshakeTimeout,
                                     .pingInterval = options_.pingInterval,
                                     .pingWriteDeadline = options_.pingWriteDeadline,
                                     .closeDeadline = options_.closeDeadline,
                                     .maxMessageBytes = options_.maxMessageBytes};
  // A cancellation closes the connection with 1001 and no reason, then the socket.
  auto ws = http::dialWebSocket(ctx, *url, headers, limits, proxy_, *tls_, options_.connectHost);
  if (!ws) return dialFailure(ctx, ws.error());
  auto conn = std::make_shared<Connection>(std::move(*ws));

  std::shared_ptr<Connection> previous;
  {
    // Published before reading starts, so that a handler can already send a claim. A connection
    // left from an earlier Connect is swapped out here and aborted after the lock is released.
    std::lock_guard lock(connMu_);
    previous = std::exchange(current_, conn);
  }
  if (previous && previous != conn) previous->ws->abort();

  // Holds a reason found while handling a message. It is returned ahead of the socket's own code,
  // which would only tell that reading stopped.
  std::optional<CallError> result;
  const error_code ended = conn->ws->run([&](std::string message) {
    auto event = DecodeHostEvent(message);
    if (!event) {
      result = event.error();
      return false;
    }
    if (event->type == "presence.probe") {
      // The answer goes out on the connection that brought the probe, and the handler does not see
      // the probe. If the answer cannot be sent, the connection ends.
      if (auto sent = send(conn, encodePresenceAck(event->probeId)); !sent) {
        result = sent.error();
        return false;
      }
      return true;
    }
    // Runs inside the read loop: while the handler works, no further message is handled, presence
    // probes included.
    handler(*event);
    return true;
  });
  {
    std::lock_guard lock(connMu_);
    // A newer Connect may have put its own connection here, and that one must stay.
    if (current_ == conn) current_.reset();
  }
  if (result) return *result;
  if (auto err = ctx.err()) return *err;
  return Error(readErrorText(ended));
}

// Frames queue on the connection in the order sent, each within the write deadline.
Result<> HostEventClient::send(const std::shared_ptr<Connection>& conn, const std::string& frame) {
  const error_code ec = conn->ws->send(frame, options_.writeDeadline);
  if (!ec) return {};
  // The socket closed after the caller took its pointer. The text is the same as for a missing
  // connection, so callers see one reason for both.
  if (ec == boost::asio::error::not_connected) return fail(std::string(kNotConnected));
  if (ec == boost::asio::error::timed_out) return fail("Cloud host event stream write: deadline exceeded");
  return fail("Cloud host event stream write: " + errorCodeText(ec));
}

Result<> HostEventClient::SendClaim() {
  // A copy made under the lock keeps the connection alive during the send, while Connect may
  // already be clearing current_.
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    conn = current_;
  }
  if (!conn) return fail(std::string(kNotConnected));
  return send(conn, encodeClaim());
}

Result<> HostEventClient::SendStatistics(std::string_view status, int64_t uptimeSeconds) {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    conn = current_;
  }
  if (!conn) return fail(std::string(kNotConnected));
  return send(conn, encodeStatistics(status, uptimeSeconds));
}

void HostEventClient::Disconnect() {
  std::shared_ptr<Connection> conn;
  {
    std::lock_guard lock(connMu_);
    // Taking the pointer out makes a second call do nothing, and sends that start from now on fail
    // at once with kNotConnected.
    conn = std::exchange(current_, nullptr);
  }
  // Behind a data frame that a relay does not read no close frame can go: the deadline then
  // closes the socket without one.
  if (conn) conn->ws->close(1000, kShutdownReason, options_.closeDeadline);
}

}  // namespace quobex::cloud
