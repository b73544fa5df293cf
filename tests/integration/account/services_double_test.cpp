#include "fakes/services_double.h"

#include <gtest/gtest.h>

#include <thread>

#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "http/client.h"

namespace quobex::testing {
namespace {

using namespace std::chrono_literals;

Result<http::ClientResponse> Send(const http::Client& client, const std::string& method,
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
  svc->Route("GET", "/thing", [](const RecordedRequest& r) { return Reply::Json(200, "route:" + r.target); });
  svc->script("GET", "/thing", Scripted::Answer(Reply{418, {{"X-One", "1"}}, std::string("raw\0bytes", 9)}));
  svc->script("GET", "/thing", Scripted::Json(503, "{}"));
  http::Client client;
  http::Headers h;
  h.Set("X-Test", "yes");

  auto first = Send(client, "GET", svc->BaseURL() + "/thing?a=%20b", "", h);
  ASSERT_TRUE(first) << first.error().message;
  EXPECT_EQ(first->status, 418);
  EXPECT_EQ(first->headers.Get("X-One"), "1");
  EXPECT_EQ(first->body, std::string("raw\0bytes", 9));
  EXPECT_EQ(Send(client, "GET", svc->BaseURL() + "/thing")->status, 503);
  auto third = Send(client, "GET", svc->BaseURL() + "/thing?q=1");
  EXPECT_EQ(third->body, "route:/thing?q=1");
  EXPECT_EQ(Send(client, "POST", svc->BaseURL() + "/nothing", "x")->status, 404);

  auto journal = svc->Journal();
  ASSERT_EQ(journal.size(), 4u);
  EXPECT_EQ(journal[0].target, "/thing?a=%20b");
  EXPECT_EQ(journal[0].path, "/thing");
  EXPECT_EQ(journal[0].header("x-test"), "yes");
  EXPECT_EQ(journal[3].method, "POST");
  EXPECT_EQ(journal[3].body, "x");
  EXPECT_EQ(svc->Count("GET", "/thing"), 3);
}

TEST(ServicesDouble, CloseGateAndHandleThenClose) {
  auto svc = ServicesDouble::Start();
  std::atomic<int> handled{0};
  svc->Route("POST", "/op", [&](const RecordedRequest&) {
    ++handled;
    return Reply::Json(200, "{}");
  });
  http::Client client;

  svc->script("POST", "/op", Scripted::Close());
  EXPECT_FALSE(Send(client, "POST", svc->BaseURL() + "/op"));
  EXPECT_EQ(handled, 0);

  svc->script("POST", "/op", Scripted::handleThenClose());
  EXPECT_FALSE(Send(client, "POST", svc->BaseURL() + "/op"));
  EXPECT_EQ(handled, 1);

  auto gate = std::make_shared<Gate>();
  svc->script("POST", "/op", Scripted::passThrough(gate));
  std::optional<Result<http::ClientResponse>> gated;
  std::thread t([&] { gated = Send(client, "POST", svc->BaseURL() + "/op"); });
  ASSERT_TRUE(gate->waitArrived(1));
  // Another request is not held by the gate.
  EXPECT_EQ(Send(client, "POST", svc->BaseURL() + "/op")->status, 200);
  EXPECT_EQ(handled, 2);
  gate->Release();
  t.join();
  ASSERT_TRUE(gated && *gated);
  EXPECT_EQ((*gated)->status, 200);
  EXPECT_EQ(handled, 3);
}

TEST(ServicesDouble, StoppingReleasesAHeldRequest) {
  auto svc = ServicesDouble::Start();
  auto gate = std::make_shared<Gate>();
  svc->script("GET", "/held", Scripted::Answer(Reply::Json(200, "{}")));
  svc->script("GET", "/held", Scripted{Scripted::Kind::Answer, Reply::Json(200, "{}"), {}, gate});
  http::Client client;
  EXPECT_TRUE(Send(client, "GET", svc->BaseURL() + "/held"));
  std::thread t([&] { (void)Send(client, "GET", svc->BaseURL() + "/held"); });
  ASSERT_TRUE(gate->waitArrived(1));
  svc.reset();  // must not hang on the gated request
  t.join();
}

TEST(ServicesDouble, TlsModeServesACertificateMadeForTheTest) {
  auto svc = ServicesDouble::Start({.tls = true});
  svc->Route("GET", "/hello", [](const RecordedRequest&) { return Reply::Json(200, "hi"); });
  EXPECT_TRUE(svc->BaseURL().starts_with("https://127.0.0.1:"));
  EXPECT_FALSE(Send(http::Client(), "GET", svc->BaseURL() + "/hello"));  // not trusted by the system
  auto ok = Send(http::Client({.extraCAFile = svc->caFile()}), "GET", svc->BaseURL() + "/hello");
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
  ws.next_layer().connect({boost::asio::ip::make_address("127.0.0.1"), svc->Port()});
  ws.handshake("127.0.0.1", "/events?x=1");
  ws.write(boost::asio::buffer(std::string("hi")));
  boost::beast::flat_buffer buf;
  ws.read(buf);
  EXPECT_EQ(boost::beast::buffers_to_string(buf.data()), "echo:hi");
  auto journal = svc->Journal();
  ASSERT_EQ(journal.size(), 1u);
  EXPECT_EQ(journal[0].target, "/events?x=1");
  EXPECT_EQ(journal[0].header("Upgrade"), "websocket");
}

TEST(ServicesDouble, AccountModelRotatesRefreshTokensAndDetectsReuse) {
  auto svc = ServicesDouble::Start();
  AccountModel& account = svc->Account();
  account.addUser("a@b.example", "correct horse");
  http::Client client;
  auto login =
      Send(client, "POST", svc->BaseURL() + "/auth/login", R"({"email":"a@b.example","password":"wrong"})");
  EXPECT_EQ(login->status, 401);
  EXPECT_EQ(login->body, R"({"error":"invalid_account_password"})");

  auto s = account.openSession("a@b.example");
  auto rotate = [&](const std::string& token, const std::string& attempt) {
    return Send(client, "POST", svc->BaseURL() + "/auth/refresh",
                R"({"refreshToken":")" + token + R"(","refreshAttemptId":")" + attempt + R"("})");
  };
  auto first = rotate(s.refreshToken, "att-1");
  ASSERT_EQ(first->status, 200);
  EXPECT_EQ(rotate(s.refreshToken, "att-1")->body, first->body);  // the same attempt again
  auto reused = rotate(s.refreshToken, "att-2");
  EXPECT_EQ(reused->status, 401);
  EXPECT_EQ(reused->body, R"({"error":"refresh_token_reused"})");
  http::Headers bearer;
  bearer.Set("Authorization", "Bearer " + s.accessToken);
  EXPECT_EQ(Send(client, "GET", svc->BaseURL() + "/auth/me", "", bearer)->body,
            R"({"error":"session_revoked"})");

  auto fresh = account.openSession("a@b.example");
  bearer.Set("Authorization", "Bearer " + fresh.accessToken);
  EXPECT_EQ(Send(client, "GET", svc->BaseURL() + "/auth/me", "", bearer)->status, 200);
  account.Advance(std::chrono::seconds(901));
  EXPECT_EQ(Send(client, "GET", svc->BaseURL() + "/auth/me", "", bearer)->body,
            R"({"error":"access_token_expired"})");
}

}  // namespace
}  // namespace quobex::testing
