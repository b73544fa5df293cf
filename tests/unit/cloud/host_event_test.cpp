/*
 * Covers both directions of the host event stream: decoding frames from the relay, building the
 * WebSocket address, and encoding the frames a host sends. DecodeHostEvent fills one event record
 * whose optional parts depend on the type, and refuses a frame that lacks what its type needs. The
 * checks work on plain strings, so no connection is opened.
 */
#include "cloud/host_event.h"

#include <gtest/gtest.h>

namespace quobex::cloud {
namespace {

TEST(DecodeHostEvent, ReadsEachEventType) {
  // The blanks around the type are trimmed and the unknown "other" field is ignored, so a relay
  // may add fields without breaking the host.
  auto claimed = DecodeHostEvent(
      R"({"type":" request.claimed ","request":{"id":"r1","requestType":"run_command",)"
      R"("encryptedPayloadBlob":"Yg==","payloadAlgorithm":"AES-256-GCM","payloadEncryptionVersion":1},"other":[1]})");
  ASSERT_TRUE(claimed) << claimed.error().message;
  EXPECT_EQ(claimed->type, "request.claimed");
  ASSERT_TRUE(claimed->request);
  EXPECT_EQ(claimed->request->id, "r1");

  auto cancelled = DecodeHostEvent(R"({"type":"request.cancelled","requestId":"  r2 "})");
  ASSERT_TRUE(cancelled);
  EXPECT_EQ(cancelled->requestId, "r2");

  auto approval =
      DecodeHostEvent(R"({"type":"approval.requested","approval":{"id":"a1","status":"pending"}})");
  ASSERT_TRUE(approval);
  ASSERT_TRUE(approval->approval);
  EXPECT_EQ(approval->approval->id, "a1");

  auto probe = DecodeHostEvent(R"({"type":"presence.probe","probeId":" p1 "})");
  ASSERT_TRUE(probe);
  EXPECT_EQ(probe->probeId, "p1");

  // An unknown type is not an error. It is passed on with its fields, and the caller can decide
  // what to do with it.
  auto unknown = DecodeHostEvent(R"({"type":"brand.new","requestId":"x"})");
  ASSERT_TRUE(unknown);
  EXPECT_EQ(unknown->type, "brand.new");
  EXPECT_EQ(unknown->requestId, "x");

  for (const char* plain : {"connected", "pong", "request.none", "request.available", "statistics.request"}) {
    auto e = DecodeHostEvent(std::string(R"({"type":")") + plain + "\"}");
    ASSERT_TRUE(e) << plain;
    EXPECT_EQ(e->type, plain);
    EXPECT_FALSE(e->request);
  }
}

TEST(DecodeHostEvent, ErrorCodesTakeTheStableForm) {
  // A code with a blank inside is dropped, not repaired, while a well-formed one is put into lower
  // case. In both cases the frame itself still decodes.
  EXPECT_EQ(DecodeHostEvent(R"({"type":"error","error":"two words"})")->errorCode, "");
  EXPECT_EQ(DecodeHostEvent(R"({"type":"error","error":"HOST_TOKEN_REVOKED"})")->errorCode,
            "host_token_revoked");
  EXPECT_EQ(DecodeHostEvent(R"({"type":"error"})")->errorCode, "");
}

TEST(DecodeHostEvent, RefusesWhatTheRelayLeftOut) {
  const std::string probe128(128, 'p');
  // An identifier of 128 characters is accepted. The table below adds one more "p", and the
  // resulting 129 are refused as if the identifier were missing.
  EXPECT_TRUE(DecodeHostEvent(R"({"type":"presence.probe","probeId":")" + probe128 + "\"}"));
  struct Case {
    std::string frame;
    const char* want;
  };
  // A field of the wrong JSON type makes the frame malformed, but null or a blank string counts as
  // omitted. So "request":"r1" and "request":null end in different messages.
  const Case cases[] = {
      {"not json", "the Cloud host event service returned malformed data"},
      {"[]", "the Cloud host event service returned malformed data"},
      {R"({"type":5})", "the Cloud host event service returned malformed data"},
      {R"({"type":"request.claimed","request":"r1"})",
       "the Cloud host event service returned malformed data"},
      {R"({"type":"  "})", "the Cloud host event service omitted the event type"},
      {R"({})", "the Cloud host event service omitted the event type"},
      {R"({"type":"presence.probe"})", "the Cloud host presence probe omitted its identifier"},
      {R"({"type":"presence.probe","probeId":"   "})",
       "the Cloud host presence probe omitted its identifier"},
      {R"({"type":"presence.probe","probeId":")" + probe128 + "p\"}",
       "the Cloud host presence probe omitted its identifier"},
      {R"({"type":"request.claimed"})", "the Cloud host claim event omitted its request"},
      {R"({"type":"request.claimed","request":null})", "the Cloud host claim event omitted its request"},
      {R"({"type":"request.claimed","request":{"id":"   "}})",
       "the Cloud host claim event omitted its request"},
      {R"({"type":"request.cancelled","requestId":" "})",
       "the Cloud host cancellation event omitted its request ID"},
  };
  for (const Case& tc : cases) {
    auto r = DecodeHostEvent(tc.frame);
    ASSERT_FALSE(r) << tc.frame;
    EXPECT_EQ(r.error().message, tc.want) << tc.frame;
  }
}

TEST(HostEventURL, BuildsTheStreamAddress) {
  struct Case {
    const char* base;
    const char* hostId;
    const char* want;
  };
  // The scheme becomes its WebSocket counterpart, and ws and wss stay as they are. Trailing
  // slashes go, a slash inside the host ID is escaped so that it stays one path segment, the query
  // moves behind the new path and the fragment is dropped.
  const Case cases[] = {
      {"https://relay.example", "h1", "wss://relay.example/cloud/hosts/h1/events"},
      {" https://relay.example/api/v2/// ", " h1 ", "wss://relay.example/api/v2/cloud/hosts/h1/events"},
      {"http://127.0.0.1:8080", "a/b", "ws://127.0.0.1:8080/cloud/hosts/a%2Fb/events"},
      {"HTTPS://relay.example", "h1", "wss://relay.example/cloud/hosts/h1/events"},
      {"ws://relay.example", "h1", "ws://relay.example/cloud/hosts/h1/events"},
      {"wss://relay.example/x?region=eu#frag", "h1", "wss://relay.example/x/cloud/hosts/h1/events?region=eu"},
  };
  for (const Case& tc : cases) {
    auto u = HostEventURL(tc.base, tc.hostId);
    ASSERT_TRUE(u) << tc.base << ": " << u.error().message;
    EXPECT_EQ(*u, tc.want) << tc.base;
  }
  EXPECT_EQ(HostEventURL("https://relay.example", "  ").error().message, "Cloud host ID is required");
  // In turn: a scheme with no WebSocket counterpart, credentials in the address, no scheme, no
  // host, and nothing at all.
  for (const char* bad :
       {"ftp://relay.example", "https://user:pw@relay.example", "relay.example", "https://", ""}) {
    auto u = HostEventURL(bad, "h1");
    ASSERT_FALSE(u) << bad;
    EXPECT_EQ(u.error().message, "invalid Cloud host event URL") << bad;
  }
}

// The frames are compared as exact text, so reordering the encoded fields breaks this test. The
// probe ID returns with "<" and ">" escaped, which a JSON reader turns back into the same
// characters.
TEST(HostEventFrames, EncodeInKeyOrder) {
  EXPECT_EQ(encodeClaim(), R"({"type":"claim"})");
  EXPECT_EQ(encodeStatistics("online", 42),
            R"({"type":"statistics","statistics":{"status":"online","uptimeSeconds":42}})");
  EXPECT_EQ(encodePresenceAck("p<1>"), R"({"type":"presence.ack","probeId":"p\u003c1\u003e"})");
}

}  // namespace
}  // namespace quobex::cloud
