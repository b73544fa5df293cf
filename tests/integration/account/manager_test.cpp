/*
 * Drives the account Manager against a scripted service double and a real credentials file,
 * checking when a token is renewed, what ends a session and which outcome wins a race. A test puts
 * a session on disk, directly or through Login, builds a manager over it, and judges the result by
 * the returned value, the requests in the service's journal and what is left on disk. Race tests
 * hold one request at a Gate: wait until it has arrived, act from the main thread, release the
 * gate, then join before reading the result.
 */
#include <gtest/gtest.h>

#include <thread>

#include "fakes/account_fixture.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
using testing::Gate;
using testing::Reply;
using testing::Scripted;

using ManagerTest = AccountFixture;

TEST_F(ManagerTest, RenewsSixtySecondsBeforeExpiryAndNotASecondEarlier) {
  struct Case {
    std::chrono::seconds left;
    int refreshes;
  };
  // The renewal window includes its edge: with 61 s left the stored token is used as it is, with
  // 60 s left it is renewed first, and -5 s has already expired.
  for (const Case c : {Case{61s, 0}, Case{60s, 1}, Case{-5s, 1}}) {
    SCOPED_TRACE(c.left.count());
    // The cases share one service, so the count must start from zero for each of them.
    svc->clearJournal();
    auto s = storeServiceSession(c.left);
    auto m = makeManager();
    std::string used;
    auto r = m->WithAccessToken(kBg, currentUserCall(*m, &used));
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(refreshes(), c.refreshes);
    // Without a refresh the call gets the stored token; after one it must get a different token,
    // which the next check finds on disk.
    EXPECT_EQ(used == s.accessToken, c.refreshes == 0);
    EXPECT_EQ(used, storedCredentials().accessToken);
  }
}

TEST_F(ManagerTest, OfflineAStillValidTokenIsUsedAndAnExpiredOneFails) {
  testing::ReservedPort closed;
  const std::string offline = "http://127.0.0.1:" + std::to_string(closed.port());

  // With 30 s left the token is inside the renewal window, so a refresh is tried and fails. That
  // failure is tolerated because the token has not expired. The callback sends nothing, as a real
  // request would fail on this address too.
  auto s = storeServiceSession(30s);
  auto m = makeManager(offline);
  std::string used;
  auto r = m->WithAccessToken(kBg, [&](const std::string& token) -> AccountResult<> {
    used = token;
    return {};
  });
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(used, s.accessToken);

  // Once expired there is no token to fall back on, so the refresh failure becomes the result and
  // the callback never runs.
  storeServiceSession(-1s);
  bool called = false;
  auto expired = m->WithAccessToken(kBg, [&](const std::string&) -> AccountResult<> {
    called = true;
    return {};
  });
  ASSERT_FALSE(expired);
  EXPECT_EQ(expired.error().message, kUnreachable);
  EXPECT_FALSE(called);
  EXPECT_TRUE(*m->HasStoredSession());  // a lost connection never ends the session
}

TEST_F(ManagerTest, ConcurrentExpiredCallsShareOneRefresh) {
  storeServiceSession(std::nullopt);  // no expiry known: the service's answer decides
  advance(901s);                      // the service's access token has expired
  auto m = makeManager();
  auto gate = std::make_shared<Gate>();
  // Holding the refresh keeps it unfinished while both calls come back refused, so the second has
  // to join it instead of finding a new token already in place.
  svc->script("POST", "/auth/refresh", Scripted::passThrough(gate));

  AccountResult<> a, b;
  std::thread ta([&] { a = m->WithAccessToken(kBg, currentUserCall(*m)); });
  std::thread tb([&] { b = m->WithAccessToken(kBg, currentUserCall(*m)); });
  ASSERT_TRUE(gate->waitArrived(1));
  ASSERT_TRUE(svc->waitForCount("GET", "/auth/me", 2));  // both were refused before the refresh
  gate->release();
  ta.join();
  tb.join();
  ASSERT_TRUE(a) << a.error().message;
  ASSERT_TRUE(b) << b.error().message;
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(svc->count("GET", "/auth/me"), 4);  // each retried once with the new token
}

// The revocation happens only at the service, so the manager learns of it from the refusal. That
// error code ends the session at once, taking the file, the signed-in state and the cached user
// with it, and no refresh is spent.
TEST_F(ManagerTest, ARevokedSessionEndsWithoutARefresh) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  model.revokeSession(storedCredentials().sessionId);
  auto r = m->WithAccessToken(kBg, currentUserCall(*m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, "session_revoked");
  EXPECT_EQ(refreshes(), 0);
  EXPECT_FALSE(*m->HasStoredSession());
  EXPECT_FALSE(m->Snapshot().isSignedIn);
  EXPECT_FALSE(m->preferences().CachedUser());
}

TEST_F(ManagerTest, InvalidTokenRefreshesAndRetriesOnce) {
  // With 600 s left nothing is renewed in advance, so the one refresh counted below can only come
  // from the refusal.
  storeServiceSession(600s);
  auto m = makeManager();
  // The script answers one request. The retry gets the service's normal reply, which makes two
  // calls to /auth/me.
  svc->script("GET", "/auth/me", Scripted::json(401, R"({"error":"invalid_token"})"));
  auto r = m->WithAccessToken(kBg, currentUserCall(*m));
  ASSERT_TRUE(r) << r.error().message;
  EXPECT_EQ(refreshes(), 1);
  EXPECT_EQ(svc->count("GET", "/auth/me"), 2);
  EXPECT_TRUE(*m->HasStoredSession());
}

TEST_F(ManagerTest, ARefreshWithoutRefreshExpiryEndsTheSessionAtTheNextRefresh) {
  model.configure({.omitRefreshExpiry = true});
  // 10 s is inside the renewal window, so the first call refreshes and stores the reply that has
  // no refresh expiry.
  storeServiceSession(10s);
  auto m = makeManager();
  ASSERT_TRUE(m->WithAccessToken(kBg, currentUserCall(*m)));
  EXPECT_EQ(refreshes(), 1);
  SessionCredentials stored = storedCredentials();
  ASSERT_TRUE(stored.refreshTokenExpiresAt);
  // The missing expiry is stored as the zero time, not left out. Year 1 reads as long past, so the
  // next refresh is refused before anything is sent.
  EXPECT_TRUE(stored.refreshTokenExpiresAt->isZero());
  EXPECT_NE(Store()->Get()->find(R"("refreshTokenExpiresAt":"0001-01-01T00:00:00Z")"), std::string::npos);

  advance(1000s);
  auto r = m->WithAccessToken(kBg, currentUserCall(*m));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message, kSessionExpired);
  EXPECT_TRUE(endsSession(r.error()));  // callers learn the user is signed out
  EXPECT_EQ(refreshes(), 1);            // nothing was sent for it
  EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  EXPECT_FALSE(m->Snapshot().isSignedIn);
}

TEST_F(ManagerTest, TheAttemptIDIsOnDiskFirstAndReusedAfterADroppedReply) {
  auto s = storeServiceSession(-1s);
  auto m = makeManager();
  // The service rotates the tokens but both replies (the send and its immediate repeat) are lost.
  svc->script("POST", "/auth/refresh", Scripted::handleThenClose());
  svc->script("POST", "/auth/refresh", Scripted::handleThenClose());
  auto lost = m->WithAccessToken(kBg, currentUserCall(*m));
  ASSERT_FALSE(lost);
  EXPECT_TRUE(lost.error().isTransientAPIError());
  // The failed refresh leaves its attempt id in the file beside the old refresh token. Both are
  // needed to repeat the very same request later.
  const std::string attempt = storedCredentials().refreshAttemptId;
  ASSERT_EQ(attempt.size(), 36u);
  EXPECT_EQ(storedCredentials().refreshToken, s.refreshToken);

  auto r = m->WithAccessToken(kBg, currentUserCall(*m));
  ASSERT_TRUE(r) << r.error().message;
  auto journal = svc->journal();
  int refreshes = 0;
  for (const auto& req : journal) {
    if (req.path != "/auth/refresh") continue;
    ++refreshes;
    EXPECT_EQ(req.body,
              R"({"refreshToken":")" + s.refreshToken + R"(","refreshAttemptId":")" + attempt + R"("})");
  }
  // Three sends carry one body: the first, its immediate repeat and the one made by the second
  // call.
  EXPECT_EQ(refreshes, 3);
  SessionCredentials after = storedCredentials();
  // A completed refresh clears the id, so it is not carried over to the new refresh token.
  EXPECT_EQ(after.refreshAttemptId, "");
  EXPECT_NE(after.refreshToken, s.refreshToken);
  for (const auto& info : model.sessions()) EXPECT_FALSE(info.revoked);  // no reuse was seen
}

TEST_F(ManagerTest, SignOutDuringAGatedRefreshSavesNothing) {
  storeServiceSession(-1s);
  auto m = makeManager();
  auto gate = std::make_shared<Gate>();
  svc->script("POST", "/auth/refresh", Scripted::passThrough(gate));
  AccountResult<> r;
  std::thread t([&] { r = m->WithAccessToken(kBg, currentUserCall(*m)); });
  ASSERT_TRUE(gate->waitArrived(1));
  // Logout returns while the refresh is still held, so it does not wait for it. The refresh reply
  // arrives after the sign-out and must not bring the session back.
  auto out = m->Logout(kBg);
  ASSERT_TRUE(out.result);
  gate->release();
  t.join();
  ASSERT_FALSE(r);
  // The overtaken call reports a cancellation, not an expired session or a network failure.
  EXPECT_EQ(r.error().message, "context canceled");
  EXPECT_EQ(r.error().kind, ErrorKind::Cancelled);
  EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  EXPECT_FALSE(m->Snapshot().isSignedIn);
}

TEST_F(ManagerTest, ARefusalOfAnOldTokenKeepsTheNewSession) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  const std::string oldToken = storedCredentials().accessToken;
  auto gate = std::make_shared<Gate>();
  // The refusal is held until a second login has replaced the session, so it arrives as an answer
  // about a token no longer stored.
  svc->script("GET", "/auth/me",
              Scripted{Scripted::Kind::Answer, Reply::json(401, R"({"error":"session_revoked"})"), {}, gate});
  AccountResult<> r;
  std::string used;
  std::thread t([&] { r = m->WithAccessToken(kBg, currentUserCall(*m, &used)); });
  ASSERT_TRUE(gate->waitArrived(1));
  ASSERT_TRUE(m->Logout(kBg).result);
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  const std::string newToken = storedCredentials().accessToken;
  gate->release();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(used, oldToken);
  EXPECT_EQ(r.error().code, "session_revoked");
  // Only a refusal of the token currently stored may end the session. The caller still gets its
  // error, and the call is not repeated with the new token.
  EXPECT_EQ(storedCredentials().accessToken, newToken);
  EXPECT_TRUE(m->Snapshot().isSignedIn);
  ASSERT_TRUE(m->WithAccessToken(kBg, currentUserCall(*m)));
}

TEST_F(ManagerTest, LoadExistingSessionCases) {
  model.addUser("a@b.example", "correct horse");
  {
    // A bare token: used as the access token, with no refresh possible.
    ASSERT_TRUE(Store()->Save("  plain-token"));
    // This code would normally lead to a refresh. Without a refresh token the session ends
    // instead, and quietly: the file goes and lastError stays empty.
    svc->script("GET", "/auth/me", Scripted::json(401, R"({"error":"access_token_expired"})"));
    auto m = makeManager();
    EXPECT_TRUE(m->Snapshot().isLoading);
    State s = m->LoadExistingSession(kBg);
    // The leading blanks of the stored text are kept, so the header has three spaces: one after
    // the scheme and two from the file.
    EXPECT_EQ(svc->journal().back().header("Authorization"), "Bearer   plain-token");
    EXPECT_FALSE(s.isSignedIn);
    EXPECT_FALSE(s.isLoading);
    EXPECT_EQ(s.lastError, "");
    EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  }
  {
    // A damaged file: signed out with the protector's text, and the file stays.
    testing::writeAll(credentialsPath, "garbage");
    auto m = makeManager();
    State s = m->LoadExistingSession(kBg);
    EXPECT_FALSE(s.isSignedIn);
    EXPECT_EQ(s.lastError, kUnprotectFailed);
    EXPECT_EQ(s.lastRefreshError, kUnprotectFailed);
    EXPECT_TRUE(std::filesystem::exists(credentialsPath));
  }
  {
    // Offline with a cached user: signed in from the cache, with the error shown.
    std::filesystem::remove(credentialsPath);
    auto online = makeManager();
    ASSERT_TRUE(online->Login(kBg, "a@b.example", "correct horse").result);
    testing::ReservedPort closed;
    // This manager shares the files of the one that signed in and differs only in its address.
    auto offline = makeManager("http://127.0.0.1:" + std::to_string(closed.port()));
    // An hour outlasts the access token, so loading needs the service and has to fall back to the
    // cached user.
    advance(3600s);
    State s = offline->LoadExistingSession(kBg);
    EXPECT_TRUE(s.isSignedIn);
    ASSERT_TRUE(s.user);
    EXPECT_EQ(s.user->email, "a@b.example");
    EXPECT_EQ(s.lastError, kUnreachable);
    // The time shown is when the cache was saved, so the user can tell the data is old; a
    // confirmed load shows the current time.
    EXPECT_EQ(s.lastRefreshedAt, offline->preferences().CachedUser()->savedAt);
    // Back online: confirmed.
    State confirmed = makeManager()->LoadExistingSession(kBg);
    EXPECT_TRUE(confirmed.isSignedIn);
    EXPECT_EQ(confirmed.lastError, "");
    EXPECT_EQ(confirmed.lastRefreshedAt, now().utc());
  }
}

TEST_F(ManagerTest, LogoutSendsTheServerSignOutInTheBackground) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  // Read before Logout, which deletes the file.
  const std::string refresh = storedCredentials().refreshToken;
  auto out = m->Logout(kBg);
  ASSERT_TRUE(out.result);
  EXPECT_FALSE(out.state.isSignedIn);
  EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  // Logout does not wait for this request, so the test must before it looks at the journal.
  ASSERT_TRUE(svc->waitForCount("POST", "/auth/logout", 1));
  auto journal = svc->journal();
  EXPECT_EQ(journal.back().body, R"({"refreshToken":")" + refresh + R"("})");
  EXPECT_FALSE(journal.back().hasHeader("Authorization"));

  // A credentials file that cannot be deleted (a non-empty folder in its place) leaves the user
  // signed in, for Logout and DeleteStoredSession alike.
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  std::filesystem::remove(credentialsPath);
  std::filesystem::create_directories(credentialsPath / "inner");
  // Deleting the file decides the outcome: when it fails, the signed-in state and the cached user
  // stay as they were.
  auto failed = m->Logout(kBg);
  EXPECT_FALSE(failed.result);
  EXPECT_TRUE(failed.state.isSignedIn);
  EXPECT_FALSE(m->DeleteStoredSession());
  EXPECT_TRUE(m->Snapshot().isSignedIn);
  EXPECT_TRUE(m->preferences().CachedUser());
  std::filesystem::remove_all(credentialsPath);
  // With the folder gone there is no file left either, and that counts as deleted.
  ASSERT_TRUE(m->DeleteStoredSession());
  EXPECT_FALSE(m->Snapshot().isSignedIn);
  EXPECT_FALSE(m->preferences().CachedUser());
}

}  // namespace
}  // namespace quobex::account
