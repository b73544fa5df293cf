#include "fakes/services_double.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/client.h"

namespace quobex::testing {
namespace {

using namespace std::chrono_literals;

Result<http::ClientResponse> send(const http::Client& client, const std::string& method,
                                  const std::string& url, std::string body = {}, http::Headers headers = {}) {
  http::ClientRequest req;
  req.method = method;
  req.url = url;
  req.body = std::move(body);
  req.headers = std::move(headers);
  req.context = Context::withTimeout(Context::background(), 10s);
  return client.Do(req);
}

TEST(ServicesDouble, ScriptsGoFirstInOrderThenTheRouteAndEveryRequestIsJournalled) {
  auto svc = ServicesDouble::Start();
  svc->route("GET", "/thing", [](const RecordedRequest& r) { return Reply::json(200, "route:" + r.target); });
  svc->script("GET", "/thing", Scripted::answer(Reply{418, {{"X-One", "1"}}, std::string("raw\0bytes", 9)}));
  svc->script("GET", "/thing", Scripted::json(503, "{}"));
  http::Client client;
  http::Headers h;
  h.set("X-Test", "yes");

  auto first = send(client, "GET", svc->baseURL() + "/thing?a=%20b", "", h);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 418);
  EXPECT_EQ(first->headers.Get("X-One"), "1");
  EXPECT_EQ(first->body, std::string("raw\0bytes", 9));
  EXPECT_EQ(send(client, "GET", svc->baseURL() + "/thing")->status, 503);
  auto third = send(client, "GET", svc->baseURL() + "/thing?q=1");
  EXPECT_EQ(third->body, "route:/thing?q=1");
  EXPECT_EQ(send(client, "POST", svc->baseURL() + "/nothing", "x")->status, 404);

  auto journal = svc->journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].target, "/thing?a=%20b");
  EXPECT_EQ(journal[0].path, "/thing");
  EXPECT_EQ(journal[0].header("x-test"), "yes");
  EXPECT_EQ(journal[3].method, "POST");
  EXPECT_EQ(journal[3].body, "x");
  EXPECT_EQ(svc->count("GET", "/thing"), 3);
}

TEST(ServicesDouble, CloseGateAndHandleThenClose) {
  auto svc = ServicesDouble::Start();
  std::atomic<int> handled{0};
  svc->route("POST", "/op", [&](const RecordedRequest&) {
    ++handled;
    return Reply::json(200, "{}");
  });
  http::Client client;

  svc->script("POST", "/op", Scripted::close());
  EXPECT_FALSE(send(client, "POST", svc->baseURL() + "/op"));
  EXPECT_EQ(handled, 0);

  svc->script("POST", "/op", Scripted::handleThenClose());
  EXPECT_FALSE(send(client, "POST", svc->baseURL() + "/op"));
  EXPECT_EQ(handled, 1);

  auto gate = std::make_shared<Gate>();
  svc->script("POST", "/op", Scripted::passThrough(gate));
  std::optional<Result<http::ClientResponse>> gated;
  std::thread t([&] { gated = send(client, "POST", svc->baseURL() + "/op"); });
  ASSERT_TRUE(gate->waitArrived(1));
  // Another request is not held by the gate.
  EXPECT_EQ(send(client, "POST", svc->baseURL() + "/op")->status, 200);
  EXPECT_EQ(handled, 2);
  gate->release();
  t.join();
  ASSERT_TRUE(gated && *gated);
  EXPECT_EQ((*gated)->status, 200);
  EXPECT_EQ(handled, 3);
}

TEST(ServicesDouble, StoppingReleasesAHeldRequest) {
  auto svc = ServicesDouble::Start();
  auto gate = std::make_shared<Gate>();
  svc->script("GET", "/held", Scripted::answer(Reply::json(200, "{}")));
  svc->script("GET", "/held", Scripted{Scripted::Kind::Answer, Reply::json(200, "{}"), {}, gate});
  http::Client client;
  EXPECT_TRUE(send(client, "GET", svc->baseURL() + "/held"));
  std::thread t([&] { (void)send(client, "GET", svc->baseURL() + "/held"); });
  ASSERT_TRUE(gate->waitArrived(1));
  svc.reset();  // must not hang on the gated request
  t.join();
}

TEST(ServicesDouble, TlsModeServesACertificateMadeForTheTest) {
  auto svc = ServicesDouble::Start({.tls = true});
  svc->route("GET", "/hello", [](const RecordedRequest&) { return Reply::json(200, "hi"); });
  EXPECT_TRUE(svc->baseURL().starts_with("https://127.0.0.1:"));
  EXPECT_FALSE(send(http::Client(), "GET", svc->baseURL() + "/hello"));  // not trusted by the system
  auto ok = send(http::Client({.extraCAFile = svc->caFile()}), "GET", svc->baseURL() + "/hello");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->body, "hi");
}

TEST(ServicesDouble, UpgradeHookHandsOverTheConnection) {
  namespace websocket = boost::beast::websocket;
  auto svc = ServicesDouble::Start();
  svc->onUpgrade("/events", [](UpgradedConnection& c) {
    websocket::stream<boost::asio::ip::tcp::socket> ws(std::move(*c.plain));
    ws.accept(c.head);
    boost::beast::flat_buffer buf;
    boost::system::error_code ec;
    ws.read(buf, ec);
    if (!ec) ws.write(boost::asio::buffer("echo:" + boost::beast::buffers_to_string(buf.data())), ec);
  });
  boost::asio::io_context ioc;
  websocket::stream<boost::asio::ip::tcp::socket> ws(ioc);
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), svc->port()});
  ws.handshake("127.0.0.1", "/events?x=1");
  ws.write(boost::asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
  auto journal = svc->journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/events?x=1");
  EXPECT_EQ(journal[0].header("Upgrade"), "websocket");
}

TEST(ServicesDouble, AccountModelRotatesRefreshTokensAndDetectsReuse) {
  auto svc = ServicesDouble::Start();
  AccountModel& account = svc->account();
  account.addUser("a@b.example", "correct horse");
  http::Client client;
  auto login =
      send(client, "POST", svc->baseURL() + "/auth/login", R"({"email":"a@b.example","password":"wrong"})");
  EXPECT_EQ(login->status, 401);
  EXPECT_EQ(login->body, R"({"error":"invalid_account_password"})");

  auto s = account.openSession("a@b.example");
  auto rotate = [&](const std::string& token, const std::string& attempt) {
    return send(client, "POST", svc->baseURL() + "/auth/refresh",
                R"({"refreshToken":")" + token + R"(","refreshAttemptId":")" + attempt + R"("})");
  };
  auto first = rotate(s.refreshToken, "att-1");
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(rotate(s.refreshToken, "att-1")->body, first->body);  // the same attempt again
  auto reused = rotate(s.refreshToken, "att-2");
  EXPECT_EQ(reused->status, 401);
  EXPECT_EQ(reused->body, R"({"error":"refresh_token_reused"})");
  http::Headers bearer;
  bearer.set("Authorization", "Bearer " + s.accessToken);
  EXPECT_EQ(send(client, "GET", svc->baseURL() + "/auth/me", "", bearer)->body,
            R"({"error":"session_revoked"})");

  auto fresh = account.openSession("a@b.example");
  bearer.set("Authorization", "Bearer " + fresh.accessToken);
  EXPECT_EQ(send(client, "GET", svc->baseURL() + "/auth/me", "", bearer)->status, 200);
  account.advance(std::chrono::seconds(901));
  EXPECT_EQ(send(client, "GET", svc->baseURL() + "/auth/me", "", bearer)->body,
            R"({"error":"access_token_expired"})");
}

}  // namespace
}  // namespace quobex::testing
