// The WebSocket client of every connection to the maker's services (the account event stream, the
// relay's host events): dialled with the caller's headers, over TLS with the HTTP client's checks
// (tls.h: the chain, the host name or address, SNI), through a proxy from the environment by the
// same rule (proxy.h), on close-on-exec sockets.
//
// A connection lives on an io_context of its own, driven by the thread that dialled it and then
// calls Run: the reader, the keep-alive pings, the writes and the closer are operations of that one
// executor. Other threads and the dial's Context only post to it, so nothing touches the socket
// from outside. Run returns as soon as the read has ended, without waiting for anything Beast may
// still hold suspended; what is left goes with the connection.
//
// Every bound is the connection's own: the dial's (name lookup to upgrade), a ping's write, a
// data frame's write and the close. Past one the socket is closed, which ends every operation.
#pragma once

#include <boost/system/error_code.hpp>

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/proxy.h"

namespace quobex::http {

class TlsClientContext;

struct WebSocketLimits {
  std::chrono::nanoseconds dialTimeout = std::chrono::seconds(45);  // lookup, connect, tunnel, TLS, upgrade
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(30);  // zero or less counts as 30 s
  std::chrono::nanoseconds pingWriteDeadline = std::chrono::seconds(5);
  std::chrono::nanoseconds closeDeadline = std::chrono::seconds(1);  // the close on cancellation
  std::size_t maxMessageBytes = 0;                                   // a longer message ends the read
};

// Why a dial failed, for the caller to word.
struct WebSocketDialFailure {
  enum class Step {
    Url,       // not a ws:// or wss:// address parseEndpoint takes: cause says why
    Proxy,     // the proxy setting is unusable: cause says why
    TlsSetup,  // the TLS settings could not be made for this host: cause is the whole text
    Lookup,    // of dialHost
    Connect,   // to dialHost:dialPort
    Tunnel,    // the proxy's CONNECT: cause is proxyTunnelFailure's text
    Tls,       // the handshake; tlsVerify says when the certificate did not verify
    Upgrade,   // the WebSocket handshake failed in transport
    Declined,  // the service answered the upgrade with status, headers and body
  };
  Step step = Step::Url;
  std::string cause;  // the transport's text for a failed step
  bool timedOut = false;           // the dial's time limit ended the step
  std::optional<Error> cancelled;  // the Context ended the step (its reason)
  Endpoint endpoint;               // the URL's parts, once parsed
  std::optional<Proxy> proxy;      // the proxy dialled, if any
  std::string dialHost, dialPort;  // what was looked up and connected to
  std::string tlsVerify;
  int status = 0;
  Headers headers;
  std::string body;
};

class WebSocket {
 public:
  virtual ~WebSocket() = default;

  // On the thread that dialled: starts the pings and reads until the connection ends, calling
  // onMessage for each message on this thread, outside the socket's own handlers (so it may Send).
  // onMessage returning false ends the connection (socket closed, no close frame). Gives the read's
  // error, or none when onMessage ended it. Once only.
  using MessageHandler = std::function<bool(std::string message)>;
  virtual boost::system::error_code run(const MessageHandler& onMessage) = 0;

  // Any thread: one text frame, queued behind the frames before it; deadline covers its wait and
  // its write, past it the socket is closed. Fails with not_connected once the connection has
  // ended, timed_out past the deadline, else the write's error.
  virtual boost::system::error_code send(std::string text, std::chrono::nanoseconds deadline) = 0;
  // Any thread: a close frame with code and reason, waited for at most deadline; then the socket
  // is closed.
  virtual void close(std::uint16_t code, std::string_view reason, std::chrono::nanoseconds deadline) = 0;
  // Any thread: closes the socket at once.
  virtual void abort() = 0;
};

// Dials a ws:// or wss:// URL on the calling thread, which must then call Run: through the proxy
// proxies name for it (proxy.h), else to connectHost when not empty (certificate names, SNI and
// Host still follow the URL), else to the URL's host; wss with tls's settings. headers go with the
// upgrade request (set over Beast's own). Cancelling ctx ends the dial at once and, later, the
// connection: a close frame 1001 waited for at most limits.closeDeadline, then the socket.
std::expected<std::shared_ptr<WebSocket>, WebSocketDialFailure> dialWebSocket(
    const Context& ctx, std::string_view url, const Headers& headers, const WebSocketLimits& limits,
    const ProxyEnvironment& proxies, TlsClientContext& tls, const std::string& connectHost = {});

}  // namespace quobex::http
