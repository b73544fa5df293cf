/*
 * Decides whether a connection goes through a proxy, and prepares the CONNECT request and failure
 * texts for the tunnel. Service and proxy addresses pass through the same host normalisation, so
 * no_proxy matching, loopback detection and connecting work on one spelling without brackets.
 * Brackets return only where host and port are joined. Failure texts name a proxy through its
 * display form, which leaves the credentials out.
 */
#include "http/proxy_connect.h"

#include <openssl/evp.h>

#include <boost/asio/ip/address.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/url/parse.hpp>

#include <algorithm>
#include <charconv>
#include <cstdlib>
#include <vector>

#include "base/text.h"

namespace quobex::http {

namespace ip = boost::asio::ip;
namespace urls = boost::urls;

namespace {

// Address literals come back in the library's own spelling and without brackets; names are
// percent-decoded and lower-cased.
std::string hostOf(const urls::url_view& u) {
  switch (u.host_type()) {
    case urls::host_type::ipv6:
      return u.host_ipv6_address().to_string();
    case urls::host_type::ipv4:
      return u.host_ipv4_address().to_string();
    default:
      return text::toLower(u.host());
  }
}

// A colon in the host marks an IPv6 address: "::1" becomes "[::1]". The host must come without
// brackets, or it would get a second pair.
std::string bracketed(const std::string& host) {
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// Gives nullopt for a name instead of throwing; callers use that to tell names from addresses.
std::optional<ip::address> addressOf(std::string_view s) {
  boost::system::error_code ec;
  auto a = ip::make_address(std::string(s), ec);
  if (ec) return std::nullopt;
  // A v4 address written as v6 (::ffff:a.b.c.d) counts as the v4 one.
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

// Most significant byte first, 4 or 16 of them, so a prefix covers the front of the vector.
std::vector<unsigned char> bytes(const ip::address& a) {
  if (a.is_v4()) {
    const auto b = a.to_v4().to_bytes();
    return {b.begin(), b.end()};
  }
  const auto b = a.to_v6().to_bytes();
  return {b.begin(), b.end()};
}

// Whether a lies in the range net/bits (both the same family).
bool inRange(const ip::address& a, const ip::address& net, int bits) {
  // The loop indexes both vectors by the length of the first, so the families must agree before it
  // starts.
  if (a.is_v4() != net.is_v4()) return false;
  const auto bytesA = bytes(a), bytesN = bytes(net);
  for (std::size_t i = 0; i < bytesA.size() && bits > 0; ++i, bits -= 8) {
    // For /20 two bytes compare in full, then bits is 4 and the mask is 0xF0. With /0 the loop
    // does not run and every address of the family matches.
    const unsigned mask = bits >= 8 ? 0xFFu : (0xFFu << (8 - bits)) & 0xFFu;
    if ((bytesA[i] & mask) != (bytesN[i] & mask)) return false;
  }
  return true;
}

// One no_proxy entry against host:port (host lower-cased, without brackets).
bool entryMatches(std::string entry, const std::string& host, const std::optional<ip::address>& hostIP,
                  std::string_view port) {
  if (entry == "*") return true;
  if (auto slash = entry.find('/'); slash != std::string::npos) {
    auto net = addressOf(std::string_view(entry).substr(0, slash));
    int bits = -1;
    const std::string_view len = std::string_view(entry).substr(slash + 1);
    auto [end, ec] = std::from_chars(len.data(), len.data() + len.size(), bits);
    if (!net || ec != std::errc() || end != len.data() + len.size() || bits < 0 ||
        bits > (net->is_v4() ? 32 : 128)) {
      return false;
    }
    return hostIP && inRange(*hostIP, *net, bits);
  }
  // A port: "name:port", "a.b.c.d:port", "[v6]:port"; a bare v6 address has colons but no port.
  std::string entryPort;
  // "[::1]:8080" has its "]" at 4, so the port starts at 6 and the address is the 3 characters
  // from 1. The port is cut first because the position refers to the unstripped text.
  if (entry.starts_with('[')) {
    const auto close = entry.find(']');
    if (close == std::string::npos) return false;
    if (close + 1 < entry.size()) {
      if (entry[close + 1] != ':') return false;
      entryPort = entry.substr(close + 2);
    }
    entry = entry.substr(1, close - 1);
  } else if (std::count(entry.begin(), entry.end(), ':') == 1) {
    const auto colon = entry.find(':');
    entryPort = entry.substr(colon + 1);
    entry = entry.substr(0, colon);
  }
  if (entry.empty()) return false;
  // An entry without a port, or with nothing after its colon, applies to every port.
  if (!entryPort.empty() && entryPort != port) return false;
  // Compares values, not text, so two spellings of one IPv6 address match.
  if (auto a = addressOf(entry)) return hostIP && *hostIP == *a;
  if (hostIP) return false;
  // "*.example.com" becomes ".example.com", which the next test treats as subdomains only.
  if (entry.starts_with("*.")) entry.erase(0, 1);
  if (entry.starts_with('.')) return host.size() > entry.size() && host.ends_with(entry);
  // The added dot keeps "example.com" from matching "badexample.com".
  return host == entry || (host.size() > entry.size() && host.ends_with("." + entry));
}

std::string base64(std::string_view in) {
  // Four characters for every three bytes begun, plus the NUL that EVP_EncodeBlock writes: 5 bytes
  // need 4 * 2 + 1 = 9. The resize below drops the NUL again.
  std::string out(4 * ((in.size() + 2) / 3) + 1, '\0');
  const int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                reinterpret_cast<const unsigned char*>(in.data()), static_cast<int>(in.size()));
  out.resize(static_cast<std::size_t>(n));
  return out;
}

std::string envAny(const char* lower, const char* upper) {
  for (const char* name : {lower, upper}) {
    // An empty variable counts as unset, so the upper-case one is still tried.
    if (const char* v = std::getenv(name); v && *v) return v;
  }
  return {};
}

}  // namespace

Result<Endpoint> parseEndpoint(std::string_view url) {
  // The absolute-URI grammar has no fragment, so an address with "#" fails here.
  auto parsed = urls::parse_absolute_uri(url);
  if (!parsed) return fail("invalid URL: " + parsed.error().message());
  Endpoint e;
  e.scheme = text::toLower(parsed->scheme());
  if (e.scheme == "https" || e.scheme == "wss") {
    e.tls = true;
  } else if (e.scheme != "http" && e.scheme != "ws") {
    return fail("unsupported protocol scheme \"" + std::string(parsed->scheme()) + "\"");
  }
  if (!parsed->has_authority() || parsed->encoded_host().empty()) return fail("no Host in request URL");
  e.host = hostOf(*parsed);
  e.port = parsed->has_port() && !parsed->port().empty() ? std::string(parsed->port()) : (e.tls ? "443" : "80");
  e.hostPort = std::string(parsed->encoded_host_and_port());
  e.target = parsed->encoded_path().empty() ? "/" : std::string(parsed->encoded_path());
  if (parsed->has_query()) e.target += "?" + std::string(parsed->encoded_query());
  return e;
}

ProxyEnvironment ProxyEnvironment::fromProcess() {
  return {envAny("https_proxy", "HTTPS_PROXY"), envAny("http_proxy", "HTTP_PROXY"),
          envAny("all_proxy", "ALL_PROXY"), envAny("no_proxy", "NO_PROXY")};
}

std::string Proxy::hostPort() const { return bracketed(host) + ":" + port; }
std::string Proxy::displayText() const { return "http://" + hostPort(); }

Result<Proxy> parseProxyURL(std::string_view value, std::string_view variable) {
  std::string text = text::trimmed(value);
  // Without a scheme in front, "h:3128" would be read as scheme "h".
  if (text.find("://") == std::string::npos) text = "http://" + text;
  const std::string invalid = "invalid proxy address in " + std::string(variable);
  auto u = urls::parse_uri(text);
  if (!u || !u->has_authority() || u->encoded_host().empty()) return fail(invalid);
  const std::string scheme = text::toLower(u->scheme());
  if (scheme != "http") {
    return fail("unsupported proxy scheme \"" + scheme + "\" in " + std::string(variable));
  }
  Proxy p;
  p.host = hostOf(*u);
  p.port = u->has_port() && !u->port().empty() ? std::string(u->port()) : "80";
  if (u->has_userinfo()) {
    p.user = u->user();
    // Set even when the address has a user alone, so "u@h" later sends "u:" as its credentials.
    p.password = u->has_password() ? u->password() : std::string();
  }
  return p;
}

bool isLoopbackHost(std::string_view host) {
  if (text::equalFoldASCII(host, "localhost")) return true;
  auto a = addressOf(host);
  if (!a) return false;
  return a->is_v4() ? (a->to_v4().to_uint() >> 24) == 127 : a->to_v6().is_loopback();
}

bool noProxyMatches(std::string_view noProxy, std::string_view hostIn, std::string_view port) {
  const std::string host = text::toLower(hostIn);
  const auto hostIP = addressOf(host);
  std::size_t start = 0;
  // An empty list makes one round with an empty entry, which is skipped like the gap in "a,,b".
  while (start <= noProxy.size()) {
    auto comma = noProxy.find(',', start);
    if (comma == std::string_view::npos) comma = noProxy.size();
    const std::string entry = text::toLower(text::trimmed(noProxy.substr(start, comma - start)));
    if (!entry.empty() && entryMatches(entry, host, hostIP, port)) return true;
    start = comma + 1;
  }
  return false;
}

Result<std::optional<Proxy>> proxyFor(const ProxyEnvironment& env, const Endpoint& endpoint) {
  // Comes before any variable is read, so a broken proxy setting cannot stop a loopback
  // connection.
  if (isLoopbackHost(endpoint.host)) return std::nullopt;
  std::string value = text::trimmed(endpoint.tls ? env.httpsProxy : env.httpProxy);
  std::string_view variable = endpoint.tls ? "https_proxy" : "http_proxy";
  // all_proxy steps in only when the scheme's own variable is blank. The variable name changes
  // with it, so an error points at the setting that was used.
  if (value.empty()) {
    value = text::trimmed(env.allProxy);
    variable = "all_proxy";
  }
  // The exceptions are checked before the proxy address is parsed, so an exempt host connects
  // directly even when that address is malformed.
  if (value.empty() || noProxyMatches(env.noProxy, endpoint.host, endpoint.port)) return std::nullopt;
  auto proxy = parseProxyURL(value, variable);
  if (!proxy) return std::unexpected(proxy.error());
  return std::optional<Proxy>(std::move(*proxy));
}

std::string connectTarget(const Endpoint& endpoint) { return bracketed(endpoint.host) + ":" + endpoint.port; }

std::string proxyFailureText(const Proxy& proxy, std::string_view what, const boost::system::error_code& ec) {
  return "proxy " + proxy.displayText() + ": " + std::string(what) + ": " + errorCodeText(ec);
}

std::string proxyRefusalText(const Proxy& proxy, const std::string& target, int status) {
  namespace bhttp = boost::beast::http;
  // A number the library does not know gets no reason, so the text ends at "HTTP 299".
  const auto known = bhttp::int_to_status(static_cast<unsigned>(status));
  const std::string reason = known == bhttp::status::unknown ? "" : " " + std::string(bhttp::obsolete_reason(known));
  return "proxy " + proxy.displayText() + " refused CONNECT " + target + ": HTTP " + std::to_string(status) +
         reason;
}

std::optional<std::string> proxyTunnelFailure(const Proxy& proxy, const std::string& target,
                                              const boost::system::error_code& ec, int status) {
  // The error goes first: a transport failure comes with status 0, and a 2xx answer followed by
  // early bytes carries an error as well.
  if (ec) return proxyFailureText(proxy, "CONNECT " + target, ec);
  if (status / 100 != 2) return proxyRefusalText(proxy, target, status);
  return std::nullopt;
}

namespace detail {

boost::beast::http::request<boost::beast::http::empty_body> connectRequest(const Proxy& proxy,
                                                                           const std::string& target) {
  namespace bhttp = boost::beast::http;
  // 11 means HTTP/1.1. A CONNECT names host and port in place of a path, so the same text serves
  // as the Host header.
  bhttp::request<bhttp::empty_body> req(bhttp::verb::connect, target, 11);
  req.set(bhttp::field::host, target);
  // Credentials go out with the first request, without waiting for a 407 to ask for them.
  if (proxy.user) {
    req.set(bhttp::field::proxy_authorization,
            "Basic " + base64(*proxy.user + ":" + proxy.password.value_or("")));
  }
  return req;
}

}  // namespace detail

}  // namespace quobex::http
