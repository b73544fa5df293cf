// Which connections go through which proxy, the no_proxy list, and the proxy address's parts.
#include "http/proxy.h"

#include <gtest/gtest.h>

#include "http/proxy_connect.h"

namespace quobex::http {
namespace {

TEST(NoProxy, Table) {
  struct Case {
    const char* list;
    const char* host;
    const char* port;
    bool exempt;
  };
  const Case cases[] = {
      {"api.quobex.test", "api.quobex.test", "443", true},          // exact host
      {"API.Quobex.test", "api.QUOBEX.test", "443", true},          // without regard to case
      {"quobex.test", "api.quobex.test", "443", true},              // suffix: subdomains
      {"quobex.test", "xquobex.test", "443", false},                // not a label boundary
      {".quobex.test", "api.quobex.test", "443", true},             // ".suffix": subdomains
      {".quobex.test", "quobex.test", "443", false},                //   but not the name itself
      {"*.quobex.test", "a.b.quobex.test", "443", true},
      {"other.test, quobex.test", "api.quobex.test", "443", true},  // a list, blanks around entries
      {"api.quobex.test:8443", "api.quobex.test", "8443", true},    // host:port
      {"api.quobex.test:8443", "api.quobex.test", "443", false},
      {"10.1.2.3", "10.1.2.3", "443", true},  // an IP address
      {"10.1.2.3", "10.1.2.4", "443", false},
      {"10.1.2.3:443", "10.1.2.3", "443", true},
      {"10.0.0.0/8", "10.200.1.1", "443", true},  // a CIDR range
      {"10.0.0.0/8", "11.0.0.1", "443", false},
      {"192.168.0.0/23", "192.168.1.255", "443", true},
      {"192.168.0.0/23", "192.168.2.0", "443", false},
      {"10.0.0.0/8", "api.quobex.test", "443", false},  // a range matches no name
      {"fd00::/8", "fd12::1", "443", true},
      {"fd00::1", "fd00::1", "443", true},
      {"[fd00::1]:443", "fd00::1", "443", true},
      {"[fd00::1]:443", "fd00::1", "80", false},
      {"*", "anything.example", "1", true},  // everything
      {"", "api.quobex.test", "443", false},
      {"quobex.test", "10.1.2.3", "443", false},  // a name matches no address
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.list) + " / " + c.host + ":" + c.port);
    EXPECT_EQ(noProxyMatches(c.list, c.host, c.port), c.exempt);
  }
}

TEST(ProxyFor, ChoosesByScheme_FallsBack_AndNeverProxiesLoopback) {
  const ProxyEnvironment env{.httpsProxy = "http://secure.proxy:3128",
                             .httpProxy = "plain.proxy:8080",
                             .allProxy = "http://all.proxy",
                             .noProxy = "direct.quobex.test"};
  struct Case {
    ProxyEnvironment env;
    const char* url;
    const char* proxy;  // Display(), or "" for direct
  };
  const Case cases[] = {
      {env, "https://api.quobex.test/x", "http://secure.proxy:3128"},
      {env, "wss://api.quobex.test/events", "http://secure.proxy:3128"},
      {env, "http://api.quobex.test/x", "http://plain.proxy:8080"},
      {env, "ws://api.quobex.test/x", "http://plain.proxy:8080"},
      {{.allProxy = "http://all.proxy"}, "https://api.quobex.test", "http://all.proxy:80"},
      {{.httpsProxy = "http://s:1", .allProxy = "http://all.proxy"}, "http://api.quobex.test", "http://all.proxy:80"},
      {env, "https://direct.quobex.test/x", ""},
      {env, "https://127.0.0.1:8443/x", ""},  // loopback, whatever no_proxy says
      {env, "https://127.9.9.9/x", ""},
      {env, "https://[::1]:8443/x", ""},
      {env, "https://LocalHost:8443/x", ""},
      {{.httpsProxy = "http://[fd00::5]:3128"}, "https://api.quobex.test", "http://[fd00::5]:3128"},
      {{}, "https://api.quobex.test", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.url);
    auto endpoint = parseEndpoint(c.url);
    ASSERT_TRUE(endpoint) << endpoint.error().message;
    auto proxy = proxyFor(c.env, *endpoint);
    ASSERT_TRUE(proxy) << proxy.error().message;
    EXPECT_EQ(*proxy ? (*proxy)->displayText() : "", c.proxy);
  }
}

TEST(ProxyURL, CredentialsAreDecodedAndNeverShown) {
  auto p = parseProxyURL(" http://ada%40home:p%3Ass%20w@proxy.quobex.test:3128/ ", "https_proxy");
  ASSERT_TRUE(p) << p.error().message;
  EXPECT_EQ(p->host, "proxy.quobex.test");
  EXPECT_EQ(p->port, "3128");
  EXPECT_EQ(p->user, "ada@home");
  EXPECT_EQ(p->password, "p:ss w");
  EXPECT_EQ(p->displayText(), "http://proxy.quobex.test:3128");
  // Basic of "ada@home:p:ss w".
  EXPECT_EQ(detail::connectRequest(*p, "api.quobex.test:443")[boost::beast::http::field::proxy_authorization],
            "Basic YWRhQGhvbWU6cDpzcyB3");
  EXPECT_EQ(proxyRefusalText(*p, "api.quobex.test:443", 407),
            "proxy http://proxy.quobex.test:3128 refused CONNECT api.quobex.test:443: HTTP 407 Proxy "
            "Authentication Required");
  auto plain = parseProxyURL("proxy.quobex.test:3128", "http_proxy");
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->user);
  EXPECT_FALSE(detail::connectRequest(*plain, "a:1").count(boost::beast::http::field::proxy_authorization));

  // Unusable settings fail, naming the variable and never the value.
  for (const char* bad : {"socks5://ada:secret@proxy:1080", "https://ada:secret@proxy:443", "http://ada:secret@"}) {
    SCOPED_TRACE(bad);
    auto r = proxyFor({.httpsProxy = bad}, *parseEndpoint("https://api.quobex.test"));
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().message.find("https_proxy"), std::string::npos) << r.error().message;
    EXPECT_EQ(r.error().message.find("secret"), std::string::npos) << r.error().message;
  }
}

}  // namespace
}  // namespace quobex::http
