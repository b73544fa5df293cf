// The local API on a real loopback socket, driven the way a phone drives it.
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>

#include "api/server.h"
#include "backend/mode.h"
#include "config/cached_loader.h"
#include "config/config.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "fakes/http_client.h"
#include "fakes/recording_notifier.h"
#include "fakes/test_support.h"
#include "http/server.h"

namespace quobex::api {
namespace {

using namespace std::chrono_literals;
using quobex::testing::fetch;
using quobex::testing::RawConnection;
using quobex::testing::rawExchange;
using Headers = std::vector<std::pair<std::string, std::string>>;

constexpr const char* kKey = "loopback-key-0123456789";
constexpr const char* kPhone = "E621E1F8-C36C-495A-93FC-0C247A3E6E5F";

models::Command makeCommand(std::string id, std::string name, std::string line) {
  models::Command c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = std::move(line);
  c.kind = "command";
  c.isEnabled = true;
  c.allowParameters = true;
  return c;
}

using testing::Arrivals;

class LocalAPI : public ::testing::Test {
 protected:
  void SetUp() override {
    config::Config cfg;
    cfg.name = "Loopback Host";
    cfg.port = 8080;
    cfg.apiKeys = {kKey};
    cfg.commandTimeoutSeconds = 20;
    cfg.commands = {
        makeCommand("echo", "Echo", "echo"),
        makeCommand("nap", "Nap", "sleep 1; echo finished"),
        makeCommand("long", "Long", "sleep 20; echo never"),
    };
    ASSERT_TRUE(config::Save(dir / "config.json", cfg));
    devices = devices::NewStore(dir / "trusted-devices.json");

    ServerOptions opts;
    opts.notifier = notifier;
    opts.logger = &log;
    opts.network =
        NetworkDiagnostics{.localIPv4s = [] { return std::vector<std::string>{}; },
                           .networkInterfaces = [] { return std::vector<diagnostics::NetworkInterface>{}; },
                           .windowsDiagnostics =
                               [](int port) {
                                 return diagnostics::WindowsDiagnostics{
                                     .firewall = diagnostics::defaultWindowsFirewallStatus(port)};
                               }};
    opts.runner.tickInterval = 1h;
    opts.settings = settingsCache;
    api = NewWithTrustedDevicesForBackendRuntime(cfg, dir / "config.json", dir / "schedules.json", devices,
                                                 {}, backend::kCloudflare, "install-7", {}, opts);

    http::ServerOptions limits;
    limits.maxHeaderBytes = 4096;
    limits.headerTimeout = 400ms;
    limits.bodyTimeout = 400ms;
    limits.headerCheck = api->headerCheck();
    auto listening = http::Server::Listen(
        "127.0.0.1", 0,
        [this, handler = api->Handler()](const http::Request& req, http::Reply& reply) {
          arrivals.add();
          handler(req, reply);
        },
        limits);
    ASSERT_TRUE(listening) << listening.error().message;
    server = std::move(*listening);
    server->serve();
    port = server->port();
  }

  void TearDown() override {
    if (server) (void)server->Shutdown(2s);
    if (api) api->Stop();
  }

  quobex::testing::HttpResult phone(const std::string& method, const std::string& target,
                                    const std::string& body = {}, Headers extra = {}) {
    Headers h{{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
    h.insert(h.end(), extra.begin(), extra.end());
    return fetch(port, method, target, h, body);
  }

  std::string rawRequest(const std::string& method, const std::string& target, const std::string& body = {}) {
    return method + " " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + kKey +
           "\r\nX-Device-ID: " + kPhone + "\r\nContent-Length: " + std::to_string(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
  }

  static boost::json::object json(const quobex::testing::HttpResult& r) {
    return boost::json::parse(r.body).as_object();
  }

  // The saved record once the run records queued so far are written.
  std::optional<models::Command> savedCommand(std::string_view id) {
    (void)api->reloadConfig();
    auto cfg = config::Load(dir / "config.json");
    if (!cfg) return std::nullopt;
    for (const auto& c : cfg->commands)
      if (c.id == id) return c;
    return std::nullopt;
  }

  quobex::testing::TempDir dir;
  // The server's cache of "config.json"; none: its own.
  std::shared_ptr<config::CachedLoader> settingsCache;
  std::shared_ptr<devices::Store> devices;
  std::shared_ptr<quobex::testing::RecordingNotifier> notifier =
      std::make_shared<quobex::testing::RecordingNotifier>();
  diagnostics::Logger log;
  Arrivals arrivals;  // before the server, which calls it
  std::shared_ptr<Server> api;
  std::unique_ptr<http::Server> server;
  uint16_t port = 0;
};

TEST_F(LocalAPI, PhoneChecksInGetsApprovedAndUsesTheHost) {
  Headers checkIn{{"X-API-Key", kKey},
                  {"X-Device-ID", kPhone},
                  {"X-Device-Name", "Anna%E2%80%99s iPhone"},
                  {"X-Device-Model", "iPhone16,2"},
                  {"X-Device-System", "iOS"},
                  {"X-Device-System-Version", "18.2"},
                  {"X-App-Version", "3.1"}};
  auto first = fetch(port, "GET", "/api/device/check-in", checkIn);
  ASSERT_EQ(first.status, 200) << first.error;
  EXPECT_EQ(first.headers["content-type"], "application/json");
  EXPECT_EQ(first.headers["access-control-allow-origin"], "*");
  EXPECT_EQ(json(first).at("status"), "pending_approval");
  EXPECT_EQ(phone("GET", "/commands").status, 403);

  // The user approves on the host.
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));
  auto second = fetch(port, "GET", "/api/device/check-in", checkIn);
  EXPECT_EQ(
      second.body,
      R"({"hostName":"Loopback Host","message":"This device is approved.","remoteHostID":"install-7","status":"approved","success":true})"
      "\n");
  EXPECT_EQ(devices->Get(kPhone)->name, "Anna\xe2\x80\x99s iPhone");

  auto commands = phone("GET", "/commands");
  ASSERT_EQ(commands.status, 200);
  EXPECT_EQ(json(commands).at("count").as_int64(), 3);

  auto run = phone("POST", "/run/ECHO?params=hello%20world");
  ASSERT_EQ(run.status, 200);
  EXPECT_EQ(
      run.body,
      R"({"success":true,"id":"echo","command":"Echo","executionState":"completed","output":"hello world"})"
      "\n");
  auto saved = savedCommand("echo");
  ASSERT_TRUE(saved);
  EXPECT_EQ(saved->lastOutcome, "Success");
  EXPECT_EQ(saved->lastResponse, "hello world");
  EXPECT_EQ(saved->numRuns, 1);
  EXPECT_EQ(devices->Get(kPhone)->lastIPAddress, "127.0.0.1");

  // A scheduled task: created, changed, run and deleted.
  auto created =
      phone("POST", "/schedules",
            R"({"id":"morning","name":"Morning","commandID":"echo","parameters":"sun","isEnabled":true,)"
            R"("scheduleType":"daily","timeOfDayMinutes":480})");
  ASSERT_EQ(created.status, 200) << created.body;
  EXPECT_EQ(json(created).at("message"), "Scheduled task created.");

  auto changed = phone("PUT", "/schedule/morning",
                       R"({"name":"Early","commandID":"echo","parameters":"moon","isEnabled":true,)"
                       R"("scheduleType":"interval","intervalMinutes":30})");
  ASSERT_EQ(changed.status, 200) << changed.body;
  EXPECT_EQ(json(changed).at("task").at("name"), "Early");

  auto ran = phone("POST", "/schedule/morning/run");
  ASSERT_EQ(ran.status, 200) << ran.body;
  auto ranBody = json(ran);
  EXPECT_EQ(ranBody.at("output"), "moon");
  EXPECT_EQ(ranBody.at("message"), "Scheduled task run requested.");
  EXPECT_EQ(ranBody.at("task").at("lastOutcome"), "Success");

  auto list = phone("GET", "/schedules");
  EXPECT_EQ(json(list).at("count").as_int64(), 1);
  EXPECT_EQ(phone("DELETE", "/schedule/morning").status, 200);
  EXPECT_EQ(phone("GET", "/schedule/morning").status, 404);
  EXPECT_EQ(json(phone("GET", "/schedules")).at("count").as_int64(), 0);

  // HEAD gets the headers without a body; the counters saw the one command run.
  auto head = phone("HEAD", "/status");
  EXPECT_EQ(head.status, 200);
  EXPECT_EQ(head.body, "");
  EXPECT_EQ(json(phone("GET", "/status")).at("totalRequests").as_int64(), 1);
}

TEST_F(LocalAPI, HangUpCancelsAScheduleRunButNotACommandRun) {
  ASSERT_TRUE(devices->CheckIn({.deviceID = kPhone}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));
  ASSERT_EQ(
      phone(
          "POST", "/schedules",
          R"({"id":"slow","name":"Slow","commandID":"long","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60})")
          .status,
      200);

  // The schedule run follows the phone: hanging up ends a 20 s command at once.
  auto start = std::chrono::steady_clock::now();
  {
    RawConnection c(port);
    const int before = arrivals.count();
    c.send(rawRequest("POST", "/schedule/slow/run"));
    ASSERT_TRUE(arrivals.waitFor(before + 1));
  }
  ASSERT_TRUE(quobex::testing::waitUntil([&] {
    auto t = api->scheduleStore().Get("slow");
    return t && !t->lastOutcome.empty();
  }));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 10s);
  EXPECT_EQ(api->scheduleStore().Get("slow")->lastOutcome, "Fail");

  // A command run goes on after the hang-up and records its outcome.
  {
    RawConnection c(port);
    const int before = arrivals.count();
    c.send(rawRequest("GET", "/run/nap"));
    ASSERT_TRUE(arrivals.waitFor(before + 1));
  }
  ASSERT_TRUE(quobex::testing::waitUntil([&] {
    auto c = savedCommand("nap");
    return c && c->numRuns == 1;
  }));
  auto nap = savedCommand("nap");
  EXPECT_EQ(nap->lastOutcome, "Success");
  EXPECT_EQ(nap->lastResponse, "finished");
}

TEST_F(LocalAPI, MalformedInputGetsAClearReplyAndServingGoesOn) {
  ASSERT_TRUE(devices->CheckIn({.deviceID = kPhone}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));

  struct Case {
    std::string name;
    std::string bytes;
    std::string statusLine;
    std::string inReply;  // a piece the reply must hold
  } cases[] = {
      {"oversized header",
       "GET /status HTTP/1.1\r\nHost: x\r\nX-API-Key: " + std::string(kKey) +
           "\r\nX-Big: " + std::string(8000, 'a') + "\r\n\r\n",
       "HTTP/1.1 431", "431 Request Header Fields Too Large"},
      {"body that never ends",
       "POST /schedules HTTP/1.1\r\nHost: x\r\nX-API-Key: " + std::string(kKey) +
           "\r\nX-Device-ID: " + kPhone + "\r\nContent-Length: 500\r\n\r\n{\"id\":",
       "HTTP/1.1 408", "408 Request Timeout"},
      {"dot-dot path", rawRequest("GET", "/run/../status"), "HTTP/1.1 301", "Location: /status"},
      {"NUL in path", rawRequest("GET", "/run/a%00b"), "HTTP/1.1 404",
       R"({"command":"a\u0000b","error":"Command not found","success":false})"},
      {"invalid UTF-8 in path", rawRequest("GET", "/run/\xff\xfe"), "HTTP/1.1 404",
       R"({"command":"\ufffd\ufffd","error":"Command not found","success":false})"},
      {"bad escape in path", rawRequest("GET", "/run/%zz"), "HTTP/1.1 400", "400 Bad Request"},
      {"schedule body of []", rawRequest("POST", "/schedules", "[]"), "HTTP/1.1 400",
       R"("error":"Invalid scheduled task JSON"})"},
  };
  for (const auto& c : cases) {
    std::string answer = rawExchange(port, c.bytes, 3s);
    EXPECT_TRUE(answer.starts_with(c.statusLine)) << c.name << ": " << answer.substr(0, 80);
    EXPECT_NE(answer.find(c.inReply), std::string::npos) << c.name << ": " << answer;
    auto status = phone("GET", "/status");
    EXPECT_EQ(status.status, 200) << "after " << c.name;
  }
  EXPECT_TRUE(api->scheduleStore().List().empty());
}

TEST_F(LocalAPI, RefusedRequestsAreAnsweredBeforeTheirBodyIsSent) {
  ASSERT_TRUE(devices->CheckIn({.deviceID = "waiting", .name = "Pending"}, "127.0.0.1", "API Key 1", false,
                               Time::now()));
  struct Case {
    const char* head;
    const char* status;
  };
  const Case cases[] = {
      {
          "POST /run/echo HTTP/1.1\r\nX-API-Key: wrong\r\nX-Device-ID: phone\r\n",
          "401 ",
      },
      {"PUT /schedule/t1 HTTP/1.1\r\nX-API-Key: loopback-key-0123456789\r\n", "400 "},
      {"POST /schedules HTTP/1.1\r\nX-API-Key: loopback-key-0123456789\r\nX-Device-ID: stranger\r\n", "403 "},
      {"POST /run/echo HTTP/1.1\r\nX-API-Key: loopback-key-0123456789\r\nX-Device-ID: waiting\r\n", "403 "},
      {"GET /api/device/check-in HTTP/1.1\r\nX-API-Key: wrong\r\nX-Device-ID: phone\r\n", "401 "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    RawConnection conn(port);
    // Announces a megabyte and sends none of it: only an answer from the head can come.
    conn.send(std::string(c.head) + "Host: 127.0.0.1\r\nContent-Length: 1048576\r\n\r\n");
    std::string got = conn.receive(5s);
    EXPECT_TRUE(got.starts_with(std::string("HTTP/1.1 ") + c.status)) << got;
    EXPECT_NE(got.find("\"success\":false"), std::string::npos) << got;
    EXPECT_NE(got.find("Access-Control-Allow-Origin: *"), std::string::npos) << got;
  }
  EXPECT_EQ(arrivals.count(), 0);  // no handler ran: nothing waited for a body
  // An approved phone's request still goes through the whole way.
  ASSERT_TRUE(devices->SetStatus("waiting", "approved"));
  EXPECT_EQ(fetch(port, "GET", "/status", {{"X-API-Key", kKey}, {"X-Device-ID", "waiting"}}).status, 200);
}

// A phone that waits to be told before it sends a task (Expect: 100-continue) is told at once
// when its head is let through, and otherwise gets its refusal as the only reply: its task is
// never read, and the connection closes.
TEST_F(LocalAPI, AnExpectingPhoneIsToldToSendItsTaskOrRefusedFromTheHead) {
  ASSERT_TRUE(devices->CheckIn({.deviceID = kPhone}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));
  const std::string task =
      R"({"id":"noon","name":"Noon","commandID":"echo","isEnabled":true,)"
      R"("scheduleType":"daily","timeOfDayMinutes":720})";
  auto head = [&](const std::string& key) {
    return "POST /schedules HTTP/1.1\r\nHost: 127.0.0.1\r\nX-API-Key: " + key + "\r\nX-Device-ID: " + kPhone +
           "\r\nExpect: 100-continue\r\nContent-Length: " + std::to_string(task.size()) + "\r\n\r\n";
  };

  {
    RawConnection phone(port);
    phone.send(head(kKey));
    // The task is sent only once the interim reply is here; without one this waits out its limit.
    EXPECT_EQ(phone.receiveUntil("\r\n\r\n", 5s), "HTTP/1.1 100 Continue\r\n\r\n");
    phone.send(task);
    const std::string created = phone.receiveUntil("Scheduled task created.", 5s);
    EXPECT_TRUE(created.starts_with("HTTP/1.1 200 OK\r\n")) << created;
    EXPECT_NE(created.find("Scheduled task created."), std::string::npos) << created;
  }
  EXPECT_EQ(arrivals.count(), 1);

  RawConnection stranger(port);
  stranger.send(head("wrong"));
  const std::string refused = stranger.receive(5s);  // until the server closes
  EXPECT_TRUE(refused.starts_with("HTTP/1.1 401 Unauthorized\r\n")) << refused;
  EXPECT_NE(refused.find("\"invalid_api_key\""), std::string::npos) << refused;
  EXPECT_NE(refused.find("Connection: close\r\n"), std::string::npos) << refused;
  EXPECT_EQ(arrivals.count(), 1);  // no handler ran for it: its body was never read
  auto tasks = api->scheduleStore().List();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].id, "noon");
}

long residentKiB() {
  std::istringstream status(quobex::testing::readAll("/proc/self/status"));
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmRSS:")) return std::stol(line.substr(6));
  }
  return -1;
}

// A peer's socket on system calls, so a body can be offered without waiting for the server.
struct Peer {
  explicit Peer(uint16_t port) : fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    connected = fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
  }
  ~Peer() {
    if (fd >= 0) ::close(fd);
  }
  void send(std::string_view bytes, int flags = 0) {
    for (std::size_t off = 0; off < bytes.size();) {
      const ssize_t n = ::send(fd, bytes.data() + off, bytes.size() - off, MSG_NOSIGNAL | flags);
      if (n <= 0) return;
      off += static_cast<std::size_t>(n);
    }
  }
  // What arrives until the server closes its side or 10 s pass.
  std::string receiveUntilClosed() {
    std::string got;
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
      pollfd p{fd, POLLIN, 0};
      if (left.count() <= 0 || ::poll(&p, 1, static_cast<int>(left.count())) <= 0) return got;
      char buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return got;
      got.append(buf, static_cast<std::size_t>(n));
    }
  }
  int fd;
  bool connected = false;
};

// A hostile peer posting megabytes to the index or to a path that is no route, without a key:
// each is answered from its head alone (the reply arrives while only the head was sent), a body
// offered afterwards is not kept, and 500 at once leave the server's memory where it was.
TEST_F(LocalAPI, UploadsNoRouteReadsAreAnsweredFromTheHeadAndNeverHeld) {
  constexpr int kPeers = 500;
  constexpr std::size_t kBody = 1024 * 1024;
  const std::string body(kBody, 'b');
  const long before = residentKiB();
  std::vector<std::unique_ptr<Peer>> peers;
  int answered = 0;
  for (int i = 0; i < kPeers; ++i) {
    auto peer = std::make_unique<Peer>(port);
    ASSERT_TRUE(peer->connected) << i;
    const char* path = i % 2 == 0 ? "/" : "/no/such/route";
    peer->send(std::string("POST ") + path +
               " HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(kBody) + "\r\n\r\n");
    const std::string got = peer->receiveUntilClosed();
    if (got.starts_with("HTTP/1.1 200 OK\r\n") && got.ends_with("\r\n\r\n" + std::string(kIndexText))) {
      ++answered;
    } else {
      ADD_FAILURE() << path << ": " << got;
    }
    peer->send(body, MSG_DONTWAIT);  // as much as the socket takes at once
    peers.push_back(std::move(peer));
  }
  EXPECT_EQ(answered, kPeers);
  EXPECT_EQ(arrivals.count(), 0);  // no request went on to have its body read
  const long grown = residentKiB() - before;
  EXPECT_LT(grown, 64 * 1024) << "resident set grew by " << grown << " KiB";
  std::printf("[ figures  ] %d uploads of 1 MiB without a key: resident set grew by %ld KiB\n", kPeers, grown);
}

TEST_F(LocalAPI, PhoneListsItsOwnRunRightAfterIt) {
  ASSERT_TRUE(
      devices->CheckIn({.deviceID = kPhone, .name = "Phone"}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));
  for (int i = 1; i <= 5; ++i) {
    SCOPED_TRACE(i);
    const std::string word = "run" + std::to_string(i);
    ASSERT_EQ(phone("GET", "/run/echo?params=" + word).status, 200);
    auto listed = phone("GET", "/commands");
    ASSERT_EQ(listed.status, 200) << listed.body;
    const boost::json::object body = json(listed);
    const boost::json::object* echo = nullptr;
    for (const auto& c : body.at("commands").as_array())
      if (c.at("id") == "echo") echo = &c.as_object();
    ASSERT_TRUE(echo);
    EXPECT_EQ(echo->at("numRuns").as_int64(), i);
    EXPECT_EQ(echo->at("lastOutcome").as_string(), "Success");
    EXPECT_EQ(echo->at("lastResponse").as_string(), word);
  }
}

// A cache that trusts no file, so that every load of the settings reads "config.json" once and
// the reads count the loads.
class LocalAPILoads : public LocalAPI {
 protected:
  void SetUp() override {
    settingsCache = std::make_shared<config::CachedLoader>(
        dir / "config.json", config::CacheOptions{.trustWindow = 24h, .read = [this](const auto& path) {
                                                    ++settingsReads;
                                                    return config::readSnapshot(path);
                                                  }});
    LocalAPI::SetUp();
  }

  std::atomic<int> settingsReads{0};
};

// The header check admits a request from its head and the handler works with that admission, so
// each request loads the settings once; a request that meets the handler without the check is
// admitted there, once too.
TEST_F(LocalAPILoads, EachRequestLoadsTheSettingsOnce) {
  ASSERT_TRUE(
      devices->CheckIn({.deviceID = kPhone, .name = "Phone"}, "127.0.0.1", "API Key 1", false, Time::now()));
  ASSERT_TRUE(devices->SetStatus(kPhone, "approved"));
  const Headers phone{{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
  const std::string task =
      R"({"id":"t1","name":"Morning","commandID":"echo","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":480})";
  struct Case {
    const char* method;
    const char* target;
    Headers headers;
    std::string body;
    int status;
    int loads;
  };
  const Case cases[] = {
      {"GET", "/status", phone, "", 200, 1},
      {"GET", "/commands", phone, "", 200, 1},
      {"POST", "/run/echo?params=hi", phone, "", 200, 1},
      {"POST", "/schedules", phone, task, 200, 1},  // admitted from its head, then its body is read
      {"GET", "/status", {{"X-API-Key", "wrong"}, {"X-Device-ID", kPhone}}, "", 401, 1},
      {"GET", "/schedules", {{"X-API-Key", kKey}, {"X-Device-ID", "stranger"}}, "", 403, 1},
      {"GET", "/api/device/check-in", phone, "", 200, 1},
      {"GET", "/api/device/check-in", {{"X-API-Key", "wrong"}, {"X-Device-ID", kPhone}}, "", 401, 1},
      {"POST", "/api/device/check-in", phone, "", 405, 0},
      {"GET", "/", {}, "", 200, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.method) + " " + c.target);
    const int before = settingsReads.load();
    auto r = fetch(port, c.method, c.target, c.headers, c.body);
    EXPECT_EQ(r.status, c.status) << r.error << r.body;
    EXPECT_EQ(settingsReads.load() - before, c.loads);
  }

  // Straight to the handler, as a caller without the HTTP server would.
  http::Request req = http::makeRequest("GET", "/status");
  for (const auto& [k, v] : phone) req.headers.add(k, v);
  req.remoteAddr = "127.0.0.1:50000";
  http::Reply reply;
  const int before = settingsReads.load();
  api->Handler()(req, reply);
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(settingsReads.load() - before, 1);
}

}  // namespace
}  // namespace quobex::api
