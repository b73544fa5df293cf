/*
 * Runs the Manager's account operations from the caller's input to the request body, the returned
 * state and the cached user. Input is checked locally first, so a bad address, password or code
 * never reaches the service double; accepted input is sent and the reply is applied to the state.
 * Most operations return a StateOutcome, which pairs the result with the state after the call, so
 * a refusal can be seen to leave the user signed in. The tests then compare that state with the
 * journal, the stored credentials and the preferences.
 */
#include <gtest/gtest.h>

#include <functional>

#include "fakes/account_fixture.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;
using testing::Scripted;

using OperationsTest = AccountFixture;

// Every row must fail with its own message before any request is made. The rows share one
// signed-out manager, and most have a single fault, so the message shows which check refused the
// input.
TEST_F(OperationsTest, LocalChecksSendNothing) {
  auto m = makeManager();
  // The limits are 8 and 200, both allowed: p200 is the longest password accepted, p201 is one
  // over and p7 one short.
  const std::string p200(200, 'p'), p201(201, 'p'), p7(7, 'p');
  const std::string fourTwoByte = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 4 characters, 8 bytes
  // Used twice in a row these make six characters that are digits in Unicode but not in ASCII, so
  // a check that only counted characters would let them through.
  const std::string arabicDigits = "\xD9\xA1\xD9\xA2\xD9\xA3";         // 3 characters, 6 bytes
  struct Case {
    const char* name;
    std::function<AccountResult<>()> op;
    std::string message;
  };
  // Reduces a StateOutcome to its result, so operations with and without a state fit the same
  // table.
  auto st = [](StateOutcome o) { return o.result; };
  // Some rows show the order of the checks. A reset with a bad address, code and password reports
  // the address. The code " 123456 " is trimmed and passes, so that row gets as far as the
  // password. Verifying a password while signed out fails because there is no known user to check
  // it for.
  const Case cases[] = {
      {"register: no dot after @", [&] { return st(m->Register(kBg, "a@b", p200)); },
       "enter a valid email address"},
      {"register: nothing before @", [&] { return st(m->Register(kBg, "@b.c", p200)); },
       "enter a valid email address"},
      {"register: two @", [&] { return st(m->Register(kBg, "a@b@c.d", p200)); },
       "enter a valid email address"},
      {"register: 7 bytes", [&] { return st(m->Register(kBg, "a@b.c", p7)); },
       "use a password of 8 to 200 characters"},
      {"register: 201 bytes", [&] { return st(m->Register(kBg, "a@b.c", p201)); },
       "use a password of 8 to 200 characters"},
      {"login: empty password", [&] { return st(m->Login(kBg, "a@b.c", "")); },
       "enter a valid email address and password"},
      {"login: bad address", [&] { return st(m->Login(kBg, "ab.c", "x")); },
       "enter a valid email address and password"},
      {"verify password: empty", [&] { return m->VerifyCurrentPassword(kBg, ""); },
       "enter your current password"},
      {"verify password: signed out", [&] { return m->VerifyCurrentPassword(kBg, "pw"); },
       "the saved account session could not be identified; connect to the internet and refresh the account, "
       "or "
       "log out and sign in again"},
      {"update e-mail", [&] { return st(m->UpdateEmail(kBg, " a@b ")); }, "enter a valid email address"},
      {"update password: no current", [&] { return st(m->UpdatePassword(kBg, "", p200)); },
       "enter your current password"},
      {"update password: short new", [&] { return st(m->UpdatePassword(kBg, "old", p7)); },
       "use a new password of 8 to 200 characters"},
      {"verify e-mail: five digits", [&] { return st(m->VerifyEmail(kBg, "12345")); },
       "enter the 6-digit verification code"},
      {"verify e-mail: a letter", [&] { return st(m->VerifyEmail(kBg, "12345a")); },
       "enter the 6-digit verification code"},
      {"verify e-mail: other script", [&] { return st(m->VerifyEmail(kBg, arabicDigits + arabicDigits)); },
       "enter the 6-digit verification code"},
      {"request reset", [&] { return m->RequestPasswordReset(kBg, "nobody"); },
       "enter a valid email address"},
      {"reset: address tested first", [&] { return m->ResetPassword(kBg, "bad", "x", p7); },
       "enter a valid email address"},
      {"reset: code", [&] { return m->ResetPassword(kBg, "a@b.c", "1234567", p200); },
       "enter the 6-digit reset code"},
      {"reset: new password", [&] { return m->ResetPassword(kBg, "a@b.c", " 123456 ", p7); },
       "use a new password of 8 to 200 characters"},
      {"delete: no password", [&] { return st(m->DeleteAccount(kBg, "")); }, "enter your current password"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = c.op();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message, c.message);
  }
  EXPECT_EQ(svc->journal().size(), 0u);
  EXPECT_FALSE(std::filesystem::exists(preferencesPath));  // nothing changed either

  // The boundaries that pass are sent.
  EXPECT_TRUE(m->Register(kBg, "a@b.c", p200).result);
  // Password length is counted in bytes: these 4 characters take 8 bytes and just reach the
  // minimum.
  EXPECT_TRUE(m->Register(kBg, "u@b.c", fourTwoByte).result);
  // Login only requires a password that is not empty, so one character is sent and the refusal
  // comes from the service. A length rule here would give a local message instead of this code.
  EXPECT_EQ(m->Login(kBg, "u@b.c", "x").result.error().code, "invalid_account_password");
  // Two registrations and one login. None of the refused rows added to the count.
  EXPECT_EQ(svc->journal().size(), 3u);
}

TEST_F(OperationsTest, RegisterAndLoginEndToEnd) {
  auto m = makeManager();
  // Outer blanks and the tab are trimmed, while the capitals are sent and stored as typed.
  auto reg = m->Register(kBg, "  New@User.example \t", "long enough password");
  ASSERT_TRUE(reg.result) << reg.result.error().message;
  EXPECT_TRUE(reg.state.isSignedIn);
  ASSERT_TRUE(reg.state.user);
  EXPECT_EQ(reg.state.user->email, "New@User.example");
  EXPECT_EQ(reg.state.lastRefreshedAt, now().utc());

  auto journal = svc->journal();
  // The registration reply alone signs the user in; there is no login or user request after it.
  ASSERT_EQ(journal.size(), 1u);
  const std::string deviceId = *m->preferences().ClientDeviceID();
  EXPECT_EQ(journal[0].body, R"({"email":"New@User.example","password":"long enough password","session":)"
                             R"({"platform":"linux","deviceName":"test-desk","clientDeviceId":")" +
                                 deviceId + R"("}})");
  // Signing up counts as answering the account prompt, which is why PromptState does not ask again
  // further down.
  EXPECT_TRUE(m->preferences().HasMadePromptChoice());
  ASSERT_TRUE(m->preferences().CachedUser());
  EXPECT_EQ(m->preferences().CachedUser()->user, *reg.state.user);
  auto sessions = model.sessions();
  ASSERT_EQ(sessions.size(), 1u);
  EXPECT_EQ(storedCredentials().accessToken, sessions[0].accessToken);
  EXPECT_EQ(sessions[0].clientDeviceId, deviceId);

  ASSERT_TRUE(m->Logout(kBg).result);
  // Lower case finds the account registered with capitals, because the service matches the
  // address; the manager sends it trimmed but otherwise as given.
  auto login = m->Login(kBg, "new@user.example ", "long enough password");
  ASSERT_TRUE(login.result) << login.result.error().message;
  EXPECT_TRUE(login.state.isSignedIn);
  std::string loginBody;
  // The sign-out request from Logout runs in the background and may land before or after the
  // login, so the body is picked by path and not by position.
  for (const auto& r : svc->journal()) {
    if (r.path == "/auth/login") loginBody = r.body;
  }
  EXPECT_NE(loginBody.find(R"("email":"new@user.example")"), std::string::npos);
  EXPECT_NE(loginBody.find(deviceId), std::string::npos);  // stable across sign-ins
  EXPECT_EQ(m->PromptState().shouldShow, false);

  // A refused sign-in: the service's wrong-password answer, and the state unchanged.
  auto wrong = m->Login(kBg, "new@user.example", "nope");
  ASSERT_FALSE(wrong.result);
  EXPECT_EQ(wrong.result.error().code, "invalid_account_password");
  EXPECT_TRUE(wrong.state.isSignedIn);
  // The address is already taken, which the service answers with HTTP status 409 (Conflict).
  auto dup = m->Register(kBg, "new@user.example", "long enough password");
  EXPECT_EQ(dup.result.error().api->StatusCode, 409);
}

TEST_F(OperationsTest, APasswordChangeSignsOutAndRemovesTheFile) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  // The refused attempt has to leave the session usable, since the next change is made with it.
  auto wrong = m->UpdatePassword(kBg, "not it", "a new password");
  ASSERT_FALSE(wrong.result);
  EXPECT_TRUE(wrong.state.isSignedIn);  // a wrong password is no token fault
  EXPECT_TRUE(std::filesystem::exists(credentialsPath));

  auto changed = m->UpdatePassword(kBg, "correct horse", "a new password");
  ASSERT_TRUE(changed.result) << changed.result.error().message;
  // Success signs the user out on this device too: state, file and cached user all go, and a new
  // login is needed.
  EXPECT_FALSE(changed.state.isSignedIn);
  EXPECT_FALSE(m->Snapshot().isSignedIn);
  EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  EXPECT_FALSE(m->preferences().CachedUser());
  EXPECT_EQ(*model.userPassword("a@b.example"), "a new password");
  // Only local data is dropped here. Unlike Logout, a password change sends no sign-out request.
  EXPECT_EQ(svc->count("POST", "/auth/logout"), 0);
}

TEST_F(OperationsTest, AccountDeletionSendsTheTrimmedReason) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  // A wrong password deletes nothing and keeps the session, so the second request can still be
  // made.
  auto refused = m->DeleteAccountWithRequest(kBg, "wrong", " x ");
  EXPECT_EQ(refused.result.error().code, "invalid_account_password");
  auto gone = m->DeleteAccountWithRequest(kBg, "correct horse", "  moving on  ");
  ASSERT_TRUE(gone.result) << gone.result.error().message;
  // The reason goes out without its outer blanks. The deletion uses the same path as the
  // current-user request, so last() finds it as the latest request there.
  EXPECT_EQ(last("/auth/me").body, R"({"password":"correct horse","reason":"moving on"})");
  EXPECT_FALSE(gone.state.isSignedIn);
  EXPECT_FALSE(std::filesystem::exists(credentialsPath));
  EXPECT_FALSE(model.userExists("a@b.example"));
}

TEST_F(OperationsTest, VerifyEmailReplyVariants) {
  struct Case {
    const char* name;
    std::string reply;
    bool verifiedAfter;
    std::string emailAfter;
  };
  // The rules behind the rows: a returned user with an id replaces the stored one, address
  // included. Without an id only the verified flag is taken, and a missing or null flag counts as
  // verified because the call succeeded. Only an explicit false keeps the user unverified.
  const Case cases[] = {
      {"a user with an id replaces the user",
       R"({"user":{"id":"usr_x","email":"changed@b.example","emailVerified":true}})", true,
       "changed@b.example"},
      {"no user: marked verified", R"({})", true, "a@b.example"},
      {"null user: marked verified", R"({"user":null})", true, "a@b.example"},
      {"no id, emailVerified false", R"({"user":{"emailVerified":false}})", false, "a@b.example"},
      {"no id, emailVerified null", R"({"user":{"emailVerified":null}})", true, "a@b.example"},
      {"the service's own reply", "", true, "a@b.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The model outlives each case, so the user is added once. Scripted replies leave the model
    // alone, so each login starts with an unverified user.
    if (!model.userExists("a@b.example")) model.addUser("a@b.example", "correct horse");
    auto m = makeManager();
    ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
    // Login has just cached the user. Emptying the cache proves that the entry found below was
    // written by VerifyEmail.
    m->preferences().SaveCachedUser(std::nullopt);
    // An empty reply in the table means no script: the service handles the code itself.
    if (!c.reply.empty()) svc->script("POST", "/auth/verify-email", Scripted::json(200, c.reply));
    auto r = m->VerifyEmail(kBg, " 246810 ");
    ASSERT_TRUE(r.result) << r.result.error().message;
    EXPECT_EQ(last("/auth/verify-email").body, R"({"code":"246810"})");
    ASSERT_TRUE(r.state.user);
    EXPECT_EQ(r.state.user->emailVerified, c.verifiedAfter);
    EXPECT_EQ(r.state.user->email, c.emailAfter);
    ASSERT_TRUE(m->preferences().CachedUser());
    EXPECT_EQ(m->preferences().CachedUser()->user, *r.state.user);
    // Ends the session, so that the next case starts from a login of its own.
    ASSERT_TRUE(m->Logout(kBg).result);
  }
}

TEST_F(OperationsTest, ResendVerificationMarksAnAlreadyVerifiedUser) {
  model.addUser("a@b.example", "correct horse");
  auto m = makeManager();
  ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  svc->script("POST", "/auth/resend-verification",
              Scripted::json(200, R"({"sent":true,"alreadyVerified":false})"));
  auto sent = m->ResendVerificationEmail(kBg);
  // The error member is a result type that tests true on success, so this line asserts that
  // nothing went wrong.
  ASSERT_TRUE(sent.error);
  EXPECT_TRUE(sent.result.sent);
  // Sending another mail proves nothing about the address, so the flag stays false. Only the
  // alreadyVerified answer below sets it, in the state and in the cached user.
  EXPECT_FALSE(sent.state.user->emailVerified);

  svc->script("POST", "/auth/resend-verification",
              Scripted::json(200, R"({"sent":false,"alreadyVerified":true})"));
  auto already = m->ResendVerificationEmail(kBg);
  ASSERT_TRUE(already.error);
  EXPECT_TRUE(already.state.user->emailVerified);
  EXPECT_EQ(already.state.lastError, "");
  EXPECT_TRUE(m->preferences().CachedUser()->user.emailVerified);
}

TEST_F(OperationsTest, RefreshFallsBackToTheCachedUserWhenOffline) {
  model.addUser("a@b.example", "correct horse");
  {
    // This manager only leaves a session and a cached user on disk; it is gone before the next one
    // is built.
    auto m = makeManager();
    ASSERT_TRUE(m->Login(kBg, "a@b.example", "correct horse").result);
  }
  // Answers a single request, the one made by Refresh. Later calls reach the working service
  // again.
  svc->script("GET", "/auth/me", Scripted::json(503, "{}"));
  auto m = makeManager();
  auto r = m->Refresh(kBg);
  // The result and the state differ on purpose: the refresh failed, yet the cached user keeps the
  // account signed in with the error shown beside it.
  ASSERT_FALSE(r.result);
  EXPECT_TRUE(r.state.isSignedIn);
  EXPECT_EQ(r.state.lastError, "The account server is unavailable. Try again later.");

  // Signed in from the cache, the password check is allowed to ask the service.
  EXPECT_TRUE(m->VerifyCurrentPassword(kBg, "correct horse"));
  EXPECT_EQ(m->VerifyCurrentPassword(kBg, "wrong").error().code, "invalid_account_password");
  auto profile = m->FetchAccountProfile(kBg);
  ASSERT_TRUE(profile) << profile.error().message;
  EXPECT_EQ(profile->displayName, "a");
}

TEST_F(OperationsTest, PromptState) {
  auto m = makeManager();
  // Until the stored session has been looked at, the manager cannot know whether to ask, so the
  // prompt stays hidden.
  auto loading = m->PromptState();
  EXPECT_TRUE(loading.isLoading);
  EXPECT_FALSE(loading.shouldShow);
  EXPECT_FALSE(std::filesystem::exists(preferencesPath));  // not read while loading
  m->LoadExistingSession(kBg);
  // No session was found and no choice has been made, which are the conditions for showing the
  // prompt.
  EXPECT_TRUE(m->PromptState().shouldShow);
  ASSERT_TRUE(m->DismissPrompt());
  EXPECT_FALSE(m->PromptState().shouldShow);
  EXPECT_EQ(json::encode(m->PromptState()), R"({"shouldShow":false,"isLoading":false})");
}

}  // namespace
}  // namespace quobex::account
