/*
 * Drives the account client over real sockets against a scripted services double and checks both
 * the requests it sends and the results it makes of the replies. A fixture test scripts a reply
 * for a method and path, makes the call, then looks at the result or at the double's journal, so
 * the script has to come before the call. Other tests build their own client for a port without a
 * listener, a short deadline, a TLS service or a base URL that must be refused. Failures are told
 * apart by their message and by the optional api part of the error.
 */
#include "account/client.h"

#include <gtest/gtest.h>

#include <functional>

#include "fakes/account_fixture.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::RecordedRequest;
using testing::Reply;
using testing::Scripted;
using testing::ServicesDouble;

// The double is declared before the client because members are initialized in declaration order
// and the client's options read the double's base URL. Destruction runs the other way, so the
// client goes while its service is still up.
class AccountClient : public ::testing::Test {
 protected:
  std::unique_ptr<ServicesDouble> svc = ServicesDouble::Start();
  // The base URL is given blanks on both sides and two trailing slashes on purpose. The journal
  // check on the exact target, such as "/auth/me", fails unless the client strips them before
  // appending a path.
  Client client{ClientOptions{.baseURL = "  " + svc->baseURL() + "//  "}};
};

// Runs one table through the client, one row per call. Bodies are compared as exact text, so key
// order, left-out optional members and escaping are all part of what is fixed here.
TEST_F(AccountClient, EveryOperationSendsItsMethodPathHeadersAndBody) {
  struct Case {
    const char* name;
    std::function<bool()> call;  // gives whether the call succeeded
    const char* method;
    const char* path;
    bool bearer;
    std::string body;  // "" for no body
  };
  const SessionMetadata meta{"linux", "desk <1>", "0f3a6c1e-8b2d-4e7f-9a10-123456789abc"};
  const Case cases[] = {
      {"RegisterSession", [&] { return bool(client.RegisterSession(kBg, "a@b.example", "pw&1", meta)); },
       "POST", "/auth/register", false,
       R"({"email":"a@b.example","password":"pw\u00261","session":{"platform":"linux","deviceName":"desk \u003c1\u003e","clientDeviceId":"0f3a6c1e-8b2d-4e7f-9a10-123456789abc"}})"},
      {"LoginSession without a session",
       [&] { return bool(client.LoginSession(kBg, "a@b.example", "x", {})); }, "POST", "/auth/login", false,
       R"({"email":"a@b.example","password":"x"})"},
      {"RefreshSession", [&] { return bool(client.RefreshSession(kBg, "rt_1", "att-1")); }, "POST",
       "/auth/refresh", false, R"({"refreshToken":"rt_1","refreshAttemptId":"att-1"})"},
      {"Logout", [&] { return bool(client.Logout(kBg, "rt_1")); }, "POST", "/auth/logout", false,
       R"({"refreshToken":"rt_1"})"},
      {"CurrentUser", [&] { return bool(client.CurrentUser(kBg, "tok")); }, "GET", "/auth/me", true, ""},
      {"FetchAccountProfile", [&] { return bool(client.FetchAccountProfile(kBg, "tok")); }, "GET",
       "/account/profile", true, ""},
      {"UpdateEmail", [&] { return bool(client.UpdateEmail(kBg, "tok", "c@d.example")); }, "PATCH",
       "/auth/me/email", true, R"({"email":"c@d.example"})"},
      {"UpdatePassword", [&] { return bool(client.UpdatePassword(kBg, "tok", "old pw", "new pw")); }, "PATCH",
       "/auth/me/password", true, R"({"currentPassword":"old pw","newPassword":"new pw"})"},
      {"DeleteAccount", [&] { return bool(client.DeleteAccount(kBg, "tok", "pw", "user_requested")); },
       "DELETE", "/auth/me", true, R"({"password":"pw","reason":"user_requested"})"},
      {"DeleteAccount without reason", [&] { return bool(client.DeleteAccount(kBg, "tok", "pw", "")); },
       "DELETE", "/auth/me", true, R"({"password":"pw"})"},
      {"VerifyPassword", [&] { return bool(client.VerifyPassword(kBg, "tok", "pw")); }, "POST",
       "/auth/verify-password", true, R"({"password":"pw"})"},
      {"ResendVerificationEmail", [&] { return bool(client.ResendVerificationEmail(kBg, "tok")); }, "POST",
       "/auth/resend-verification", true, "{}"},
      {"VerifyEmail", [&] { return bool(client.VerifyEmail(kBg, "tok", "123456")); }, "POST",
       "/auth/verify-email", true, R"({"code":"123456"})"},
      {"RequestPasswordReset", [&] { return bool(client.RequestPasswordReset(kBg, "a@b.example")); }, "POST",
       "/auth/request-password-reset", false, R"({"email":"a@b.example"})"},
      {"ResetPassword", [&] { return bool(client.ResetPassword(kBg, "a@b.example", "123456", "new pw")); },
       "POST", "/auth/reset-password", false,
       R"({"email":"a@b.example","code":"123456","newPassword":"new pw"})"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Clearing first makes the size check below cover this row alone, so a call that sent a second
    // request would fail it.
    svc->clearJournal();
    svc->script(c.method, c.path, Scripted::answer(Reply{204, {}, {}}));
    EXPECT_TRUE(c.call());  // 204 with an empty body succeeds for every operation
    auto journal = svc->journal();
    ASSERT_EQ(journal.size(), 1u);
    const RecordedRequest& r = journal[0];
    EXPECT_EQ(r.method, c.method);
    EXPECT_EQ(r.target, c.path);
    EXPECT_EQ(r.body, c.body);
    EXPECT_EQ(r.header("Accept"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), "Quobex/1.0");
    EXPECT_EQ(r.header("X-Quobex-Platform"), "desktop");
    // A request without a body must not name a content type. "{}" counts as a body, so the resend
    // row still expects application/json.
    EXPECT_EQ(r.header("Content-Type"), c.body.empty() ? "" : "application/json");
    EXPECT_EQ(r.header("Authorization"), c.bearer ? "Bearer tok" : "");
  }
}

TEST_F(AccountClient, RepliesDecodeIntoTheirRecords) {
  // The reply mixes awkward forms: a time with an offset, a null expiry, a key in capitals and an
  // unknown member. Decoding must match "EMAIL" to the email field and pass over "extra".
  svc->script(
      "POST", "/auth/login",
      Scripted::json(200, R"({"accessToken":"at","accessTokenExpiresAt":"2030-01-01T00:00:00+02:00",)"
                          R"("refreshToken":"rt","refreshTokenExpiresAt":null,"sessionId":"s1",)"
                          R"("user":{"id":"u1","EMAIL":"a@b.example","emailVerified":true},"extra":1})"));
  auto login = client.LoginSession(kBg, "a@b.example", "pw", {});
  ASSERT_TRUE(login) << login.error().message;
  SessionCredentials s = login->Session();
  EXPECT_EQ(s.accessToken, "at");
  // The time keeps its +02:00 offset when formatted again; turning it into UTC would give
  // 2029-12-31T22:00:00Z and fail.
  EXPECT_EQ(formatRFC3339Nano(*s.accessTokenExpiresAt), "2030-01-01T00:00:00+02:00");
  EXPECT_FALSE(s.refreshTokenExpiresAt);  // absent stays absent
  EXPECT_EQ(login->user.email, "a@b.example");
  EXPECT_TRUE(login->user.createdAt.isZero());

  // This reply has no expiry members and the call passes an empty attempt ID. The expiry comes
  // back present but zero, unlike in the login above, and refreshAttemptId is left out of the body
  // instead of being sent as "".
  svc->script("POST", "/auth/refresh", Scripted::json(200, R"({"accessToken":"at2","refreshToken":"rt2"})"));
  auto refreshed = client.RefreshSession(kBg, "rt", "");
  ASSERT_TRUE(refreshed);
  ASSERT_TRUE(refreshed->refreshTokenExpiresAt);  // a refresh always yields both expiries
  EXPECT_TRUE(refreshed->refreshTokenExpiresAt->isZero());
  EXPECT_EQ(svc->journal().back().body, R"({"refreshToken":"rt"})");

  // A number where the ID should be text makes the whole reply unusable in spite of its status
  // 200. The error then has no api part, which sets it apart from a failure the service reported.
  svc->script("GET", "/auth/me", Scripted::json(200, R"({"user":{"id":5}})"));
  auto bad = client.CurrentUser(kBg, "tok");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message, kUnexpectedResponse);
  EXPECT_FALSE(bad.error().api);
}

// Checks that a missing or null emailVerified is told apart from false: both leave the value
// false, but hasEmailVerified is true only when a boolean was sent. A missing, null or empty user
// is still a success with an empty ID.
TEST_F(AccountClient, VerifyEmailReplyVariants) {
  struct Case {
    const char* body;
    std::string id;
    bool has, value;
    // Defaults to success, so just the row whose user is a string has to spell out the failure.
    bool ok = true;
  };
  const Case cases[] = {
      {"", "", false, false},
      {"{}", "", false, false},
      {R"({"user":null})", "", false, false},
      {R"({"user":{}})", "", false, false},
      {R"({"user":{"id":"u1","emailVerified":true}})", "u1", true, true},
      {R"({"user":{"id":"u1","emailVerified":false}})", "u1", true, false},
      {R"({"user":{"id":"u1","emailVerified":null}})", "u1", false, false},
      {R"({"user":{"id":"u1"}})", "u1", false, false},
      {R"({"user":"text"})", "", false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    svc->script("POST", "/auth/verify-email", Scripted::json(200, c.body));
    auto r = client.VerifyEmail(kBg, "tok", "123456");
    ASSERT_EQ(bool(r), c.ok);
    if (!c.ok) {
      EXPECT_EQ(r.error().message, kUnexpectedResponse);
      continue;
    }
    EXPECT_EQ(r->user.id, c.id);
    EXPECT_EQ(r->hasEmailVerified, c.has);
    EXPECT_EQ(r->emailVerified, c.value);
  }
}

TEST_F(AccountClient, ReplyIsCutAtTwoMebibytes) {
  // The filler alone is as long as the limit, so the cut falls inside the email string and what
  // remains is not valid JSON.
  std::string big = R"({"user":{"id":"u1","email":")" + std::string(kMaxReplyBytes, 'a') + R"("}})";
  svc->script("GET", "/auth/me", Scripted::json(200, big));
  auto ok = client.CurrentUser(kBg, "tok");
  ASSERT_FALSE(ok);
  EXPECT_EQ(ok.error().message, kUnexpectedResponse);

  // An error reply cut short loses its message and falls back to the status row.
  std::string bigError = R"({"message":")" + std::string(kMaxReplyBytes, 'b') + R"("})";
  svc->script("GET", "/auth/me", Scripted::json(400, bigError));
  auto err = client.CurrentUser(kBg, "tok");
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "Check the details and try again.");

  // The JSON text is 20 characters long, so padding it with the limit minus 20 blanks lands
  // exactly on the limit. Blanks after the value are valid JSON, so this reply must decode whole.
  std::string fits = R"({"user":{"id":"u2"}})" + std::string(kMaxReplyBytes - 20, ' ');
  ASSERT_EQ(fits.size(), kMaxReplyBytes);
  svc->script("GET", "/auth/me", Scripted::json(200, fits));
  auto edge = client.CurrentUser(kBg, "tok");
  ASSERT_TRUE(edge) << edge.error().message;
  EXPECT_EQ(edge->id, "u2");
}

TEST_F(AccountClient, NoReplyIsTransientWithStatusZero) {
  // Stays in scope during the call so that the port remains bound without a listener and the
  // connection is refused.
  testing::ReservedPort closed;
  Client nowhere(ClientOptions{.baseURL = "http://127.0.0.1:" + std::to_string(closed.port())});
  auto gone = nowhere.CurrentUser(kBg, "tok");
  ASSERT_FALSE(gone);
  ASSERT_TRUE(gone.error().api);
  EXPECT_EQ(gone.error().api->StatusCode, 0);
  EXPECT_TRUE(gone.error().api->Transient);
  EXPECT_FALSE(gone.error().api->InvalidToken);
  EXPECT_EQ(gone.error().message, kUnreachable);

  // Here the connection is made but closed without an answer, which has to count as transient just
  // like the refused one.
  svc->script("GET", "/auth/me", Scripted::close());
  auto dropped = client.CurrentUser(kBg, "tok");
  ASSERT_FALSE(dropped);
  EXPECT_TRUE(dropped.error().isTransientAPIError());
}

TEST_F(AccountClient, TheDeadlineEndsASlowCall) {
  Client quick(ClientOptions{.baseURL = svc->baseURL(), .timeout = 150ms});
  auto gate = std::make_shared<Gate>();
  // The gate holds the reply back until it is released after the checks, so the 150 ms deadline is
  // what ends the call.
  svc->script("GET", "/auth/me", Scripted{Scripted::Kind::Answer, Reply::json(200, "{}"), {}, gate});
  auto started = std::chrono::steady_clock::now();
  auto r = quick.CurrentUser(kBg, "tok");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kUnreachable);
  // The bound is far above 150 ms to tolerate a slow machine while still catching a call that
  // ignores its deadline.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 5s);
  gate->release();
}

TEST(AccountClientTls, TrustsTheServiceOnlyUnderItsName) {
  // The certificate carries a DNS name and no IP address. Both clients below trust its issuer, so
  // the name is the one thing that decides between them.
  auto svc = ServicesDouble::Start({.tls = true, .certNames = "DNS:elsewhere.quobex.test"});
  svc->route("GET", "/auth/me",
             [](const RecordedRequest&) { return Reply::json(200, R"({"user":{"id":"u"}})"); });
  auto trusting = std::make_shared<http::Client>(http::ClientOptions{.extraCAFile = svc->caFile()});
  Client wrongName(ClientOptions{.baseURL = svc->baseURL(), .http = trusting});
  auto refused = wrongName.CurrentUser(kBg, "tok");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().isTransientAPIError());
  EXPECT_EQ(svc->count("GET", "/auth/me"), 0);  // nothing was sent

  auto named = std::make_shared<http::Client>(
      http::ClientOptions{.extraCAFile = svc->caFile(), .connectHost = "127.0.0.1"});
  Client rightName(ClientOptions{.baseURL = "https://elsewhere.quobex.test:" + std::to_string(svc->port()),
                                 .http = named});
  auto ok = rightName.CurrentUser(kBg, "tok");
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(ok->id, "u");
}

TEST(AccountClientBase, PlainHttpOnlyForLoopback) {
  struct Case {
    const char* base;
    bool allowed;
  };
  // No name here is looked up: a refused base is refused before any connection.
  const Case cases[] = {
      {"https://127.0.0.1:1", true},      {"http://127.0.0.1:1", true}, {"http://127.8.9.10:1", true},
      {"http://[::1]:1", true},           {"http://localhost:1", true}, {"http://api.quobex.test", false},
      {"http://192.168.1.2:8080", false}, {"ftp://127.0.0.1", false},   {"not a url", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.base);
    Client client(ClientOptions{.baseURL = c.base, .timeout = 1s});
    auto r = client.RequestPasswordReset(kBg, "a@b.example");
    ASSERT_FALSE(r);  // nothing listens; what matters is whether it was tried
    EXPECT_EQ(r.error().api.has_value(), c.allowed) << r.error().message;
  }
}

}  // namespace
}  // namespace quobex::account
