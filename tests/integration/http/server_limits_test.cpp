// The HTTP server under load and attack: the caps on requests and connections, the header check
// before the body, a flood of connections and a thread limit.
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/http_client.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::http {
namespace {

using namespace std::chrono_literals;
using testing::fetch;
using testing::waitUntil;

using testing::Arrivals;
using testing::Gate;

// A loopback client socket on raw system calls (also usable in a forked child).
class Client {
 public:
  explicit Client(uint16_t port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Client() {
    if (fd_ >= 0) ::close(fd_);
  }
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  bool connected() const { return connected_; }

  // Sends what the socket takes; with wait false, only what fits without blocking.
  std::size_t send(std::string_view bytes, bool wait = true) {
    std::size_t off = 0;
    while (off < bytes.size()) {
      ssize_t n =
          ::send(fd_, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | (wait ? 0 : MSG_DONTWAIT));
      if (n <= 0) break;
      off += static_cast<std::size_t>(n);
    }
    return off;
  }

  // Reads until the peer closes (closed true) or until the limit passes.
  struct Got {
    std::string bytes;
    bool closed = false;
  };
  Got readUntilClosed(std::chrono::milliseconds limit) { return read(limit, {}); }
  // Reads until the bytes hold want, the peer closes or the limit passes.
  Got readUntil(std::string_view want, std::chrono::milliseconds limit = 10s) { return read(limit, want); }

 private:
  Got read(std::chrono::milliseconds limit, std::string_view want) {
    Got got;
    auto end = std::chrono::steady_clock::now() + limit;
    while (want.empty() || got.bytes.find(want) == std::string::npos) {
      auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      if (left.count() <= 0) break;
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
      char buf[4096];
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        got.closed = true;
        break;
      }
      got.bytes.append(buf, static_cast<std::size_t>(n));
    }
    return got;
  }

  int fd_ = -1;
  bool connected_ = false;
};

int countEntries(const char* dir) {
  int n = 0;
  if (DIR* d = ::opendir(dir)) {
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
  }
  return n;
}
int threads() { return countEntries("/proc/self/task"); }
int descriptors() { return countEntries("/proc/self/fd"); }

long residentKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

std::unique_ptr<Server> Start(Handler h, const ServerOptions& opts) {
  auto s = Server::Listen("127.0.0.1", 0, std::move(h), opts);
  if (!s) throw std::runtime_error(s.error().message);
  (*s)->serve();
  return std::move(*s);
}

constexpr std::string_view kSlow = "GET /slow HTTP/1.1\r\nHost: x\r\n\r\n";

TEST(HttpServerLimits, PastEitherCapA503AndTheConnectionClosed) {
  struct Case {
    const char* name;
    int maxConcurrentRequests;
    int maxConnections;
  };
  const Case cases[] = {
      {"worker cap", 2, 100},
      {"connection cap", 100, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Arrivals arrived;
    Gate gate;
    ServerOptions opts;
    opts.maxConcurrentRequests = c.maxConcurrentRequests;
    opts.maxConnections = c.maxConnections;
    auto server = Start(
        [&](const Request&, Reply& r) {
          arrived.add();
          gate.wait();
          r.body = "done";
        },
        opts);
    Client a(server->port()), b(server->port());
    a.send(kSlow);
    b.send(kSlow);
    ASSERT_TRUE(arrived.waitFor(2));

    // Both places are taken by requests in progress: the next one is turned away at once.
    Client third(server->port());
    third.send(kSlow);
    auto refused = third.readUntilClosed(5s);
    EXPECT_TRUE(refused.closed);
    EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;
    EXPECT_NE(refused.bytes.find("Connection: close\r\n"), std::string::npos) << refused.bytes;
    EXPECT_TRUE(refused.bytes.ends_with("\r\n\r\n503 Service Unavailable")) << refused.bytes;

    gate.release();
    EXPECT_TRUE(a.readUntil("done").bytes.starts_with("HTTP/1.1 200"));
    EXPECT_TRUE(b.readUntil("done").bytes.starts_with("HTTP/1.1 200"));
    EXPECT_EQ(arrived.count(), 2);  // the refused request never reached the handler
    a.send(kSlow);                  // and serving goes on
    EXPECT_TRUE(a.readUntil("done").bytes.starts_with("HTTP/1.1 200"));
  }
}

// Holds each request until one request of every client has arrived, so that the workers all
// finish together and their clients all ask again at once. False when the round never filled.
class Rounds {
 public:
  explicit Rounds(int size) : size_(size) {}
  bool arrive() {
    std::unique_lock lock(mu_);
    const long round = round_;
    if (++arrived_ == size_) {
      arrived_ = 0;
      ++round_;
      cv_.notify_all();
      return true;
    }
    return cv_.wait_for(lock, 10s, [&] { return round_ != round; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  const int size_;
  int arrived_ = 0;
  long round_ = 0;
};

// A client that waits for each reply before it asks again has one request in flight at most, so
// as many clients as workers are never refused: a worker's place is free before its reply can
// reach the client. Each round holds every client's request in its handler until all are there,
// then lets them go together. On a kept connection and on a new one for each request, through
// the header check and the body read after it.
TEST(HttpServerLimits, AsManyClientsAsWorkersAskingInTurnAreNeverRefused) {
  constexpr int kClients = 64;
  constexpr int kRounds = 30;
  Rounds rounds(kClients);
  ServerOptions opts;
  opts.maxConcurrentRequests = kClients;
  opts.maxConnections = 8 * kClients;  // closed connections the server has not reaped yet have room
  opts.headerCheck = [](const Request&, Reply&) { return false; };
  auto server = Start(
      [&](const Request& req, Reply& r) {
        if (!rounds.arrive()) r.status = 500;
        r.body = "done " + std::to_string(req.body.size());
      },
      opts);
  const std::string get = "GET /a HTTP/1.1\r\nHost: x\r\n";
  const std::string post = "POST /b HTTP/1.1\r\nHost: x\r\nContent-Length: 5\r\n";
  for (const bool keepAlive : {true, false}) {
    SCOPED_TRACE(keepAlive ? "kept connection" : "a new connection for each request");
    std::mutex mu;
    int served = 0, refused = 0;
    std::vector<std::string> failures;
    {
      std::vector<std::jthread> clients;
      for (int i = 0; i < kClients; ++i) {
        clients.emplace_back([&] {
          std::unique_ptr<Client> c;
          for (int round = 0; round < kRounds; ++round) {
            // A refused request is asked again, so the round still fills; anything else ends
            // this client (and the round then times out for the others).
            for (int attempt = 0;; ++attempt) {
              if (!c || !keepAlive) c = std::make_unique<Client>(server->port());
              const bool withBody = round % 2 == 1;
              c->send((withBody ? post : get) + (keepAlive ? "" : "Connection: close\r\n") + "\r\n" +
                      (withBody ? "hello" : ""));
              auto got = c->readUntil(withBody ? "done 5" : "done 0");
              std::lock_guard lock(mu);
              if (got.bytes.starts_with("HTTP/1.1 200 ")) {
                ++served;
                break;
              }
              c.reset();
              if (got.bytes.starts_with("HTTP/1.1 503 ") && attempt < 1000) {
                ++refused;
                continue;
              }
              failures.push_back(got.bytes.substr(0, got.bytes.find('\r')));
              return;
            }
          }
        });
      }
    }
    EXPECT_EQ(refused, 0);
    EXPECT_EQ(served, kClients * kRounds) << failures.size() << " clients failed, the first with: "
                                          << (failures.empty() ? "" : failures.front());
  }
}

// Refusals linger so that their replies arrive; a burst larger than that is closed without one.
TEST(HttpServerLimits, ABurstOfRefusedConnectionsIsClosedAndServingGoesOn) {
  Arrivals arrived;
  Gate gate;
  ServerOptions opts;
  opts.maxConnections = 1;
  auto server = Start(
      [&](const Request&, Reply& r) {
        arrived.add();
        gate.wait();
        r.body = "done";
      },
      opts);
  Client busy(server->port());
  busy.send(kSlow);
  ASSERT_TRUE(arrived.waitFor(1));
  std::vector<std::unique_ptr<Client>> burst;
  for (int i = 0; i < 300; ++i) burst.push_back(std::make_unique<Client>(server->port()));
  int with503 = 0, closed = 0;
  for (auto& c : burst) {
    auto got = c->readUntilClosed(5s);
    if (got.closed) ++closed;
    if (got.bytes.starts_with("HTTP/1.1 503")) ++with503;
  }
  EXPECT_EQ(closed, 300);
  EXPECT_GE(with503, 1);
  gate.release();
  EXPECT_TRUE(busy.readUntil("done").bytes.starts_with("HTTP/1.1 200"));
  // The one place is still this connection's: it is served again.
  busy.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_TRUE(busy.readUntil("done").bytes.starts_with("HTTP/1.1 200"));
}

TEST(HttpServerLimits, TheOldestIdleConnectionMakesRoom) {
  ServerOptions opts;
  opts.maxConnections = 2;
  auto server = Start([](const Request& req, Reply& r) { r.body = "ok " + req.path; }, opts);
  Client oldest(server->port()), older(server->port());
  oldest.send("GET /1 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(oldest.readUntil("ok /1").bytes.find("ok /1"), std::string::npos);
  // The reply can arrive before the server counts the connection idle again (beside the other,
  // idle since it was accepted); the order in which they become idle matters here.
  ASSERT_TRUE(waitUntil([&] { return server->stats().idleConnections == 2; }));
  older.send("GET /2 HTTP/1.1\r\nHost: x\r\n\r\n");
  ASSERT_NE(older.readUntil("ok /2").bytes.find("ok /2"), std::string::npos);

  // Both wait idle for their next request; a newcomer is served and the oldest is closed.
  ASSERT_TRUE(waitUntil([&] { return server->stats().idleConnections == 2; }));
  auto res = fetch(server->port(), "GET", "/new");
  EXPECT_EQ(res.status, 200) << res.error;
  EXPECT_EQ(res.body, "ok /new");
  EXPECT_TRUE(oldest.readUntilClosed(5s).closed);
  older.send("GET /again HTTP/1.1\r\nHost: x\r\n\r\n");
  EXPECT_NE(older.readUntil("ok /again").bytes.find("ok /again"), std::string::npos);
}

// A check that refuses requests without a key, as the local API's will.
struct Checked {
  std::mutex mu;
  std::vector<Request> heads;
  Arrivals handled;
  std::unique_ptr<Server> server;

  explicit Checked(ServerOptions opts = {}) {
    opts.maxBodyBytes = 4 * 1024 * 1024;
    opts.headerCheck = [this](const Request& head, Reply& r) {
      {
        std::lock_guard lock(mu);
        heads.push_back(head);
      }
      if (head.headers.Get("X-API-Key") == "k") return false;
      r.status = 401;
      r.headers.set("Content-Type", "application/json");
      r.body = "{\"status\":\"invalid_api_key\"}\n";
      return true;
    };
    server = Start(
        [this](const Request& req, Reply& r) {
          handled.add();
          r.body = req.method + " " + std::to_string(req.body.size());
        },
        opts);
  }
};

std::string uploadHead(bool withKey, std::size_t length) {
  return std::string("POST /upload HTTP/1.1\r\nHost: x\r\n") + (withKey ? "X-API-Key: k\r\n" : "") +
         "Content-Length: " + std::to_string(length) + "\r\n\r\n";
}

TEST(HttpServerLimits, TheHeaderCheckAnswersBeforeTheBody) {
  Checked s;
  constexpr std::size_t kMiB = 1024 * 1024;

  // Only the head is sent: the refusal comes all the same, and the connection closes.
  Client refused(s.server->port());
  refused.send(uploadHead(false, kMiB));
  auto got = refused.readUntilClosed(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 401")) << got.bytes;
  EXPECT_TRUE(got.bytes.ends_with("{\"status\":\"invalid_api_key\"}\n")) << got.bytes;
  EXPECT_NE(got.bytes.find("Connection: close"), std::string::npos) << got.bytes;
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.heads.size(), 1u);
    EXPECT_EQ(s.heads[0].method, "POST");
    EXPECT_EQ(s.heads[0].target, "/upload");
    EXPECT_EQ(s.heads[0].headers.Get("Content-Length"), std::to_string(kMiB));
    EXPECT_TRUE(s.heads[0].body.empty());
    EXPECT_TRUE(s.heads[0].remoteAddr.starts_with("127.0.0.1:")) << s.heads[0].remoteAddr;
  }

  // With the key the body is read after the check, and the connection stays open.
  Client allowed(s.server->port());
  allowed.send(uploadHead(true, kMiB));
  allowed.send(std::string(kMiB, 'b'));
  EXPECT_NE(allowed.readUntil("POST 1048576").bytes.find("POST 1048576"), std::string::npos);
  allowed.send("GET /again HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\n\r\n");
  EXPECT_NE(allowed.readUntil("GET 0").bytes.find("GET 0"), std::string::npos);
  EXPECT_EQ(s.handled.count(), 2);
  {
    std::lock_guard lock(s.mu);
    ASSERT_EQ(s.heads.size(), 3u);
    EXPECT_TRUE(s.heads[1].body.empty());  // the check saw the head alone
  }
}

// A client that waits to be told before it sends its body (Expect: 100-continue) is told to go on
// once the check has let the head through; a head the check refuses gets its final reply alone,
// and the connection closes, since whether the body follows is then up to the client.
TEST(HttpServerLimits, AnExpectingClientIsToldToSendItsBodyOrGetsItsRefusalAlone) {
  Checked s;
  auto expecting = [](bool withKey) {
    std::string head = uploadHead(withKey, 5);
    return head.insert(head.size() - 2, "Expect: 100-Continue\r\n");
  };

  Client allowed(s.server->port());
  allowed.send(expecting(true));
  // Nothing more is sent until the interim reply is here; without one this waits out its limit.
  EXPECT_EQ(allowed.readUntil("\r\n\r\n").bytes, "HTTP/1.1 100 Continue\r\n\r\n");
  allowed.send("hello");
  auto reply = allowed.readUntil("POST 5");
  EXPECT_TRUE(reply.bytes.starts_with("HTTP/1.1 200 OK\r\n")) << reply.bytes;
  allowed.send("GET /again HTTP/1.1\r\nHost: x\r\nX-API-Key: k\r\n\r\n");
  EXPECT_NE(allowed.readUntil("GET 0").bytes.find("GET 0"), std::string::npos);

  Client refused(s.server->port());
  refused.send(expecting(false));
  auto got = refused.readUntilClosed(5s);
  EXPECT_TRUE(got.closed);
  EXPECT_TRUE(got.bytes.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << got.bytes;
  EXPECT_NE(got.bytes.find("Connection: close\r\n"), std::string::npos) << got.bytes;
  EXPECT_EQ(s.handled.count(), 2);  // the refused request's body was never read
}

TEST(HttpServerLimits, FiveHundredUnauthenticatedUploadsDoNotGrowTheServer) {
  constexpr int kUploads = 500;
  // Every upload is refused with its own 401: neither cap may turn one into a 503 or close it
  // for a newcomer (the caps have tests of their own), so both hold all of them at once.
  ASSERT_TRUE(raiseDescriptorLimit());
  ServerOptions opts;
  opts.maxConnections = 2 * kUploads;
  opts.maxConcurrentRequests = kUploads;
  Checked s(opts);
  const std::string body(1024 * 1024, 'b');
  const long before = residentKiB();
  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kUploads; ++i) {
    auto c = std::make_unique<Client>(s.server->port());
    ASSERT_TRUE(c->connected());
    c->send(uploadHead(false, body.size()));
    // As much of the body as the socket takes at once (on loopback all of it): the server stops
    // draining it long before the end and resets the connection, after the 401 has arrived.
    c->send(body, false);
    clients.push_back(std::move(c));
  }
  int refused = 0;
  for (auto& c : clients) {
    if (c->readUntil("invalid_api_key", 10s).bytes.starts_with("HTTP/1.1 401")) ++refused;
  }
  EXPECT_EQ(refused, kUploads);
  EXPECT_EQ(s.handled.count(), 0);
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << "resident set grew by " << grown << " KiB";
}

// Bodies held at once are budgeted across connections: one that would pass the budget is
// refused from its head, and the budget comes back once a request is answered.
TEST(HttpServerLimits, ABodyPastTheSharedBudgetGetsA503FromItsHead) {
  constexpr std::size_t kKiB = 1024;
  Arrivals arrived;
  Gate gate;
  ServerOptions opts;
  opts.maxBodyBytesHeld = 1024 * kKiB;
  auto server = Start(
      [&](const Request& req, Reply& r) {
        arrived.add();
        if (req.path == "/hold") gate.wait();
        r.body = "got " + std::to_string(req.body.size());
      },
      opts);
  auto post = [](const char* path, std::size_t length) {
    return std::string("POST ") + path + " HTTP/1.1\r\nHost: x\r\nContent-Length: " + std::to_string(length) +
           "\r\n\r\n";
  };
  Client holder(server->port());
  holder.send(post("/hold", 768 * kKiB) + std::string(768 * kKiB, 'h'));
  ASSERT_TRUE(arrived.waitFor(1));

  Client over(server->port());
  over.send(post("/over", 512 * kKiB));  // the head alone
  auto refused = over.readUntilClosed(10s);
  EXPECT_TRUE(refused.closed);
  EXPECT_TRUE(refused.bytes.starts_with("HTTP/1.1 503 Service Unavailable\r\n")) << refused.bytes;

  gate.release();
  EXPECT_NE(holder.readUntil("got 786432").bytes.find("got 786432"), std::string::npos);
  Client after(server->port());
  after.send(post("/after", 512 * kKiB) + std::string(512 * kKiB, 'a'));
  EXPECT_NE(after.readUntil("got 524288").bytes.find("got 524288"), std::string::npos);
  EXPECT_EQ(arrived.count(), 2);
}

// An accept the system refuses (here for want of descriptors) pauses the accept loop; the
// connection waiting in the backlog is taken once descriptors are free again.
TEST(HttpServerLimits, AnAcceptRefusedByTheSystemIsTriedAgain) {
#if defined(__SANITIZE_ADDRESS__)
  // The sanitizers' runtime probes memory through a pipe of its own; with no descriptor left it
  // takes every object for an invalid one.
  GTEST_SKIP() << "needs descriptors for the sanitizer runtime";
#endif
  auto server = Start([](const Request&, Reply& r) { r.body = "served"; }, {});
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(fd, 0);
  const timeval wait{.tv_sec = 10, .tv_usec = 0};  // a reply that never comes fails the test
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &wait, sizeof wait);
  rlimit before{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &before), 0);
  // Every descriptor below the lowest free one is taken: with that as the limit none is left.
  const int lowestFree = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
  ASSERT_GE(lowestFree, 0);
  ::close(lowestFree);
  rlimit none = before;
  none.rlim_cur = static_cast<rlim_t>(lowestFree);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &none), 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(server->port());
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  const bool connected = ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  const bool refused = connected && waitUntil([&] { return server->stats().acceptFailures >= 2; });
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &before), 0);
  ASSERT_TRUE(connected);
  EXPECT_TRUE(refused);
  const std::string request = "GET / HTTP/1.1\r\nHost: x\r\nConnection: close\r\n\r\n";
  EXPECT_EQ(::send(fd, request.data(), request.size(), MSG_NOSIGNAL), static_cast<ssize_t>(request.size()));
  std::string got;
  char buf[4096];
  for (ssize_t n; (n = ::recv(fd, buf, sizeof buf, 0)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fd);
  EXPECT_TRUE(got.starts_with("HTTP/1.1 200")) << got;
  EXPECT_TRUE(got.ends_with("served")) << got;
}

TEST(HttpServerLimits, AFloodOfConnectionsStaysBoundedAndRealRequestsGetThrough) {
  constexpr int kFlood = 2000;
  std::signal(SIGPIPE, SIG_IGN);  // a server that drops a request must fail the test, not end it
  auto limit = raiseDescriptorLimit();
  ASSERT_TRUE(limit) << limit.error().message;
  if (*limit < kFlood + 512) GTEST_SKIP() << "descriptor limit " << *limit << " is below the flood";

  ServerOptions opts;
  opts.maxConnections = 64;
  opts.maxConcurrentRequests = 16;
  opts.workerIdleTimeout = 50ms;
  opts.headerCheck = [](const Request& head, Reply& r) {
    if (head.headers.has("X-API-Key")) return false;
    r.status = 401;
    return true;
  };
  const int threadsBefore = threads();
  const int fdsBefore = descriptors();
  auto server = Start([](const Request&, Reply& r) { r.body = "legit"; }, opts);
  const int serverFixedFds = descriptors() - fdsBefore;  // listener and the I/O loop
  const int ioThreads = threads() - threadsBefore;

  std::vector<std::unique_ptr<Client>> flood;
  int answered = 0, asked = 0, peakThreads = 0, peakFds = 0;
  for (int i = 0; i < kFlood; ++i) {
    auto c = std::make_unique<Client>(server->port());
    ASSERT_TRUE(c->connected()) << i;
    // Connects and says nothing, or sends a head that never ends. (Requests refused by the check
    // take a worker each for a moment; under a starved CPU they could push a real request past
    // the worker cap, which is a 503 by design, so they are not part of this flood.)
    if (i % 2 == 1) c->send("GET / HTTP/1.1\r\nHost: x\r\n");
    flood.push_back(std::move(c));
    if (i % 50 == 49) {
      ++asked;
      auto res = fetch(server->port(), "GET", "/", {{"X-API-Key", "k"}}, {}, 10s);
      if (res.status == 200 && res.body == "legit") {
        ++answered;
      } else {
        auto st = server->stats();
        ADD_FAILURE() << "after " << i + 1 << " flood connections: " << res.status << " " << res.body << " "
                      << res.error << "; connections " << st.connections << ", idle " << st.idleConnections
                      << ", requests " << st.requests;
      }
      peakThreads = std::max(peakThreads, threads() - threadsBefore);
      // The flood's own client sockets stay open on this side; the rest is the server's.
      peakFds = std::max(peakFds, descriptors() - fdsBefore - static_cast<int>(flood.size()));
    }
  }
  EXPECT_EQ(answered, asked);
  EXPECT_LE(peakThreads, ioThreads + opts.maxConcurrentRequests);
  EXPECT_LE(peakFds, serverFixedFds + opts.maxConnections + 64);  // 64: 503 replies still lingering

  flood.clear();
  EXPECT_TRUE(waitUntil([&] { return descriptors() - fdsBefore == serverFixedFds; }, 10s))
      << descriptors() - fdsBefore << " descriptors left, " << serverFixedFds << " expected";
  EXPECT_TRUE(waitUntil([&] { return threads() - threadsBefore == ioThreads; }, 10s))
      << threads() - threadsBefore << " threads left, " << ioThreads << " expected";
  EXPECT_EQ(fetch(server->port(), "GET", "/", {{"X-API-Key", "k"}}).body, "legit");

  EXPECT_TRUE(server->Shutdown(2s));
  server.reset();
  // A joined thread leaves /proc/self/task a moment after the join returns.
  EXPECT_TRUE(waitUntil([&] { return threads() == threadsBefore; }, 10s)) << threads() - threadsBefore << " threads left";
  EXPECT_EQ(descriptors(), fdsBefore);
}

// A pids cgroup of its own (cgroup v2, or the v1 pids hierarchy), removed at the end.
class PidsGroup {
 public:
  // Empty when neither is available here; why says what was missing.
  static std::unique_ptr<PidsGroup> make(std::string& why) {
    namespace fs = std::filesystem;
    std::error_code ec;
    fs::path root;
    if (testing::readAll("/sys/fs/cgroup/cgroup.controllers").find("pids") != std::string::npos) {
      root = "/sys/fs/cgroup";
      std::ofstream("/sys/fs/cgroup/cgroup.subtree_control") << "+pids";
    } else if (fs::exists("/sys/fs/cgroup/pids/cgroup.procs", ec)) {
      root = "/sys/fs/cgroup/pids";
    } else {
      why = "no pids cgroup controller (v2 or v1) is mounted";
      return nullptr;
    }
    fs::path dir = root / ("quobex-thread-limit-" + std::to_string(::getpid()));
    if (!fs::create_directory(dir, ec) || !fs::exists(dir / "pids.max", ec)) {
      why = "cannot make a pids cgroup under " + root.string() + (ec ? ": " + ec.message() : "");
      fs::remove(dir, ec);
      return nullptr;
    }
    return std::unique_ptr<PidsGroup>(new PidsGroup(dir));
  }
  ~PidsGroup() {
    // The group empties once its process has been reaped.
    waitUntil([&] { return ::rmdir(dir_.c_str()) == 0 || errno == ENOENT; });
  }
  bool write(const char* file, const std::string& value) {
    std::ofstream out(dir_ / file);
    out << value;
    out.flush();
    return static_cast<bool>(out);
  }

 private:
  explicit PidsGroup(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::filesystem::path dir_;
};

void writeLine(int fd, const std::string& line) {
  std::string l = line + "\n";
  (void)!::write(fd, l.data(), l.size());
}

std::string readLine(int fd, std::chrono::milliseconds limit) {
  std::string line;
  auto end = std::chrono::steady_clock::now() + limit;
  while (!line.ends_with("\n")) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
    pollfd p{fd, POLLIN, 0};
    if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) break;
    char c;
    if (::read(fd, &c, 1) != 1) break;
    line.push_back(c);
  }
  if (line.ends_with("\n")) line.pop_back();
  return line;
}

// The forked child: serves, tells its thread count, waits for its limit, then sends more slow
// requests at once than it may make threads. Its exit status says what went wrong.
int threadLimitChild(int toParent, int fromParent) {
  constexpr int kRequests = 40;
  Arrivals entered;
  Gate gate;
  ServerOptions opts;
  opts.maxConcurrentRequests = 64;
  auto server = Start(
      [&](const Request&, Reply& r) {
        entered.add();
        gate.wait();
        r.body = "done";
      },
      opts);
  writeLine(toParent, std::to_string(threads()));
  if (readLine(fromParent, 10s) != "go") return 2;

  std::vector<std::unique_ptr<Client>> clients;
  for (int i = 0; i < kRequests; ++i) {
    clients.push_back(std::make_unique<Client>(server->port()));
    clients.back()->send(kSlow);
  }
  std::vector<bool> refused(kRequests, false);
  int refusedCount = 0;
  auto end = std::chrono::steady_clock::now() + 10s;
  while (refusedCount + entered.count() < kRequests && std::chrono::steady_clock::now() < end) {
    for (int i = 0; i < kRequests; ++i) {
      if (refused[i]) continue;
      auto got = clients[i]->readUntil("503 Service Unavailable", 5ms);
      if (got.bytes.starts_with("HTTP/1.1 503")) {
        refused[i] = true;
        ++refusedCount;
      }
    }
  }
  const int handled = entered.count();
  writeLine(toParent, "entered " + std::to_string(handled) + ", refused " + std::to_string(refusedCount));
  if (refusedCount + handled != kRequests) return 3;  // a request got neither
  if (refusedCount == 0) return 4;                    // the limit was never reached
  if (handled == 0) return 5;
  gate.release();
  for (int i = 0; i < kRequests; ++i) {
    if (!refused[i] && !clients[i]->readUntil("done").bytes.starts_with("HTTP/1.1 200")) return 6;
  }
  if (fetch(server->port(), "GET", "/", {}, {}, 5s).body != "done") return 7;  // still serving
  return server->Shutdown(2s) ? 0 : 8;
}

TEST(HttpServerLimits, AThreadLimitTurnsRequestsAwayInsteadOfEndingTheProcess) {
  std::string why;
  auto group = PidsGroup::make(why);
  if (!group) GTEST_SKIP() << "no thread limit can be set here: " << why;

  int up[2], down[2];
  ASSERT_EQ(::pipe2(up, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(down, O_CLOEXEC), 0);
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::close(up[0]);
    ::close(down[1]);
    ::_exit(threadLimitChild(up[1], down[0]));
  }
  ::close(up[1]);
  ::close(down[0]);
  ASSERT_TRUE(group->write("cgroup.procs", std::to_string(child)));
  const std::string threads = readLine(up[0], 10s);
  ASSERT_FALSE(threads.empty()) << "the child did not start serving";
  // Three threads more than it runs now: a few workers, then thread creation fails.
  ASSERT_TRUE(group->write("pids.max", std::to_string(std::stoi(threads) + 3)));
  writeLine(down[1], "go");
  const std::string result = readLine(up[0], 30s);

  int status = 0;
  ASSERT_EQ(::waitpid(child, &status, 0), child);
  ::close(up[0]);
  ::close(down[1]);
  ASSERT_TRUE(WIFEXITED(status)) << "the child ended by signal " << WTERMSIG(status) << " (" << result << ")";
  EXPECT_EQ(WEXITSTATUS(status), 0) << result;
}

}  // namespace
}  // namespace quobex::http
