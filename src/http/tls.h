// The TLS client settings of every connection to the maker's services (the HTTP client and the
// relay's WebSocket): the system's trusted store plus an optional extra PEM file, TLS 1.2 or later,
// the peer's chain verified, its certificate checked against the host name or address, and the
// name sent as SNI.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/error.h"

namespace quobex::http {

Result<std::shared_ptr<boost::asio::ssl::context>> newTlsClientContext(const std::string& extraCAFile);
// Before one connection's handshake: the certificate must name host; a name (not an address) also
// goes as SNI.
Result<> prepareTlsClient(SSL* handle, const std::string& host);
// After a failed handshake: "tls: failed to verify certificate: ..." when the chain or name did
// not verify, else empty.
std::string tlsVerifyFailure(SSL* handle);

// One client's context, made on first use and shared by its connections; a failure to make it is
// kept and given back to every later call.
class TlsClientContext {
 public:
  explicit TlsClientContext(std::string extraCAFile) : extraCAFile_(std::move(extraCAFile)) {}
  Result<std::shared_ptr<boost::asio::ssl::context>> Get();

 private:
  std::mutex mu_;
  const std::string extraCAFile_;
  std::shared_ptr<boost::asio::ssl::context> ctx_;
  std::optional<Error> err_;
};

}  // namespace quobex::http
