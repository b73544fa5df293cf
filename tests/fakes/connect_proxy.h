// A loopback HTTP proxy that speaks CONNECT only, for tests of the clients' proxy use.
//
//   auto proxy = ConnectProxy::Start({{"services.quobex.test", "127.0.0.1"}});
//   env.httpsProxy = proxy->url();          // "http://127.0.0.1:<port>"
//   proxy->refuseWith(407);                 // every later CONNECT is refused with that status
//
// It records each CONNECT's target and headers, then tunnels to the target with the host name
// mapped by the table; a name that is not in the table and is not an address in 127.0.0.0/8 gets
// 502, so nothing leaves the machine and no name is looked up.
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quobex::testing {

class ConnectProxy {
 public:
  struct Seen {
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    // The first value of a header (case-insensitive name), or "" when absent.
    std::string header(std::string_view name) const;
  };

  // hosts: name → 127.x address the proxy connects to for it.
  static std::unique_ptr<ConnectProxy> Start(std::map<std::string, std::string> hosts);
  ~ConnectProxy();
  ConnectProxy(const ConnectProxy&) = delete;
  ConnectProxy& operator=(const ConnectProxy&) = delete;

  uint16_t port() const;
  std::string url() const;
  // 0: tunnel (the default); else answer every later request with this status and close.
  void refuseWith(int status);
  std::vector<Seen> requests() const;
  // Tunnels that were opened to a target.
  int tunnels() const;

  struct Impl;

 private:
  explicit ConnectProxy(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace quobex::testing
