/*
 * Pins how a failed account reply turns into an APIError and which errors end the session. A table
 * of replies goes through mapAPIError, where method, path, status, Retry-After and body together
 * decide the message, the code and two flags. The wait sentence for rate limits is then tested
 * alone at its edges, and last the session rule is tested on errors built by hand. The tests use
 * literal inputs and start no server.
 */
#include <gtest/gtest.h>

#include "account/client.h"

namespace quobex::account {
namespace {

// The members up to body are the reply; the rest is the error expected from it. Rows fill this by
// position, so moving a member shifts them all, and swapping message with code, or the two flags,
// would still compile.
struct Row {
  const char* name;
  const char* method;
  const char* path;
  int status;
  // Blank and unusable values differ: on a 429, "  " counts as no header and lets the service's
  // message through, while "0" or a date still gives the general wait sentence.
  const char* retryAfter;  // nullptr: no header
  std::string body;
  // The body's "message" is read before its "error". "Invalid request", in any case, is skipped
  // and the search goes on, but an empty "message" ends it and the host's own sentence is used.
  std::string message;
  // Trimmed and in lower case: " Rate_1 " becomes rate_1. Text with a space in it, such as "bad
  // thing", is no code, so the "code" key is tried next.
  std::string code;
  // Depends on path and code as well as status: a 401 without a code sets it on /auth/me, but not
  // on login, register or reset, and a 401 with access_token_expired leaves it false.
  bool invalidToken;
  // Set in the 500 and 503 rows; a 429 stays false even when it says how long to wait.
  bool transient;
};

TEST(MapAPIError, EveryRowOfTheTable) {
  // Has both a code and a message, to show that they are chosen separately: with Retry-After 90
  // the wait sentence replaces the message, yet the code stays bad_thing.
  const std::string kServiceMsg = R"({"error":"bad_thing","message":"The service says no."})";
  const Row rows[] = {
      // 1: a usable Retry-After wins even over the service's message.
      {"429 Retry-After 90", "POST", "/auth/login", 429, "90", kServiceMsg,
       "Too many attempts. Please wait 90 seconds and try again.", "bad_thing", false, false},
      {"429 Retry-After 120", "POST", "/auth/login", 429, " 120 ", "",
       "Too many attempts. Please wait 2 minutes and try again.", "", false, false},
      {"429 Retry-After 121", "POST", "/auth/login", 429, "121", "",
       "Too many attempts. Please wait 3 minutes and try again.", "", false, false},
      {"429 Retry-After 0", "POST", "/auth/login", 429, "0", kServiceMsg,
       "Too many attempts. Please wait and try again.", "bad_thing", false, false},
      {"429 Retry-After a date", "GET", "/auth/me", 429, "Wed, 21 Oct 2015 07:28:00 GMT", kServiceMsg,
       "Too many attempts. Please wait and try again.", "bad_thing", false, false},
      // 2: the service's message.
      {"service message", "GET", "/auth/me", 400, nullptr, kServiceMsg, "The service says no.", "bad_thing",
       false, false},
      {"blank Retry-After falls to the service message", "GET", "/auth/me", 429, "  ", kServiceMsg,
       "The service says no.", "bad_thing", false, false},
      // 3-14: the host's sentences.
      {"429 without header", "GET", "/auth/me", 429, nullptr, "",
       "Too many attempts. Please wait and try again.", "", false, false},
      {"403 login", "POST", "/auth/login", 403, nullptr, "",
       "The account service blocked this sign-in request. Please check network/security settings or try "
       "again "
       "later.",
       "", false, false},
      {"403 register", "POST", "/auth/register", 403, nullptr, "",
       "The account service blocked this sign-in request. Please check network/security settings or try "
       "again "
       "later.",
       "", false, false},
      {"403 elsewhere", "GET", "/auth/me", 403, nullptr, "",
       "You do not have permission to perform this account action.", "", false, false},
      {"401 login, Invalid request skipped", "POST", "/auth/login", 401, nullptr,
       R"({"message":"Invalid request"})", "The email or password is incorrect.", "", false, false},
      {"401 reset", "POST", "/auth/reset-password", 401, nullptr, "",
       "Invalid or expired code. Request a new code and try again.", "", false, false},
      {"401 delete", "DELETE", "/auth/me", 401, nullptr, "",
       "Could not delete account. Check your password and try again.", "", true, false},
      {"401 me, empty body", "GET", "/auth/me", 401, nullptr, "",
       "Your account session has expired. Please log in again.", "", true, false},
      {"401 register", "POST", "/auth/register", 401, nullptr, "",
       "Your account session has expired. Please log in again.", "", false, false},
      {"401 capitalised code is the message", "GET", "/auth/me", 401, nullptr,
       R"({"error":"ACCESS_TOKEN_EXPIRED"})", "ACCESS_TOKEN_EXPIRED", "access_token_expired", false, false},
      {"401 wrong password is no token fault", "POST", "/auth/verify-password", 401, nullptr,
       R"({"error":"invalid_account_password"})", "invalid_account_password", "invalid_account_password",
       false, false},
      {"409", "POST", "/auth/register", 409, nullptr, "", "An account already exists for this email address.",
       "", false, false},
      {"400 register", "POST", "/auth/register", 400, nullptr, "",
       "Enter a valid email address and a password of 8 to 200 characters.", "", false, false},
      {"400", "PATCH", "/auth/me/email", 400, nullptr, "", "Check the details and try again.", "", false,
       false},
      {"404 empty", "GET", "/account/profile", 404, nullptr, "", "Account request failed (HTTP 404).", "",
       false, false},
      {"302 is no success", "GET", "/auth/me", 302, nullptr, "", "Account request failed (HTTP 302).", "",
       false, false},
      {"503", "GET", "/auth/me", 503, nullptr, "", "The account server is unavailable. Try again later.", "",
       false, true},
      {"500 not JSON", "GET", "/auth/me", 500, nullptr, "<html>oops</html>",
       "The account server is unavailable. Try again later.", "", false, true},
      // The code's and the message's finer rules.
      {"two words: no code, but the message", "GET", "/auth/me", 400, nullptr, R"({"error":"bad thing"})",
       "bad thing", "", false, false},
      {"code from the second key", "GET", "/auth/me", 400, nullptr,
       R"({"error":"bad thing","code":" Rate_1 "})", "bad thing", "rate_1", false, false},
      {"an empty message stops the search", "GET", "/auth/me", 400, nullptr,
       R"({"message":"","error":"some text"})", "Check the details and try again.", "", false, false},
      {"Invalid request in any case is skipped", "GET", "/auth/me", 400, nullptr,
       R"({"message":"INVALID REQUEST","error":"Bad input"})", "Bad input", "", false, false},
      {"field errors in byte order", "POST", "/auth/register", 400, nullptr,
       R"({"error":"validation_failed","message":"Invalid request","details":{"fieldErrors":{)"
       R"("password":["Too short"],"email":["Invalid email",3],"name":[],"age":5,"":["x"],"flag":[true]}}})",
       "Email: Invalid email\nFlag: true\nPassword: Too short", "validation_failed", false, false},
  };
  for (const Row& r : rows) {
    // The checks below are shared by the rows, so a failure needs the row's name to show which
    // reply broke.
    SCOPED_TRACE(r.name);
    http::Headers h;
    // A missing header must reach the mapping as missing, because an unusable value takes a
    // different branch.
    if (r.retryAfter) h.set("Retry-After", r.retryAfter);
    APIError e = mapAPIError(r.method, r.path, r.status, h, r.body);
    EXPECT_EQ(e.StatusCode, r.status);
    EXPECT_EQ(e.Message, r.message);
    EXPECT_EQ(e.Code, r.code);
    EXPECT_EQ(e.InvalidToken, r.invalidToken);
    EXPECT_EQ(e.Transient, r.transient);
  }
}

TEST(RateLimitMessage, Boundaries) {
  // Seconds are kept up to 119; from 120 the table above expects minutes rounded up, so 121 gives
  // 3. Negative, partly numeric and overflowing values fall back to the sentence without a number.
  const std::pair<const char*, const char*> cases[] = {
      {"1", "Too many attempts. Please wait 1 seconds and try again."},
      {"119", "Too many attempts. Please wait 119 seconds and try again."},
      {"-5", "Too many attempts. Please wait and try again."},
      {"12x", "Too many attempts. Please wait and try again."},
      {"99999999999999999999999", "Too many attempts. Please wait and try again."},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(rateLimitMessage(in), want) << in;
}

TEST(IsSessionEnding, CodesAndTheInvalidTokenRule) {
  // The code is enough here: the error is made without a status or an InvalidToken flag.
  EXPECT_TRUE(endsSession(AccountError::coded("gone", "session_revoked")));
  APIError noCode{.StatusCode = 401, .InvalidToken = true};
  EXPECT_TRUE(endsSession(AccountError(noCode)));
  // Differs from the case above only in having a code. InvalidToken decides only while the code is
  // empty, so an unrelated code keeps the user signed in.
  APIError coded{.StatusCode = 401, .Code = "something_else", .InvalidToken = true};
  EXPECT_FALSE(endsSession(AccountError(coded)));
  // A plain Error holds no service reply, so a lost connection must not end the session.
  EXPECT_FALSE(endsSession(AccountError(Error("connection refused"))));
}

}  // namespace
}  // namespace quobex::account
