// The WebSocket client against the services double: frames sent from the message handler and from
// another thread at once, the close on cancellation within its bound against a peer that stops
// reading, and sends after the end.
#include "http/websocket.h"

#include <gtest/gtest.h>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include <latch>
#include <mutex>
#include <set>
#include <thread>

#include "fakes/services_double.h"
#include "http/tls.h"

namespace quobex::http {
namespace {

namespace websocket = boost::beast::websocket;
using namespace std::chrono_literals;
using testing::ServicesDouble;
using testing::UpgradedConnection;

std::string wsURL(const ServicesDouble& svc, std::string_view path) {
  return "ws://127.0.0.1:" + std::to_string(svc.port()) + std::string(path);
}

class WebSocketTest : public ::testing::Test {
 protected:
  std::unique_ptr<ServicesDouble> svc = ServicesDouble::Start();
  ProxyEnvironment noProxy;  // direct to the double, whatever the environment says
  TlsClientContext tls{""};
  WebSocketLimits limits{.dialTimeout = 10s, .closeDeadline = 200ms, .maxMessageBytes = 1024};

  std::shared_ptr<WebSocket> dial(const Context& ctx, std::string_view path, Headers headers = {}) {
    auto ws = dialWebSocket(ctx, wsURL(*svc, path), headers, limits, noProxy, tls);
    EXPECT_TRUE(ws) << (ws ? "" : ws.error().cause);
    return ws ? *ws : nullptr;
  }
};

TEST_F(WebSocketTest, FramesFromTheHandlerAndFromAnotherThreadAllArriveAndTheHeadersGoWithTheUpgrade) {
  // What the peer saw; shared with its handler, which may outlive this body when an assertion fails.
  struct Seen {
    std::mutex mu;
    std::multiset<std::string> received;
    std::string auth;
  };
  auto seen = std::make_shared<Seen>();
  svc->onUpgrade("/ws", [seen](UpgradedConnection& c) {
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(*c.plain));
    boost::system::error_code ec;
    ws.accept(c.head, ec);
    if (ec) return;
    {
      std::lock_guard lock(seen->mu);
      seen->auth = c.request.header("Authorization");
    }
    ws.text(true);
    ws.write(boost::asio::buffer(std::string("go")), ec);
    boost::beast::flat_buffer buf;
    for (int i = 0; i < 20 && !ec; ++i) {
      ws.read(buf, ec);
      if (ec) break;
      std::lock_guard lock(seen->mu);
      seen->received.insert(boost::beast::buffers_to_string(buf.data()));
      buf.consume(buf.size());
    }
    if (!ec) ws.write(boost::asio::buffer(std::string("done")), ec);
    ws.read(buf, ec);  // until the client closes the socket
  });

  Headers headers;
  headers.set("Authorization", "Bearer t");
  auto ws = dial(Context::background(), "/ws", headers);
  ASSERT_TRUE(ws);
  std::jthread other;
  std::atomic<int> otherFailures{0};
  int handlerFailures = 0;
  const auto ended = ws->run([&](std::string message) {
    if (message == "done") return false;
    // The handler runs on the connection's own thread: its sends must not wait for it.
    other = std::jthread([&] {
      for (int i = 0; i < 10; ++i) {
        if (ws->send("other", 5s)) ++otherFailures;
      }
    });
    for (int i = 0; i < 10; ++i) {
      if (ws->send("handler", 5s)) ++handlerFailures;
    }
    return true;
  });
  other.join();
  EXPECT_FALSE(ended) << ended.message();
  EXPECT_EQ(handlerFailures, 0);
  EXPECT_EQ(otherFailures.load(), 0);
  std::lock_guard lock(seen->mu);
  EXPECT_EQ(seen->received.count("handler"), 10u);
  EXPECT_EQ(seen->received.count("other"), 10u);
  EXPECT_EQ(seen->auth, "Bearer t");

  // After the end every send says so at once.
  EXPECT_EQ(ws->send("late", 5s), boost::asio::error::not_connected);
}

TEST_F(WebSocketTest, ACancellationClosesWithinItsBoundWhenThePeerStopsReading) {
  // Shared with the peer's handler, which outlives this body until the double stops.
  auto accepted = std::make_shared<std::latch>(1);
  auto release = std::make_shared<std::latch>(1);
  struct Release {
    std::shared_ptr<std::latch> l;
    ~Release() { l->count_down(); }  // before the double stops, whatever the outcome
  };
  svc->onUpgrade("/stall", [accepted, release](UpgradedConnection& c) {
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(*c.plain));
    boost::system::error_code ec;
    ws.accept(c.head, ec);
    accepted->count_down();
    release->wait();  // never reads, so no close frame is answered
  });
  auto ctx = Context::withCancel(Context::background());
  Release releaseAtEnd{release};
  auto ws = dial(ctx, "/stall");
  ASSERT_TRUE(ws);
  std::jthread canceller([accepted, ctx] {
    accepted->wait();
    ctx.cancel("stop");
  });
  const auto t0 = std::chrono::steady_clock::now();
  const auto ended = ws->run([](std::string) { return true; });
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_TRUE(ended);  // the socket was closed under the read
  EXPECT_LT(took, 8s);  // the close deadline ended it, not the peer
}

TEST_F(WebSocketTest, ADeclinedUpgradeGivesTheAnswerAndANonWebSocketURLFailsBeforeAnyTraffic) {
  svc->route("GET", "/refuse", [](const testing::RecordedRequest&) {
    return testing::Reply::json(429, R"({"error":"slow_down"})");
  });
  auto refused = dialWebSocket(Context::background(), wsURL(*svc, "/refuse"), {}, limits, noProxy, tls);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().step, WebSocketDialFailure::Step::Declined);
  EXPECT_EQ(refused.error().status, 429);
  EXPECT_EQ(refused.error().body, R"({"error":"slow_down"})");

  const int before = static_cast<int>(svc->journal().size());
  auto wrong = dialWebSocket(Context::background(), "http://127.0.0.1:1/x", {}, limits, noProxy, tls);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().step, WebSocketDialFailure::Step::Url);
  auto cancelled = Context::withCancel(Context::background());
  cancelled.cancel("gone");
  auto early = dialWebSocket(cancelled, wsURL(*svc, "/refuse"), {}, limits, noProxy, tls);
  ASSERT_FALSE(early);
  ASSERT_TRUE(early.error().cancelled);
  EXPECT_EQ(early.error().cancelled->message, "gone");
  EXPECT_EQ(static_cast<int>(svc->journal().size()), before);
}

}  // namespace
}  // namespace quobex::http
