// Proxies from the environment for every connection to the maker's services (REST, WebSocket,
// update check), and the one URL form those connections share.
//
// https_proxy / HTTPS_PROXY serve https and wss, http_proxy / HTTP_PROXY serve http and ws,
// all_proxy / ALL_PROXY stands in for either; no_proxy / NO_PROXY lists exceptions. Loopback
// (127.0.0.0/8, ::1, "localhost") is never proxied. Only http:// proxies are spoken to, always with
// CONNECT, so TLS to the service runs inside the tunnel with the service's own name checked.
// Credentials in the proxy address go as Basic Proxy-Authorization and into no text: Display()
// names a proxy in errors and logs.
#pragma once

#include <boost/system/error_code.hpp>

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::http {

// An absolute service address split for connecting: http, https, ws or wss.
struct Endpoint {
  std::string scheme;  // lower case
  bool tls = false;    // https or wss
  std::string host;    // without brackets, for connecting, TLS checks and no_proxy
  std::string hostPort;  // the Host header: as written, brackets and port included
  std::string port;      // the given one, else 443 / 80
  std::string target;    // path (at least "/") and query
};
Result<Endpoint> parseEndpoint(std::string_view url);

// The proxy variables, read once per client.
struct ProxyEnvironment {
  std::string httpsProxy, httpProxy, allProxy, noProxy;
  // The lower-case spelling wins over the upper-case one.
  static ProxyEnvironment fromProcess();
};

struct Proxy {
  std::string host;  // without brackets
  std::string port;  // 80 when not given
  std::optional<std::string> user, password;  // percent-decoded; user set when the address had credentials
  // "http://host:port": never the credentials.
  std::string displayText() const;
  // "host:port", brackets for an IPv6 address.
  std::string hostPort() const;
};

// The proxy address of a variable: "http://[user[:pass]@]host[:port][/]" or the same without
// "http://". A failure names the variable, never the value (which may hold a password).
Result<Proxy> parseProxyURL(std::string_view value, std::string_view variable);

bool isLoopbackHost(std::string_view host);
// Whether a no_proxy list exempts host (no brackets) on port: "*"; a name, which matches itself
// and its subdomains; ".name" or "*.name", subdomains only; an IP address; a CIDR range; each
// name or address optionally with ":port" ("[v6]:port"). Names compare without regard to case.
bool noProxyMatches(std::string_view noProxy, std::string_view host, std::string_view port);

// The proxy for a connection to an endpoint, or none (direct). An unusable proxy setting fails
// rather than letting the connection go direct.
Result<std::optional<Proxy>> proxyFor(const ProxyEnvironment& env, const Endpoint& endpoint);

// "host:port" of the endpoint as a CONNECT target (brackets for IPv6).
std::string connectTarget(const Endpoint& endpoint);

// Texts of a failed tunnel, each naming the proxy: "proxy http://h:p: <what>: <cause>" for a
// lookup, connection or CONNECT that failed in transport, and the refusal of a CONNECT (status not
// 2xx) with its status.
std::string proxyFailureText(const Proxy& proxy, std::string_view what, const boost::system::error_code& ec);
std::string proxyRefusalText(const Proxy& proxy, const std::string& target, int status);
// The tunnel's outcome of asyncProxyConnect (proxy_connect.h) as a failure text, or none when it opened.
std::optional<std::string> proxyTunnelFailure(const Proxy& proxy, const std::string& target,
                                              const boost::system::error_code& ec, int status);

}  // namespace quobex::http
