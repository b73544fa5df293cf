/*
 * Checks the account event helpers directly: frame text goes in and an event or a fixed error
 * message comes out, and a base address goes in and a WebSocket address comes out. Both tables use
 * an empty expected string to choose a row's branch: no wantError means the frame must decode,
 * while no want means the address must be refused. The last two tests cover the wait between
 * reconnects and the arguments that Connect turns down.
 */
#include <gtest/gtest.h>

#include "account/events.h"

namespace quobex::account {
namespace {

using namespace std::chrono_literals;

TEST(DecodeAccountEvent, Table) {
  struct Case {
    std::string frame;
    std::string wantType;
    std::string wantVersion;  // RFC 3339 (nano form), "" for none
    // A non-empty message marks a frame that must fail; the loop then skips wantType and
    // wantVersion.
    std::string wantError;
  };
  // Whether the time is read depends on the type: "pong" passes with "not a time", while
  // "connected" fails on "yesterday". A missing time is fine for "connected" but an error for
  // "account.profile_changed".
  const std::vector<Case> cases = {
      {R"({"type":"connected"})", "connected", "", ""},
      {R"({"type":" connected ","profileUpdatedAt":"2030-01-02T03:04:05.123456789+01:00"})", "connected",
       "2030-01-02T03:04:05.123456789+01:00", ""},
      {R"({"type":"connected","profileUpdatedAt":"   "})", "connected", "", ""},
      {R"({"type":"connected","profileUpdatedAt":null})", "connected", "", ""},
      {R"({"type":"connected","profileUpdatedAt":"yesterday"})", "", "",
       "the account event service returned an invalid timestamp"},
      {R"({"type":"account.profile_changed","profileUpdatedAt":" 2030-01-02T03:04:05Z "})",
       "account.profile_changed", "2030-01-02T03:04:05Z", ""},
      {R"({"type":"account.profile_changed"})", "", "", "the profile event omitted its version"},
      {R"({"type":"account.profile_changed","profileUpdatedAt":""})", "", "",
       "the profile event omitted its version"},
      {R"({"type":"pong","profileUpdatedAt":"not a time","x":[1]})", "pong", "", ""},
      {R"({"type":"later.kind"})", "later.kind", "", ""},
      {R"({"TYPE":"connected"})", "connected", "", ""},
      {R"({"type":"  "})", "", "", "the account event service omitted the event type"},
      {R"({})", "", "", "the account event service omitted the event type"},
      {R"({"type":5})", "", "", "the account event service returned malformed data"},
      {R"([1])", "", "", "the account event service returned malformed data"},
      {"{not json", "", "", "the account event service returned malformed data"},
      {"", "", "", "the account event service returned malformed data"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.frame);
    auto r = DecodeAccountEvent(c.frame);
    if (!c.wantError.empty()) {
      // ASSERT rather than EXPECT, because error() may only be read once the call is known to have
      // failed.
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().message, c.wantError);
      continue;
    }
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_EQ(r->Type, c.wantType);
    // Compared as text so that the offset and all nine fraction digits must survive: +01:00 has to
    // come back as +01:00, not converted to UTC.
    EXPECT_EQ(r->ProfileUpdatedAt ? formatRFC3339Nano(*r->ProfileUpdatedAt) : "", c.wantVersion);
  }
}

TEST(AccountEventURL, Table) {
  struct Case {
    std::string base, want;
  };
  // https becomes wss and http becomes ws, in either letter case; trailing slashes go before
  // "/account/events" is added, and a path such as /v1 stays.
  const std::vector<Case> cases = {
      {"https://api.example.com", "wss://api.example.com/account/events"},
      {" https://api.example.com/// ", "wss://api.example.com/account/events"},
      {"HTTPS://api.example.com/v1/", "wss://api.example.com/v1/account/events"},
      {"http://127.0.0.1:8080", "ws://127.0.0.1:8080/account/events"},
      {"ws://127.0.0.1:9", "ws://127.0.0.1:9/account/events"},
      {"WSS://h.example", "wss://h.example/account/events"},
      {"ftp://h.example", ""},
      {"https://user:pw@h.example", ""},
      {"https://user@h.example", ""},
      {"https://", ""},
      {"h.example", ""},
      {"", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.base);
    auto r = AccountEventURL(c.base);
    if (c.want.empty()) {
      ASSERT_FALSE(r) << *r;
      EXPECT_EQ(r.error().message, "invalid account event URL");
    } else {
      ASSERT_TRUE(r) << r.error().message;
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(AccountEventReconnectDelay, DoublesToSixtySeconds) {
  // The entry for n sits at n + 1, as n starts at -1. So n = 3 expects want[4], 4s, and n = 7
  // expects 60s where doubling would give 64s.
  const std::vector<std::chrono::nanoseconds> want = {1s, 1s, 1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s, 60s};
  for (int n = -1; n <= 9; ++n) EXPECT_EQ(AccountEventReconnectDelay(n), want[n + 1]) << n;
  // Doubling this often would overflow the nanosecond count, so the cap has to hold for large
  // counts too.
  EXPECT_EQ(AccountEventReconnectDelay(1000), 60s);
}

TEST(EventClient, RefusesMissingTokenAndInstallIDBeforeDialling) {
  EventClient c({.baseURL = "http://127.0.0.1:9"});
  auto none = [](const AccountEvent&) {};
  EXPECT_EQ(c.Connect(Context::background(), " ", "id", none).message, "account access token is required");
  EXPECT_EQ(c.Connect(Context::background(), "tok", "  ", none).message, "installation ID is required");
  EXPECT_EQ(c.Connect(Context::background(), "tok", std::string(129, 'i'), none).message,
            "installation ID is required");
  // The token and ID are acceptable here, which leaves the address as the only reason to refuse.
  EventClient bad({.baseURL = "ftp://h"});
  EXPECT_EQ(bad.Connect(Context::background(), "tok", "id", none).message, "invalid account event URL");
}

}  // namespace
}  // namespace quobex::account
