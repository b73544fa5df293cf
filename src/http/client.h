// A small HTTP/1.1 client for the maker's services: one request per connection, over plain TCP or
// TLS, directly or through a CONNECT tunnel of a proxy from the environment (proxy.h). TLS verifies
// the server's certificate chain against the system's trusted store and the certificate's name
// against the URL's host, and sends the host name as SNI.
//
// The request's Context is the only time limit: its deadline covers the whole exchange (name
// lookup, connecting, the TLS handshake, sending and reading the reply), and cancelling it ends
// the exchange at once. A body cap stops reading after that many bytes; what was read is kept.
#pragma once

#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "http/message.h"
#include "http/proxy.h"

namespace quobex::http {

class TlsClientContext;

struct ClientRequest {
  std::string method = "GET";
  std::string url;  // absolute "http://" or "https://" address, query included
  Headers headers;  // sent as given; Host comes from the URL unless set here
  std::string body;
  Context context;
  std::size_t maxBodyBytes = 0;  // 0: no cap
};

struct ClientResponse {
  int status = 0;
  Headers headers;
  std::string body;
  bool truncated = false;  // the cap stopped the reading before the body ended
};

struct ClientOptions {
  // A PEM file of further certificates to trust besides the system's store.
  std::string extraCAFile;
  // Connects to this host instead of the URL's; certificate names, SNI and Host still follow the
  // URL. Not used through a proxy, which is given the URL's host.
  std::string connectHost;
  // The proxy variables; unset: the process's environment as it is when the client is made.
  std::optional<ProxyEnvironment> proxy;
};

class Client {
 public:
  explicit Client(ClientOptions options = {});
  ~Client();
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Safe to call from several threads at once. Transport failures read
  // `Get "https://host/path": cause`; a passed deadline has the kind Timeout, a cancellation the
  // kind Cancelled. Any status is a response, not an error.
  Result<ClientResponse> Do(const ClientRequest& request) const;

 private:
  ClientOptions options_;
  ProxyEnvironment proxy_;
  std::unique_ptr<TlsClientContext> tls_;
};

// The process's client with the default options.
const Client& defaultClient();

// URL query encoding: a blank becomes "+", every byte but A-Z a-z 0-9 - _ . ~ a %XX escape.
std::string queryEscape(std::string_view s);
// key=value pairs joined by "&", sorted by key (stable for equal keys), both sides escaped.
std::string encodeQuery(std::vector<std::pair<std::string, std::string>> pairs);

}  // namespace quobex::http
