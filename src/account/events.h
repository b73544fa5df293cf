// The account event stream: one JSON object per WebSocket message from the account service, which
// confirms the connection ("connected") and announces profile changes ("account.profile_changed").
// EventClient opens and reads one connection; EventRuntime (event_runtime.h) keeps one up.
//
// A connection runs on an io_context of its own, driven by the calling thread: the reader, the
// keep-alive pings and the closer are asynchronous operations of that one executor, so a
// cancellation from another thread only posts to it and never touches the socket directly.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "account/errors.h"
#include "base/context.h"
#include "base/error.h"
#include "base/time.h"
#include "http/proxy.h"

namespace quobex::http {
class TlsClientContext;
}

namespace quobex::account {

inline constexpr std::size_t kMaxEventMessageBytes = 256 * 1024;
inline constexpr std::size_t kMaxRefusalBodyBytes = 2 * 1024 * 1024;
inline constexpr std::size_t kMaxInstallIDBytes = 128;

struct AccountEvent {
  std::string Type;
  std::optional<Time> ProfileUpdatedAt;
};

Result<AccountEvent> DecodeAccountEvent(std::string_view message);

Result<std::string> AccountEventURL(std::string_view baseURL);

// 1 s doubled per attempt after the first, at most 60 s; attempts below 1 count as 1.
std::chrono::nanoseconds AccountEventReconnectDelay(int attempt);

using AccountEventHandler = std::function<void(const AccountEvent&)>;

// The connector the runtime uses: one connection, read until it ends; never ends without an error.
class AccountEventConnector {
 public:
  virtual ~AccountEventConnector() = default;
  virtual AccountError Connect(const Context& ctx, std::string_view accessToken, std::string_view installID,
                               const AccountEventHandler& onEvent) = 0;
};

struct EventClientOptions {
  std::string baseURL;
  std::chrono::nanoseconds pingInterval = std::chrono::seconds(30);
  std::chrono::nanoseconds pingWriteTimeout = std::chrono::seconds(5);
  std::chrono::nanoseconds closeTimeout = std::chrono::seconds(1);
  std::chrono::nanoseconds handshakeTimeout = std::chrono::seconds(45);
  // A PEM file of further certificates to trust besides the system's store (wss).
  std::string extraCAFile;
  // Connects to this host instead of the URL's (not through a proxy); certificate names, SNI and
  // Host still follow the URL.
  std::string connectHost;
  // The proxy variables; unset: the process's environment as it is when the client is made.
  std::optional<http::ProxyEnvironment> proxy;
};

class EventClient : public AccountEventConnector {
 public:
  explicit EventClient(EventClientOptions options);
  ~EventClient() override;

  const std::string& baseURL() const { return o_.baseURL; }

  AccountError Connect(const Context& ctx, std::string_view accessToken, std::string_view installID,
                       const AccountEventHandler& onEvent) override;

 private:
  EventClientOptions o_;
  http::ProxyEnvironment proxy_;
  std::unique_ptr<http::TlsClientContext> tls_;
};

std::unique_ptr<EventClient> NewEventClient(std::string_view baseURL);

}  // namespace quobex::account
