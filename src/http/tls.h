// The TLS client settings of every connection to the maker's services (the HTTP client and the
// relay's WebSocket): the system's trusted store plus an optional extra PEM file, TLS 1.2 or later,
// the peer's chain verified, its certificate checked against the host name or address, and the
// name sent as SNI.
#pragma once

#include <openssl/ssl.h>

#include <boost/asio/ssl/context.hpp>

#include <memory>
#include <string>

#include "base/error.h"

namespace quobex::http {

Result<std::shared_ptr<boost::asio::ssl::context>> NewTlsClientContext(const std::string& extraCAFile);
// Before one connection's handshake: the certificate must name host; a name (not an address) also
// goes as SNI.
Result<> PrepareTlsClient(SSL* handle, const std::string& host);
// After a failed handshake: "tls: failed to verify certificate: ..." when the chain or name did
// not verify, else empty.
std::string TlsVerifyFailure(SSL* handle);

}  // namespace quobex::http
