/*
 * Runs real servers on loopback and drives them with real client connections, checking replies,
 * limits, cancellation and the ways a server stops. Most tests follow one path: Listen binds the
 * port, serve starts answering, and a client on the test's thread or on its own thread sends
 * requests. Where timing matters, latches hold the test until a handler is running, and promises
 * hold handlers until the test lets them go, so the order of events does not rest on sleeps.
 * Handlers capture test locals by reference, so those locals are declared before the server and
 * outlive it.
 */
#include "http/server.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include "fakes/http_client.h"
#include "fakes/test_support.h"

namespace quobex::http {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::listenBeside;
using testing::RawConnection;
using testing::waitUntil;

// A server that is already serving once constructed. Port 0 lets the system pick a free port,
// which is read back, so tests do not compete for a fixed number.
struct Fixture {
  std::unique_ptr<Server> server;
  uint16_t port = 0;

  explicit Fixture(Handler h, ServerOptions opts = {}) {
    // A constructor cannot use the ASSERT macros, which return from the function, so a failed bind
    // is thrown and fails the test that way.
    auto s = Server::Listen("127.0.0.1", 0, std::move(h), opts);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    server->serve();
    port = server->port();
  }
};

// A port whose old listener is still held for a moment (a child between its fork and exec) is
// tried again until it is free; one held for good fails once the retry time is over, with the
// system's reason.
TEST(HttpServer, APortInUseForAMomentIsTriedAgain) {
  const Handler ok = [](const Request&, Reply& reply) { reply.body = "ok"; };
  testing::ReservedPort reserved;
  int holder = listenBeside(reserved);
  ASSERT_GE(holder, 0);
  int waits = 0;
  ServerOptions opts;
  opts.bindRetryFor = 1h;  // the wait below decides
  // Takes the place of the pause between two tries. The first call closes the holder, so the next
  // bind succeeds and waits ends at exactly 1.
  opts.bindRetryWait = [&] {
    ++waits;
    ::close(holder);
    holder = -1;
  };
  auto s = Server::Listen("127.0.0.1", static_cast<uint16_t>(reserved.port()), ok, opts);
  ASSERT_TRUE(s) << s.error().message;
  EXPECT_EQ(waits, 1);
  (*s)->serve();
  EXPECT_EQ(fetch((*s)->port(), "GET", "/").body, "ok");

  testing::ReservedPort busy;
  const int keeper = listenBeside(busy);
  ASSERT_GE(keeper, 0);
  ServerOptions once;
  // With no retry time the first failure is final and the wait hook is not called, which is why
  // waits is still 1 at the end.
  once.bindRetryFor = 0ms;
  once.bindRetryWait = [&] { ++waits; };
  // The keeper is closed right after this call, ahead of the assertions, so that a failing one
  // does not leak the descriptor.
  auto refused = Server::Listen("127.0.0.1", static_cast<uint16_t>(busy.port()), ok, once);
  ::close(keeper);
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message.find("address already in use"), std::string::npos) << refused.error().message;
  EXPECT_EQ(waits, 1);
}

TEST(HttpServer, AnswersKeepsAliveAndOmitsHeadBodies) {
  // Echoes path, query value and body, so that one comparison of the reply checks all three.
  Fixture f([](const Request& req, Reply& r) {
    r.headers.set("Content-Type", "application/json");
    r.body = "{\"path\":\"" + req.path + "\",\"q\":\"" + req.query("params") + "\",\"body\":\"" + req.body +
             "\"}\n";
  });
  // Escapes are decoded after the query is split: %20 becomes a space in the path, and %26 becomes
  // an ampersand inside the value, giving "x&y" rather than a second parameter.
  auto res = fetch(f.port, "POST", "/run/a%20b?params=x%26y", {{"X-API-Key", "k"}}, "hello");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "{\"path\":\"/run/a b\",\"q\":\"x&y\",\"body\":\"hello\"}\n");
  EXPECT_EQ(res.headers["content-type"], "application/json");
  // The handler sets no Date, so the server must have added it.
  EXPECT_FALSE(res.headers["date"].empty());

  // Two requests on one connection, the second a HEAD: headers only.
  RawConnection c(f.port);
  // Both requests go out in one send, so the second may already be waiting while the first is
  // answered. Connection: close on the HEAD asks the server to end the stream after it.
  c.send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = c.receive(3s);
  EXPECT_NE(raw.find("\"path\":\"/a\""), std::string::npos) << raw;
  // The first status line begins at offset 0, so a search from offset 10 can only find the second.
  auto second = raw.find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos) << raw;
  // The handler fills a body for HEAD too; the server must leave it out and still send its length.
  EXPECT_EQ(raw.find("\"path\":\"/b\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: ", second), std::string::npos);
}

TEST(HttpServer, MalformedInputGetsAClearErrorAndServingGoesOn) {
  ServerOptions opts;
  // Small limits make each case trip quickly: 4000 header bytes exceed 1024, and 5000 body bytes
  // exceed 2048. A body announced as 100 bytes with 9 sent is within the size limit and runs into
  // the 300 ms body timeout instead.
  opts.maxHeaderBytes = 1024;
  opts.maxBodyBytes = 2048;
  opts.headerTimeout = 300ms;
  opts.bodyTimeout = 300ms;
  Fixture f([](const Request& req, Reply& r) { r.body = "ok " + req.path; }, opts);

  struct Case {
    std::string bytes;
    const char* statusLine;
  };
  // A bad escape such as %zz is refused, but an escaped zero byte and bytes that are not UTF-8 are
  // accepted in a path. Those two requests ask for a close because a served HTTP/1.1 connection
  // otherwise stays open.
  const Case cases[] = {
      {"GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(4000, 'a') + "\r\n\r\n", "HTTP/1.1 431"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 5000\r\n\r\n" + std::string(5000, 'b'), "HTTP/1.1 413"},
      {"POST / HTTP/1.1\r\nHost: x\r\nContent-Length: 100\r\n\r\nonly part", "HTTP/1.1 408"},
      {"GET / HTTP/1.1\r\nHost: x\r\n", "HTTP/1.1 408"},
      {"NOT HTTP AT ALL\r\n\r\n", "HTTP/1.1 400"},
      {"GET /run/%zz HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 400"},
      {"GET /run/a%00b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
      {"GET /run/\xff\xfe HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n", "HTTP/1.1 200"},
  };
  // All cases go to the same server in turn, so harm done by one would show in a later case or in
  // the plain request at the end.
  for (const auto& c : cases) {
    std::string answer = testing::rawExchange(f.port, c.bytes, 3s);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.bytes.substr(0, 40) << " → " << answer.substr(0, 60);
  }
  auto res = fetch(f.port, "GET", "/still/here");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok /still/here");
}

TEST(HttpServer, HangUpCancelsTheRequestContext) {
  std::atomic<bool> cancelled{false};
  std::latch started(1);
  Fixture f([&](const Request& req, Reply& r) {
    started.count_down();
    // True means the context was cancelled; the 5 s bound ends the handler with false if the
    // hang-up goes unnoticed.
    cancelled = req.context.waitFor(5s);
    r.body = "late";
  });
  {
    RawConnection c(f.port);
    c.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    // Hanging up before the handler has started would not test the cancellation of a running
    // request.
    started.wait();
  }  // hang up
  EXPECT_TRUE(waitUntil([&] { return cancelled.load(); }));
}

// True once a connection to the port is refused: the server has stopped accepting.
bool refused(uint16_t port) {
  // The connection is made in the constructor of the probe, which throws on failure; a successful
  // probe is closed again on return.
  try {
    RawConnection probe(port);
    return false;
  } catch (const std::exception&) {
    return true;
  }
}

TEST(HttpServer, RequestsRunConcurrentlyAndShutdownWaitsForThem) {
  constexpr int kClients = 6;
  // Each handler counts down and then blocks, so the wait for all six can only end if the server
  // runs them side by side.
  std::latch allIn(kClients);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  Fixture f([&](const Request&, Reply& r) {
    allIn.count_down();
    released.wait();
    r.body = "done";
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back([&] {
      if (fetch(f.port, "GET", "/").body == "done") ++ok;
    });
  }
  allIn.wait();  // all six are in their handlers at once

  // The handlers are let go only once Shutdown has stopped accepting, so their replies can only
  // come while Shutdown waits for them.
  std::thread opener([&] {
    waitUntil([&] { return refused(f.port); });
    release.set_value();
  });
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.server->Shutdown(5s));
  // Shutdown returns when the last handler is done, not when its 5 s are used up.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  opener.join();
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, kClients);
  EXPECT_NE(fetch(f.port, "GET", "/", {}, {}, 1s).status, 200);
}

TEST(HttpServer, ShutdownDeadlineCancelsAndJoinsTheHandlers) {
  std::atomic<bool> cancelled{false};
  std::latch started(1);
  Fixture f([&](const Request& req, Reply& r) {
    started.count_down();
    // The 10 s wait far exceeds the 200 ms deadline, so only a cancellation can end this handler
    // within the 3 s checked below.
    cancelled = req.context.waitFor(10s);
    r.body = "x";
  });
  std::thread client([&] { fetch(f.port, "GET", "/", {}, {}, 10s); });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.server->Shutdown(200ms);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  // The worker was joined: its handler has seen the cancellation and returned.
  EXPECT_TRUE(cancelled);
  client.join();
}

TEST(HttpServer, AHandlerThatIgnoresItsContextDoesNotHoldShutdown) {
  std::latch started(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> returned{false};
  ServerOptions opts;
  opts.cancelGrace = 100ms;
  // Held by pointer so that the server can be destroyed in the middle of the test. The handler
  // waits on a future and not on its context, so a cancellation cannot wake it.
  auto f = std::make_unique<Fixture>(
      [&](const Request&, Reply& r) {
        started.count_down();
        released.wait();
        r.body = "late";
        returned = true;
      },
      opts);
  std::thread client([&] { fetch(f->port, "GET", "/", {}, {}, 10s); });
  started.wait();
  auto t0 = std::chrono::steady_clock::now();
  auto r = f->server->Shutdown(100ms);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind, ErrorKind::Timeout);
  EXPECT_NE(r.error().message.find("1 still running"), std::string::npos) << r.error().message;
  // The client thread reads the port through f, so it must be joined before f is reset.
  client.join();
  f.reset();  // the server goes while its handler still runs
  release.set_value();
  // The handler still uses locals of this test, so the test stays until the handler has made its
  // last write to them.
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }));
}

TEST(HttpServer, SharedBodiesAreWrittenAsTheyAre) {
  auto list = std::make_shared<const std::string>("{\"count\":2}\n");
  // The list is captured by reference, so the handler adds no owner and the use count can fall
  // back to 1. When both bodies are set, the shared one is sent.
  Fixture f([&](const Request&, Reply& r) {
    r.headers.set("Content-Type", "application/json");
    r.body = "ignored";
    r.sharedBody = list;
  });
  for (const char* method : {"GET", "POST"}) {
    auto res = fetch(f.port, method, "/commands");
    EXPECT_EQ(res.status, 200) << res.error;
    EXPECT_EQ(res.body, *list);
    EXPECT_EQ(res.headers["content-length"], std::to_string(list->size()));
  }
  auto head = fetch(f.port, "HEAD", "/commands");
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(head.headers["content-length"], std::to_string(list->size()));
  // Nothing keeps the body once the replies are written.
  EXPECT_TRUE(waitUntil([&] { return list.use_count() == 1; }));
}

// A restart stops accepting first: the port is free at once, and a request already in progress
// (here held in its header check, its body not yet read) still completes.
TEST(HttpServer, StopAcceptingFreesThePortWhileRequestsFinish) {
  std::latch checking(1);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  ServerOptions opts;
  // Runs after the headers and before the body is read. Returning false lets the request go on to
  // the handler.
  opts.headerCheck = [&](const Request&, Reply&) {
    checking.count_down();
    released.wait();
    return false;
  };
  Fixture f([](const Request& req, Reply& r) { r.body = "finished " + req.body; }, opts);
  testing::HttpResult result;
  std::thread client([&] { result = fetch(f.port, "POST", "/", {}, "the body"); });
  checking.wait();
  f.server->stopAccepting();
  f.server->stopAccepting();  // twice is fine

  // Binds the same port while the first server still holds an open request. The different reply
  // texts show which server answered.
  auto next = Server::Listen("127.0.0.1", f.port, [](const Request&, Reply& r) { r.body = "new"; });
  ASSERT_TRUE(next) << next.error().message;
  (*next)->serve();
  release.set_value();
  client.join();
  EXPECT_EQ(result.status, 200) << result.error;
  EXPECT_EQ(result.body, "finished the body");
  EXPECT_EQ(fetch(f.port, "GET", "/").body, "new");
  EXPECT_TRUE(f.server->Shutdown(2s));
}

TEST(HttpServer, BusyPortIsReportedAtListen) {
  // This server is not started: Listen alone already takes the port.
  auto first = Server::Listen("127.0.0.1", 0, [](const Request&, Reply&) {});
  ASSERT_TRUE(first);
  auto second = Server::Listen("127.0.0.1", (*first)->port(), [](const Request&, Reply&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("address already in use"), std::string::npos)
      << second.error().message;
}

}  // namespace
}  // namespace quobex::http
