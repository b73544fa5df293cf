// The host event connection against the relay double's event WebSocket.
#include "cloud/host_event_client.h"

#include <boost/json.hpp>

#include <gtest/gtest-spi.h>
#include <gtest/gtest.h>

#include <future>
#include <thread>

#include "fakes/connect_proxy.h"
#include "fakes/relay_routes.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::RelayModel;
using testing::Reply;
using testing::ServicesDouble;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Events the handler saw, for a test thread to wait on.
class Events {
 public:
  void add(const HostEvent& e) {
    std::lock_guard lock(mu_);
    events_.push_back(e);
    cv_.notify_all();
  }
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 10s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return events_.size() >= n; });
  }
  std::vector<HostEvent> All() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> types() {
    std::vector<std::string> out;
    for (const auto& e : All()) out.push_back(e.type);
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<HostEvent> events_;
};

class HostEventTest : public ::testing::Test {
 protected:
  HostEventTest() : svc(ServicesDouble::Start()), relay(*svc) { host = relay.addHost("user-1", "desk/1"); }

  HostEventClient::Options quick() {
    HostEventClient::Options o;
    o.closeDeadline = 300ms;
    o.writeDeadline = 500ms;
    return o;
  }

  // Connect on a thread of its own; the future gives its result.
  std::future<CallError> Start(HostEventClient& client, Context ctx = Context::background(),
                               std::string token = {}) {
    if (token.empty()) token = host.hostToken;
    return std::async(std::launch::async, [this, &client, ctx, token] {
      return client.Connect(ctx, host.id, token, [this](const HostEvent& e) { events.add(e); });
    });
  }

  std::unique_ptr<ServicesDouble> svc;
  RelayModel relay;
  RelayModel::Host host;
  Events events;
};

TEST_F(HostEventTest, HandshakeCarriesTheHostsCredentials) {
  HostEventClient client(svc->baseURL() + "/", quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.types(), std::vector<std::string>{"connected"});
  const auto handshakes = relay.handshakes();
  ASSERT_EQ(handshakes.size(), 1u);
  EXPECT_EQ(handshakes[0].target, "/cloud/hosts/desk%2F1/events");
  EXPECT_EQ(handshakes[0].header("Authorization"), "Bearer " + host.hostToken);
  EXPECT_EQ(handshakes[0].header("X-Quobex-Cloud-Host-Id"), "desk/1");
  EXPECT_EQ(handshakes[0].header("X-Quobex-Presence-Probe"), "1");
  client.Disconnect();
  EXPECT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(HostEventTest, ClaimsAndStatisticsReachTheRelay) {
  relay.queueRequest(host.id, bj::object{{"id", "r1"}, {"requestType", "run_command"}});
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(events.waitFor(2));
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(events.waitFor(3));
  const auto all = events.All();
  EXPECT_EQ(all[1].type, "request.claimed");
  ASSERT_TRUE(all[1].request);
  EXPECT_EQ(all[1].request->id, "r1");
  EXPECT_EQ(all[2].type, "request.none");

  ASSERT_TRUE(client.SendStatistics("online", 42));
  ASSERT_TRUE(relay.waitFrames(3));
  EXPECT_EQ(relay.frames()[2].text,
            R"({"type":"statistics","statistics":{"status":"online","uptimeSeconds":42}})");
  client.Disconnect();
  done.wait();
}

TEST_F(HostEventTest, PresenceProbesAreAnsweredNotHandedOn) {
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  const std::string id128(128, 'p');
  ASSERT_TRUE(relay.push(R"({"type":"presence.probe","probeId":" )" + id128 + R"( "})"));
  ASSERT_TRUE(relay.waitFrames(1));
  EXPECT_EQ(relay.frames()[0].text, R"({"type":"presence.ack","probeId":")" + id128 + "\"}");
  // An unknown type still reaches the handler, after the probe that did not.
  ASSERT_TRUE(relay.push(R"({"type":"brand.new"})"));
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.types(), (std::vector<std::string>{"connected", "brand.new"}));

  // One byte more ends the connection.
  ASSERT_TRUE(relay.push(R"({"type":"presence.probe","probeId":")" + id128 + "p\"}"));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_EQ(done.get().message(), "the Cloud host presence probe omitted its identifier");
  EXPECT_EQ(events.All().size(), 2u);
}

TEST_F(HostEventTest, InvalidEventsEndTheConnection) {
  struct Case {
    std::string frame;
    const char* want;
  };
  const Case cases[] = {
      {R"({"type":"request.claimed","request":{"id":"   "}})",
       "the Cloud host claim event omitted its request"},
      {R"({"type":"request.cancelled"})", "the Cloud host cancellation event omitted its request ID"},
      {"{not json", "the Cloud host event service returned malformed data"},
  };
  for (const Case& tc : cases) {
    HostEventClient client(svc->baseURL(), quick());
    const int before = relay.connections();
    auto done = Start(client);
    ASSERT_TRUE(relay.waitConnections(before + 1));
    ASSERT_TRUE(relay.push(tc.frame));
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready) << tc.frame;
    EXPECT_EQ(done.get().message(), tc.want);
    EXPECT_EQ(client.SendClaim().error().message, kNotConnected);
  }
}

TEST_F(HostEventTest, DisconnectClosesWithTheReasonCancellationWithout) {
  {
    HostEventClient client(svc->baseURL(), quick());
    auto done = Start(client);
    ASSERT_TRUE(events.waitFor(1));
    client.Disconnect();
    ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
    CallError ended = done.get();
    EXPECT_EQ(ended.api(), nullptr);
    EXPECT_FALSE(ended.message().empty());
    auto sent = client.SendClaim();
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "Cloud host event stream is not connected");
    client.Disconnect();  // nothing left to close
  }
  ASSERT_TRUE(relay.waitCloses(1));
  EXPECT_EQ(relay.closes()[0].code, 1000);
  EXPECT_EQ(relay.closes()[0].reason, "Host shutting down");

  HostEventClient client(svc->baseURL(), quick());
  Context ctx = Context::withCancel(Context::background());
  auto done = Start(client, ctx);
  ASSERT_TRUE(events.waitFor(2));
  ctx.cancel();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  CallError err = done.get();
  EXPECT_EQ(err.message(), "context canceled");
  ASSERT_TRUE(relay.waitCloses(2));
  EXPECT_EQ(relay.closes()[1].code, 1001);
  EXPECT_EQ(relay.closes()[1].reason, "");
}

TEST_F(HostEventTest, ASecondConnectClosesTheFirst) {
  HostEventClient client(svc->baseURL(), quick());
  auto first = Start(client);
  // The first is reading (its greeting arrived), so it is the current connection before the
  // second starts; otherwise the second could finish its handshake first and be the one closed.
  ASSERT_TRUE(events.waitFor(1));
  auto second = Start(client);
  ASSERT_TRUE(relay.waitConnections(2));
  ASSERT_EQ(first.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(first.get().message().empty());
  // The second is the current one: a claim goes on it.
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(relay.waitFrames(1));
  EXPECT_EQ(relay.frames()[0].connection, 2);
  client.Disconnect();
  second.wait();
}

TEST_F(HostEventTest, RefusedHandshakesMapLikeRESTRefusals) {
  HostEventClient client(svc->baseURL(), quick());
  relay.refuseNextHandshake(Reply::json(403, R"({"error":"host_disabled"})"));
  relay.refuseNextHandshake(Reply{429, {{"Retry-After", "9"}}, R"({"message":"slow"})"});
  relay.refuseNextHandshake(Reply::json(401, R"({"error":"x","pad":")" + std::string(3 << 20, 'x') + "\"}"));

  CallError forbidden = Start(client).get();
  ASSERT_NE(forbidden.api(), nullptr) << forbidden.message();
  EXPECT_TRUE(forbidden.api()->forbidden);
  EXPECT_FALSE(forbidden.api()->invalidToken);
  EXPECT_EQ(forbidden.api()->code, "host_disabled");

  CallError limited = Start(client).get();
  ASSERT_NE(limited.api(), nullptr) << limited.message();
  EXPECT_EQ(limited.message(), "Too many Cloud attempts. Try again in 9 seconds.");
  EXPECT_EQ(limited.api()->retryAfterSeconds, 9);

  // A body past 2 MiB is cut there, so it no longer reads as JSON.
  CallError big = Start(client).get();
  ASSERT_NE(big.api(), nullptr) << big.message();
  EXPECT_TRUE(big.api()->invalidToken);
  EXPECT_EQ(big.message(), "Cloud host authentication failed.");

  // The double's own check of the token.
  CallError wrongToken = Start(client, Context::background(), "not-the-token").get();
  ASSERT_NE(wrongToken.api(), nullptr) << wrongToken.message();
  EXPECT_TRUE(wrongToken.api()->invalidToken);
  EXPECT_EQ(wrongToken.api()->code, "invalid_host_token");
  EXPECT_EQ(relay.connections(), 0);
}

TEST_F(HostEventTest, LocalChecksComeBeforeAnyTraffic) {
  HostEventClient client(svc->baseURL(), quick());
  auto handler = [](const HostEvent&) {};
  EXPECT_EQ(client.Connect(Context::background(), "h1", "  ", handler).message(),
            "Cloud host token is required");
  EXPECT_EQ(client.Connect(Context::background(), " ", "t", handler).message(), "Cloud host ID is required");
  HostEventClient bad("ftp://127.0.0.1", quick());
  EXPECT_EQ(bad.Connect(Context::background(), "h1", "t", handler).message(), "invalid Cloud host event URL");
  EXPECT_TRUE(svc->journal().empty());
}

TEST_F(HostEventTest, AFrameOverThreeMebibytesEndsTheConnection) {
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  std::string fits = R"({"type":"pad","error":")";
  fits += std::string(kMaxEventMessageBytes - fits.size() - 2, 'x') + "\"}";
  ASSERT_TRUE(relay.push(fits));
  ASSERT_TRUE(events.waitFor(2));
  ASSERT_TRUE(relay.push(fits + " "));
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(done.get().message().empty());
  EXPECT_EQ(events.All().size(), 2u);
}

TEST_F(HostEventTest, PingsKeepTheConnectionAlive) {
  auto options = quick();
  options.pingInterval = 50ms;
  HostEventClient client(svc->baseURL(), options);
  auto done = Start(client);
  ASSERT_TRUE(relay.waitPings(3));
  client.Disconnect();
  done.wait();
}

TEST_F(HostEventTest, AStalledRelayDoesNotHoldDisconnect) {
  // The write deadline alone would hold Disconnect for 30 s.
  auto options = quick();
  options.writeDeadline = 30s;
  HostEventClient client(svc->baseURL(), options);
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  relay.stall();
  // The relay reads this one frame, then nothing more.
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(relay.waitFrames(1));
  // A frame far larger than the socket buffers: its write cannot finish while the relay reads nothing.
  auto blocked =
      std::async(std::launch::async, [&] { return client.SendStatistics(std::string(8 << 20, 's'), 1); });
  // The write is under way (and holds the write lock) once its bytes back up at the relay.
  ASSERT_TRUE(testing::waitUntil([&] { return relay.unreadBytes() > 0; }, 30s));
  ASSERT_EQ(blocked.wait_for(0s), std::future_status::timeout);
  const auto start = std::chrono::steady_clock::now();
  client.Disconnect();
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_LT(took, 2s);
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_EQ(blocked.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(blocked.get());
}

TEST_F(HostEventTest, ADataWriteHasADeadline) {
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  relay.stall();
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(relay.waitFrames(1));
  auto sent = client.SendStatistics(std::string(8 << 20, 's'), 1);
  ASSERT_FALSE(sent);
  EXPECT_EQ(sent.error().message, "Cloud host event stream write: deadline exceeded");
  // The connection is given up, so the reader ends too.
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
}

TEST_F(HostEventTest, WorksOverTLS) {
  auto tls = ServicesDouble::Start({.tls = true});
  RelayModel tlsRelay(*tls);
  auto tlsHost = tlsRelay.addHost("user-1", "h1");
  auto options = quick();
  options.extraCAFile = tls->caFile();
  HostEventClient client(tls->baseURL(), options);
  auto done = std::async(std::launch::async, [&] {
    return client.Connect(Context::background(), tlsHost.id, tlsHost.hostToken,
                          [&](const HostEvent& e) { events.add(e); });
  });
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(events.types(), std::vector<std::string>{"connected"});
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(events.waitFor(2));
  client.Disconnect();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  ASSERT_TRUE(tlsRelay.waitCloses(1));
  EXPECT_EQ(tlsRelay.closes()[0].code, 1000);

  // Without trusting the double's certificate there is no connection.
  HostEventClient untrusting(tls->baseURL(), quick());
  CallError refused =
      untrusting.Connect(Context::background(), tlsHost.id, tlsHost.hostToken, [](const HostEvent&) {});
  EXPECT_EQ(refused.api(), nullptr);
  EXPECT_NE(refused.message().find("tls: failed to verify certificate"), std::string::npos)
      << refused.message();
}

// Through a CONNECT proxy with credentials, over TLS to the relay under a name only the proxy
// resolves; a proxy that refuses is named in the error, its credentials are not.
TEST_F(HostEventTest, TunnelsThroughAProxyFromTheEnvironment) {
  const std::string name = "relay.quobex.test";
  auto tls = ServicesDouble::Start({.tls = true, .certNames = "DNS:" + name});
  RelayModel tlsRelay(*tls);
  auto tlsHost = tlsRelay.addHost("user-1", "h1");
  auto proxy = testing::ConnectProxy::Start({{name, "127.0.0.1"}});
  auto options = quick();
  options.extraCAFile = tls->caFile();
  options.connectHost = "127.0.0.1";  // a client that wrongly went direct looks up no name
  options.proxy =
      http::ProxyEnvironment{.httpsProxy = "http://ada:s%3Acret@127.0.0.1:" + std::to_string(proxy->port())};
  const std::string base = "https://" + name + ":" + std::to_string(tls->port());
  HostEventClient client(base, options);
  auto done = std::async(std::launch::async, [&] {
    return client.Connect(Context::background(), tlsHost.id, tlsHost.hostToken,
                          [&](const HostEvent& e) { events.add(e); });
  });
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(events.waitFor(2));  // the claim's answer came back through the tunnel
  client.Disconnect();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  const std::string target = name + ":" + std::to_string(tls->port());
  ASSERT_EQ(proxy->requests().size(), 1u);
  EXPECT_EQ(proxy->requests()[0].method, "CONNECT");
  EXPECT_EQ(proxy->requests()[0].target, target);
  EXPECT_EQ(proxy->requests()[0].header("Proxy-Authorization"), "Basic YWRhOnM6Y3JldA==");  // ada:s:cret
  EXPECT_EQ(tlsRelay.handshakes().at(0).header("Host"), target);

  proxy->refuseWith(407);
  CallError refused =
      client.Connect(Context::background(), tlsHost.id, tlsHost.hostToken, [](const HostEvent&) {});
  EXPECT_EQ(refused.api(), nullptr);  // a transport failure, not the relay's answer
  EXPECT_EQ(refused.message(),
            "Cloud host event stream: proxy http://127.0.0.1:" + std::to_string(proxy->port()) +
                " refused CONNECT " + target + ": HTTP 407 Proxy Authentication Required");
  EXPECT_EQ(tlsRelay.connections(), 1);
}

}  // namespace
}  // namespace quobex::cloud

namespace quobex::cloud {
namespace {

TEST_F(HostEventTest, ADroppedConnectionEndsConnectWithTheReadError) {
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  relay.drop();
  ASSERT_EQ(done.wait_for(5s), std::future_status::ready);
  CallError err = done.get();
  EXPECT_EQ(err.api(), nullptr);
  EXPECT_NE(err.message().find("Cloud host event stream"), std::string::npos) << err.message();
  EXPECT_EQ(client.SendClaim().error().message, kNotConnected);
}

// The double holds claims when asked, and a claim sent while one is unanswered fails the test.
TEST_F(HostEventTest, HeldClaimsAreAnsweredInTurnAndASecondOneIsAFault) {
  relay.setHoldClaims(true);
  relay.queueRequest(host.id, bj::object{{"id", "r1"}});
  HostEventClient client(svc->baseURL(), quick());
  auto done = Start(client);
  ASSERT_TRUE(events.waitFor(1));
  ASSERT_TRUE(client.SendClaim());
  ASSERT_TRUE(relay.waitFrames(1));
  EXPECT_EQ(events.All().size(), 1u);
  relay.answerHeldClaim();
  ASSERT_TRUE(events.waitFor(2));
  EXPECT_EQ(events.All()[1].type, "request.claimed");

  EXPECT_NONFATAL_FAILURE_ON_ALL_THREADS(
      {
        ASSERT_TRUE(client.SendClaim());
        ASSERT_TRUE(client.SendClaim());
        ASSERT_TRUE(relay.waitFrames(3));
      },
      "a second claim arrived while one was unanswered");
  EXPECT_EQ(relay.claims(), 3);
  client.Disconnect();
  done.wait();
}

}  // namespace
}  // namespace quobex::cloud
