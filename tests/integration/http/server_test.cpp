#include "http/server.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "fakes/http_client.h"

namespace quobex::http {
namespace {

using namespace std::chrono_literals;
using testing::Fetch;
using testing::RawConnection;

struct Fixture {
  std::unique_ptr<Server> server;
  uint16_t port = 0;

  explicit Fixture(Handler h, ServerOptions opts = {}) {
    auto s = Server::Listen("127.0.0.1", 0, std::move(h), opts);
    if (!s) throw std::runtime_error(s.error().message);
    server = std::move(*s);
    server->Serve();
    port = server->Port();
  }
};

TEST(HttpServer, AnswersKeepsAliveAndOmitsHeadBodies) {
  Fixture f([](const Request& req, Reply& r) {
    r.headers.Set("Content-Type", "application/json");
    r.body = "{\"path\":\"" + req.path + "\",\"q\":\"" + req.Query("params") + "\",\"body\":\"" + req.body +
             "\"}\n";
  });
  auto res = Fetch(f.port, "POST", "/run/a%20b?params=x%26y", {{"X-API-Key", "k"}}, "hello");
  ASSERT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "{\"path\":\"/run/a b\",\"q\":\"x&y\",\"body\":\"hello\"}\n");
  EXPECT_EQ(res.headers["content-type"], "application/json");
  EXPECT_FALSE(res.headers["date"].empty());

  // Two requests on one connection, the second a HEAD: headers only.
  RawConnection c(f.port);
  c.Send("GET /a HTTP/1.1\r\nHost: x\r\n\r\nHEAD /b HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n");
  std::string raw = c.Receive(3s);
  EXPECT_NE(raw.find("\"path\":\"/a\""), std::string::npos) << raw;
  auto second = raw.find("HTTP/1.1 200", 10);
  ASSERT_NE(second, std::string::npos) << raw;
  EXPECT_EQ(raw.find("\"path\":\"/b\""), std::string::npos) << raw;
  EXPECT_NE(raw.find("Content-Length: ", second), std::string::npos);
}

TEST(HttpServer, MalformedInputGetsAClearErrorAndServingGoesOn) {
  ServerOptions opts;
  opts.maxHeaderBytes = 1024;
  opts.maxBodyBytes = 2048;
  opts.headerTimeout = 300ms;
  opts.bodyTimeout = 300ms;
  Fixture f([](const Request& req, Reply& r) { r.body = "ok " + req.path; }, opts);

  struct Case {
    std::string bytes;
    const char* status_line;
  };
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
  for (const auto& c : cases) {
    std::string answer = testing::RawExchange(f.port, c.bytes, 3s);
    EXPECT_TRUE(answer.starts_with(c.status_line)) << c.bytes.substr(0, 40) << " → " << answer.substr(0, 60);
  }
  auto res = Fetch(f.port, "GET", "/still/here");
  EXPECT_EQ(res.status, 200);
  EXPECT_EQ(res.body, "ok /still/here");
}

TEST(HttpServer, HangUpCancelsTheRequestContext) {
  std::atomic<bool> cancelled{false};
  std::atomic<bool> started{false};
  Fixture f([&](const Request& req, Reply& r) {
    started = true;
    cancelled = req.context.WaitFor(5s);
    r.body = "late";
  });
  {
    RawConnection c(f.port);
    c.Send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n");
    for (int i = 0; i < 200 && !started; ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(started);
  }  // hang up
  for (int i = 0; i < 400 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, RequestsRunConcurrentlyAndShutdownWaitsForThem) {
  std::atomic<int> running{0}, peak{0};
  Fixture f([&](const Request&, Reply& r) {
    int now = ++running;
    int p = peak.load();
    while (now > p && !peak.compare_exchange_weak(p, now)) {
    }
    std::this_thread::sleep_for(300ms);
    --running;
    r.body = "done";
  });
  std::vector<std::thread> clients;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    clients.emplace_back([&] {
      if (Fetch(f.port, "GET", "/").body == "done") ++ok;
    });
  }
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(f.server->Shutdown(5s));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  for (auto& t : clients) t.join();
  EXPECT_EQ(ok, 6);
  EXPECT_GE(peak, 4);  // not one at a time
  EXPECT_NE(Fetch(f.port, "GET", "/", {}, {}, 1s).status, 200);
}

TEST(HttpServer, ShutdownDeadlineClosesWhatIsLeft) {
  std::atomic<bool> cancelled{false};
  Fixture f([&](const Request& req, Reply& r) {
    cancelled = req.context.WaitFor(10s);
    r.body = "x";
  });
  std::thread client([&] { Fetch(f.port, "GET", "/", {}, {}, 10s); });
  std::this_thread::sleep_for(100ms);
  auto t0 = std::chrono::steady_clock::now();
  auto r = f.server->Shutdown(200ms);
  EXPECT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 3s);
  client.join();
  for (int i = 0; i < 200 && !cancelled; ++i) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(cancelled);
}

TEST(HttpServer, BusyPortIsReportedAtListen) {
  auto first = Server::Listen("127.0.0.1", 0, [](const Request&, Reply&) {});
  ASSERT_TRUE(first);
  auto second = Server::Listen("127.0.0.1", (*first)->Port(), [](const Request&, Reply&) {});
  ASSERT_FALSE(second);
  EXPECT_NE(second.error().message.find("address already in use"), std::string::npos)
      << second.error().message;
}

}  // namespace
}  // namespace quobex::http
