// Sign-in and the account event stream through a CONNECT proxy, over TLS to the service under a
// name that only the proxy resolves (to 127.0.0.1).
#include <gtest/gtest.h>

#include "account/events.h"
#include "account/manager.h"
#include "fakes/account_event_routes.h"
#include "fakes/account_fixture.h"
#include "fakes/connect_proxy.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
constexpr const char* kName = "services.quobex.test";

class AccountProxyTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  testing::TempDir keys;
  std::unique_ptr<testing::ServicesDouble> svc =
      testing::ServicesDouble::Start({.tls = true, .certNames = std::string("DNS:") + kName});
  testing::AccountModel& model = svc->account();
  testing::AccountEventRoutes events{*svc};
  std::unique_ptr<testing::ConnectProxy> proxy = testing::ConnectProxy::Start({{kName, "127.0.0.1"}});
  // Credentials in the proxy address, percent-encoded; they must reach the proxy and no text.
  std::string proxyURL = "http://ada:s%3Acret%21@127.0.0.1:" + std::to_string(proxy->port());
  std::string base = std::string("https://") + kName + ":" + std::to_string(svc->port());

  AccountProxyTest() { model.addUser("a@b.example", "correct horse", true); }

  // connectHost keeps a client that wrongly went direct on 127.0.0.1: no name is ever looked up.
  std::shared_ptr<http::Client> http(const std::string& via) {
    return std::make_shared<http::Client>(
        http::ClientOptions{.extraCAFile = svc->caFile(),
                            .connectHost = "127.0.0.1",
                            .proxy = http::ProxyEnvironment{.httpsProxy = via}});
  }
  EventClientOptions eventOptions(const std::string& via) {
    EventClientOptions o;
    o.baseURL = base;
    o.extraCAFile = svc->caFile();
    o.connectHost = "127.0.0.1";
    o.proxy = http::ProxyEnvironment{.httpsProxy = via};
    return o;
  }
  std::unique_ptr<Manager> signedOutManager(const std::string& via) {
    ManagerOptions o;
    o.credentialsPath = dir / "account-token.cloudflare.dat";
    o.preferencesPath = dir / "account-preferences.cloudflare.json";
    o.client.baseURL = base;
    o.client.http = http(via);
    o.protector = std::make_shared<FileSecretProtector>(keys / "secret-store.key");
    o.hostName = [] { return std::string("test-desk"); };
    return std::make_unique<Manager>(std::move(o));
  }
  static void expectNoCredentials(const std::string& text) {
    for (const char* secret : {"s:cret", "s%3Acret", "ada"}) {
      EXPECT_EQ(text.find(secret), std::string::npos) << text;
    }
  }
};

TEST_F(AccountProxyTest, SignInAndTheEventStreamTunnelThroughTheProxyWithItsCredentials) {
  auto m = signedOutManager(proxyURL);
  auto signedIn = m->Login(kBg, "a@b.example", "correct horse");
  ASSERT_TRUE(signedIn.result) << signedIn.result.error().message;
  ASSERT_EQ(model.sessions().size(), 1u);

  EventClient client(eventOptions(proxyURL));
  auto ctx = Context::withCancel(kBg);
  std::vector<std::string> seen;
  const AccountError ended =
      client.Connect(ctx, model.sessions()[0].accessToken, "inst-1", [&](const AccountEvent& e) {
        seen.push_back(e.Type);
        ctx.cancel();
      });
  EXPECT_EQ(seen, std::vector<std::string>{"connected"});
  EXPECT_TRUE(ended.kind == ErrorKind::Cancelled) << ended.message;

  const std::string target = std::string(kName) + ":" + std::to_string(svc->port());
  const auto requests = proxy->requests();
  ASSERT_EQ(requests.size(), 2u);  // the sign-in, then the stream
  for (const auto& r : requests) {
    EXPECT_EQ(r.method, "CONNECT");
    EXPECT_EQ(r.target, target);
    EXPECT_EQ(r.header("Host"), target);
    EXPECT_EQ(r.header("Proxy-Authorization"), "Basic YWRhOnM6Y3JldCE=");  // ada:s:cret!
  }
  EXPECT_EQ(proxy->tunnels(), 2);
  // The service saw the requests themselves, with their own Host, inside the tunnels.
  EXPECT_EQ(svc->count("POST", "/auth/login"), 1);
  ASSERT_EQ(events.handshakeRequests().size(), 1u);
  EXPECT_EQ(events.handshakeRequests()[0].header("Host"), target);
}

TEST_F(AccountProxyTest, ARefusingOrAbsentProxyIsNamedWithoutItsCredentials) {
  const std::string shown = "http://127.0.0.1:" + std::to_string(proxy->port());
  for (int status : {407, 403, 502}) {
    SCOPED_TRACE(status);
    proxy->refuseWith(status);
    // The REST call: a transport failure, as the account client words it.
    auto m = signedOutManager(proxyURL);
    auto r = m->Login(kBg, "a@b.example", "correct horse");
    ASSERT_FALSE(r.result);
    EXPECT_EQ(r.result.error().message, kUnreachable);
    EXPECT_TRUE(r.result.error().isTransientAPIError());
    // The stream: the proxy and its answer.
    EventClient client(eventOptions(proxyURL));
    const AccountError e = client.Connect(kBg, "tok", "inst-1", [](const AccountEvent&) {});
    EXPECT_NE(e.message.find("proxy " + shown + " refused CONNECT " + kName), std::string::npos) << e.message;
    EXPECT_NE(e.message.find("HTTP " + std::to_string(status)), std::string::npos) << e.message;
    expectNoCredentials(e.message);
  }
  EXPECT_EQ(svc->count("POST", "/auth/login"), 0);
  EXPECT_EQ(events.handshakes(), 0);

  // Nothing listens where the proxy should be.
  testing::ReservedPort closed;
  const std::string absent = "http://ada:s%3Acret@127.0.0.1:" + std::to_string(closed.port());
  EventClient client(eventOptions(absent));
  const AccountError e = client.Connect(kBg, "tok", "inst-1", [](const AccountEvent&) {});
  EXPECT_NE(e.message.find("proxy http://127.0.0.1:" + std::to_string(closed.port()) + ": connect"),
            std::string::npos)
      << e.message;
  expectNoCredentials(e.message);
  auto direct = http(absent)->Do({.url = base + "/auth/me", .context = kBg});
  ASSERT_FALSE(direct);
  EXPECT_NE(direct.error().message.find("proxy http://127.0.0.1:" + std::to_string(closed.port())),
            std::string::npos)
      << direct.error().message;
  expectNoCredentials(direct.error().message);
}

}  // namespace
}  // namespace quobex::account
