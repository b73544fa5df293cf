// The host event connection: one WebSocket to the relay while the relay runs. It answers presence
// probes by itself, hands every other event to a handler on the task that called Connect, sends
// pings, and sends the host's claims and statistics from any thread.
//
// Every data frame is written with a deadline, and Disconnect waits for its close frame at most
// for its close deadline before it closes the socket without one, so a relay that stops reading
// cannot hold a stop, the offline notice or shutdown.
//
// Connections go through a proxy from the environment when one applies (http/proxy.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "cloud/api_error.h"
#include "cloud/host_event.h"
#include "http/proxy.h"

namespace quobex::http {
class TlsClientContext;
}

namespace quobex::cloud {

inline constexpr std::string_view kNotConnected = "Cloud host event stream is not connected";
inline constexpr std::size_t kMaxEventMessageBytes = 3 * 1024 * 1024;

class HostEventConnector {
 public:
  using Handler = std::function<void(const HostEvent&)>;
  virtual ~HostEventConnector() = default;

  // Opens one connection and delivers its events to handler on this thread, one at a time; gives
  // the reason when the connection ends (never success).
  virtual CallError Connect(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                            const Handler& handler) = 0;
  // Closes the current connection with 1000 "Host shutting down"; nothing when there is none.
  virtual void Disconnect() = 0;
  virtual Result<> SendClaim() = 0;
  virtual Result<> SendStatistics(std::string_view status, int64_t uptimeSeconds) = 0;
};

class HostEventClient : public HostEventConnector {
 public:
  struct Options {
    // A PEM file of further certificates to trust besides the system's store.
    std::string extraCAFile;
    std::chrono::milliseconds pingInterval{30000};  // zero or less counts as 30 s
    std::chrono::milliseconds handshakeTimeout{45000};
    std::chrono::milliseconds closeDeadline{1000};
    std::chrono::milliseconds pingWriteDeadline{5000};
    std::chrono::milliseconds writeDeadline{10000};
    std::size_t maxMessageBytes = kMaxEventMessageBytes;
    // Connects to this host instead of the URL's (not through a proxy); certificate names, SNI
    // and Host still follow the URL.
    std::string connectHost;
    // The proxy variables; unset: the process's environment as it is when the client is made.
    std::optional<http::ProxyEnvironment> proxy;
  };

  explicit HostEventClient(std::string_view baseURL) : HostEventClient(baseURL, Options{}) {}
  HostEventClient(std::string_view baseURL, Options options);
  ~HostEventClient() override;

  CallError Connect(const Context& ctx, std::string_view hostId, std::string_view hostToken,
                    const Handler& handler) override;
  void Disconnect() override;
  Result<> SendClaim() override;
  Result<> SendStatistics(std::string_view status, int64_t uptimeSeconds) override;

  const std::string& baseURL() const { return baseURL_; }

  class Connection;

 private:
  Result<> send(const std::shared_ptr<Connection>& conn, const std::string& frame);

  std::string baseURL_;
  Options options_;
  http::ProxyEnvironment proxy_;
  // Made on the first TLS connection and kept for the later ones.
  std::unique_ptr<http::TlsClientContext> tls_;
  std::mutex connMu_;  // guards current_ only; never held across network traffic
  std::shared_ptr<Connection> current_;
};

}  // namespace quobex::cloud
