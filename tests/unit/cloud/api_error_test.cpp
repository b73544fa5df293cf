/*
 * Checks how a failed Cloud call becomes an error value with a message, a stable code, a retry
 * delay and flags. mapCloudError works from the status, body and Retry-After header, while
 * unreachableError covers the case where no response came. stableErrorCode is tested on its own
 * for the form a code must have, and CallError for carrying either a mapped error or a plain one.
 */
#include "cloud/api_error.h"

#include <gtest/gtest.h>

namespace quobex::cloud {
namespace {

TEST(MapCloudError, EveryRule) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* retryAfter;
    const char* message;
    const char* code;
    int64_t retry;
    bool invalidToken, forbidden, transient;
  };
  // The message comes from the body's message, then its error text, then a default for the status;
  // blank or non-text values are passed over. The code is sought separately, in error and then in
  // code, so "bad thing" serves as the message while "Bad_Thing" supplies bad_thing. A 429 with a
  // positive Retry-After, or with the code rate_limited, gets the retry text instead. Only the
  // latter falls back to 60 seconds, when the header is zero, missing or unreadable.
  const Case cases[] = {
      {"rate_limited with Retry-After 0 takes the 60 s floor", 429, R"({"error":"rate_limited"})", "0",
       "Too many Cloud attempts. Try again in 60 seconds.", "rate_limited", 60, false, false, false},
      {"Retry-After 30 replaces the body's message", 429, R"({"message":"slow down"})", " 30 ",
       "Too many Cloud attempts. Try again in 30 seconds.", "", 30, false, false, false},
      {"429 without Retry-After or the code keeps the message", 429, R"({"message":" slow down "})", "",
       "slow down", "", 0, false, false, false},
      {"429 with nothing gets the status text", 429, "", "", "Cloud request failed (HTTP 429).", "", 0, false,
       false, false},
      {"rate_limited needs 429", 400, R"({"error":"rate_limited"})", "", "rate_limited", "rate_limited", 0,
       false, false, false},
      {"Retry-After on another status is kept", 503, "", "7", "Quobex Cloud is unavailable.", "", 7, false,
       false, true},
      {"Retry-After not a whole number", 429, R"({"message":"m"})", "1.5", "m", "", 0, false, false, false},
      {"negative Retry-After counts as 0", 429, R"({"message":"m"})", "-5", "m", "", 0, false, false, false},
      {"HTTP-date Retry-After counts as 0", 429, R"({"error":"rate_limited"})",
       "Wed, 21 Oct 2015 07:28:00 GMT", "Too many Cloud attempts. Try again in 60 seconds.", "rate_limited",
       60, false, false, false},
      {"untrimmed error kept as the message", 409, R"({"error":"Host_Revoked "})", "", "Host_Revoked ",
       "host_revoked", 0, false, false, false},
      {"error with a blank gives no code, code is tried", 400, R"({"error":"bad thing","code":"Bad_Thing"})",
       "", "bad thing", "bad_thing", 0, false, false, false},
      {"error with a hyphen gives no code", 400, R"({"error":"bad-thing"})", "", "bad-thing", "", 0, false,
       false, false},
      {"non-text error skipped", 400, R"({"error":5,"code":"x1"})", "", "Cloud request failed (HTTP 400).",
       "x1", 0, false, false, false},
      {"message wins over error", 400, R"({"error":"e","message":"  The text.  "})", "", "The text.", "e", 0,
       false, false, false},
      {"keys match without regard to case", 400, R"({"Error":"E_1","MESSAGE":"m"})", "", "m", "e_1", 0, false,
       false, false},
      {"blank message falls back to error", 400, R"({"error":"e","message":"   "})", "", "e", "e", 0, false,
       false, false},
      {"401", 401, "", "", "Cloud host authentication failed.", "", 0, true, false, false},
      {"401 with a message", 401, R"({"error":"invalid_host_token"})", "", "invalid_host_token",
       "invalid_host_token", 0, true, false, false},
      {"403", 403, "", "", "Cloud request failed (HTTP 403).", "", 0, false, true, false},
      {"404", 404, "", "", "Cloud resource was not found.", "", 0, false, false, false},
      {"409", 409, "", "", "Cloud request is not in the required state.", "", 0, false, false, false},
      {"418", 418, "", "", "Cloud request failed (HTTP 418).", "", 0, false, false, false},
      {"500", 500, "", "", "Quobex Cloud is unavailable.", "", 0, false, false, true},
      {"502", 502, "<html>bad gateway</html>", "", "Quobex Cloud is unavailable.", "", 0, false, false, true},
      {"body not an object", 400, R"(["error","x"])", "", "Cloud request failed (HTTP 400).", "", 0, false,
       false, false},
      {"body not JSON", 400, R"({"error":"x")", "", "Cloud request failed (HTTP 400).", "", 0, false, false,
       false},
      {"3xx is a refusal too", 302, "", "", "Cloud request failed (HTTP 302).", "", 0, false, false, false},
  };
  for (const Case& tc : cases) {
    // The status, message, code, delay and flags are compared for each row, so a row also shows
    // which flags must stay off: 401 sets only invalidToken, 403 only forbidden, and the 5xx rows
    // only transient.
    const APIError e = mapCloudError(tc.status, tc.body, tc.retryAfter);
    EXPECT_EQ(e.statusCode, tc.status) << tc.name;
    EXPECT_EQ(e.message, tc.message) << tc.name;
    EXPECT_EQ(e.code, tc.code) << tc.name;
    EXPECT_EQ(e.retryAfterSeconds, tc.retry) << tc.name;
    EXPECT_EQ(e.invalidToken, tc.invalidToken) << tc.name;
    EXPECT_EQ(e.forbidden, tc.forbidden) << tc.name;
    EXPECT_EQ(e.transient, tc.transient) << tc.name;
  }
}

TEST(MapCloudError, UnreachableIsTransientWithStatusZero) {
  const APIError e = unreachableError();
  // Status 0 cannot be mistaken for an HTTP status, so it marks a call that got no response.
  EXPECT_EQ(e.statusCode, 0);
  EXPECT_EQ(e.message, "Could not reach Quobex Cloud.");
  EXPECT_TRUE(e.transient);
  EXPECT_FALSE(e.invalidToken || e.forbidden);
}

TEST(StableErrorCode, KeepsOnlyCodeForms) {
  // Outer blanks are trimmed and letters lowered before the form is checked. A blank inside, a
  // hyphen or a non-ASCII letter makes the whole text unusable, and the result is empty rather
  // than a repaired code.
  EXPECT_EQ(stableErrorCode("  HOST_NOT_FOUND "), "host_not_found");
  EXPECT_EQ(stableErrorCode("two words"), "");
  EXPECT_EQ(stableErrorCode("a-b"), "");
  EXPECT_EQ(stableErrorCode("\t"), "");
  EXPECT_EQ(stableErrorCode("caf\xc3\xa9"), "");
}

TEST(CallError, KeepsTheRelayErrorOrThePlainOne) {
  CallError api(mapCloudError(401, "", ""));
  // api() tells the two kinds apart: it is non-null only when the error was built from an
  // APIError. message() works for both, so callers that just report the failure need not check.
  ASSERT_NE(api.api(), nullptr);
  EXPECT_EQ(api.message(), "Cloud host authentication failed.");
  CallError plain(Error("cloud host is not registered"));
  EXPECT_EQ(plain.api(), nullptr);
  EXPECT_EQ(plain.message(), "cloud host is not registered");
}

}  // namespace
}  // namespace quobex::cloud
