// The relay client against the relay half of the services double.
#include "cloud/client.h"

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include "fakes/relay_routes.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::RecordedRequest;
using testing::RelayModel;
using testing::Scripted;
using testing::ServicesDouble;
namespace bj = boost::json;

class RelayClientTest : public ::testing::Test {
 protected:
  RelayClientTest() : svc(ServicesDouble::Start()), relay(*svc), client(svc->baseURL() + "/") {
    relay.addUser("access-1", "user-1");
  }

  RecordedRequest last() const {
    auto j = svc->journal();
    return j.empty() ? RecordedRequest{} : j.back();
  }

  std::unique_ptr<ServicesDouble> svc;
  RelayModel relay;
  Client client;
  Context ctx;
};

TEST_F(RelayClientTest, EveryOperationSendsItsRouteAndHeaders) {
  // A host ID with "/" in it stays one segment.
  const RelayModel::Host host = relay.addHost("user-1", "desk/1");
  relay.addApproval(
      bj::object{{"id", "ap/1"}, {"hostId", host.id}, {"deviceId", "dev/1"}, {"status", "pending"}});
  relay.queueRequest(host.id, bj::object{{"id", "req/1"}});
  const std::string& id = host.id;

  struct Case {
    const char* name;
    std::function<CallResult<>()> call;
    const char* method;
    const char* target;
    std::string bearer;
    bool hostIdHeader;
    bool body;
  };
  auto ok = [](auto r) -> CallResult<> {
    if (!r) return std::unexpected(r.error());
    return {};
  };
  RegisterHostRequest reg;
  reg.hostId = "  " + id + " ";
  reg.platform = "linux";
  reg.hostName = "Desk";
  const std::vector<Case> cases = {
      {"RegisterHost", [&] { return ok(client.RegisterHost(ctx, "access-1", reg)); }, "POST",
       "/cloud/hosts/register", "access-1", true, true},
      {"ListHosts", [&] { return ok(client.ListHosts(ctx, "access-1")); }, "GET", "/cloud/hosts", "access-1",
       false, false},
      {"UploadSnapshot", [&] { return client.UploadSnapshot(ctx, id, relay.findHost(id)->hostToken, {}); },
       "PUT", "/cloud/hosts/desk%2F1/snapshot", "", false, true},
      {"SendScheduleRunEvent",
       [&] {
         return ok(client.SendScheduleRunEvent(ctx, id, relay.findHost(id)->hostToken, {.eventId = "e1"}));
       },
       "POST", "/cloud/hosts/desk%2F1/schedule-run-events", "", true, true},
      {"ListApprovals", [&] { return ok(client.ListApprovals(ctx, id, relay.findHost(id)->hostToken)); },
       "GET", "/cloud/hosts/desk%2F1/approvals", "", false, false},
      {"ApproveDevice",
       [&] { return ok(client.ApproveDevice(ctx, id, relay.findHost(id)->hostToken, "ap/1")); }, "POST",
       "/cloud/hosts/desk%2F1/approvals/ap%2F1/approve", "", false, true},
      {"DenyDevice", [&] { return ok(client.DenyDevice(ctx, id, relay.findHost(id)->hostToken, "ap/1")); },
       "POST", "/cloud/hosts/desk%2F1/approvals/ap%2F1/deny", "", false, true},
      {"RevokeDevice",
       [&] { return ok(client.RevokeDevice(ctx, id, relay.findHost(id)->hostToken, "ap/1")); }, "POST",
       "/cloud/hosts/desk%2F1/approvals/ap%2F1/revoke", "", false, true},
      {"UploadDeviceKey",
       [&] {
         return client.UploadDeviceKey(ctx, id, relay.findHost(id)->hostToken, "ap/1", {.deviceId = "dev/1"});
       },
       "PUT", "/cloud/hosts/desk%2F1/approvals/ap%2F1/device-key", "", false, true},
      {"MarkRunning", [&] { return client.MarkRunning(ctx, id, relay.findHost(id)->hostToken, "req/1"); },
       "POST", "/cloud/requests/req%2F1/running", "", true, true},
      {"UploadResult",
       [&] { return client.UploadResult(ctx, id, relay.findHost(id)->hostToken, "req/1", {}); }, "POST",
       "/cloud/requests/req%2F1/result", "", true, true},
      {"DeleteDevice", [&] { return client.DeleteDevice(ctx, "access-1", "dev/1"); }, "DELETE",
       "/cloud/devices/dev%2F1", "access-1", false, false},
      {"RevokeHost", [&] { return client.RevokeHost(ctx, "access-1", " " + id + " "); }, "POST",
       "/cloud/hosts/desk%2F1/revoke", "access-1", false, true},
  };
  for (const Case& tc : cases) {
    auto r = tc.call();
    ASSERT_TRUE(r) << tc.name << ": " << r.error().message();
    const RecordedRequest req = last();
    EXPECT_EQ(req.method, tc.method) << tc.name;
    EXPECT_EQ(req.target, tc.target) << tc.name;
    const std::string bearer = tc.bearer.empty() ? relay.findHost(id)->hostToken : tc.bearer;
    EXPECT_EQ(req.header("Authorization"), "Bearer " + bearer) << tc.name;
    EXPECT_EQ(req.header("Accept"), "application/json") << tc.name;
    EXPECT_EQ(req.header("User-Agent"), "QuobexHost/1.0") << tc.name;
    EXPECT_EQ(req.header("X-Quobex-Platform"), "desktop") << tc.name;
    EXPECT_EQ(req.hasHeader("X-Quobex-Cloud-Host-Id"), tc.hostIdHeader) << tc.name;
    if (tc.hostIdHeader) {
      EXPECT_EQ(req.header("X-Quobex-Cloud-Host-Id"), id) << tc.name;
    }
    EXPECT_EQ(req.hasHeader("Content-Type"), tc.body) << tc.name;
    if (tc.body) {
      EXPECT_EQ(req.header("Content-Type"), "application/json") << tc.name;
    }
    EXPECT_EQ(!req.body.empty(), tc.body) << tc.name;
  }

  // The registration's host ID went in the header only; the empty-object bodies are "{}".
  const auto journal = svc->journal();
  const auto registration = std::find_if(journal.begin(), journal.end(), [](const RecordedRequest& r) {
    return r.path == "/cloud/hosts/register";
  });
  EXPECT_EQ(registration->body, R"({"platform":"linux","hostName":"Desk"})");
  EXPECT_EQ(last().body, "{}");
  EXPECT_EQ(relay.Approval("ap/1")->at("keyProvisioningStatus"), "ready");
  EXPECT_TRUE(relay.markedRunning("req/1"));
  EXPECT_TRUE(relay.findHost(id)->revoked);
}

TEST_F(RelayClientTest, RegistrationWithoutAHostIdSendsNoHeader) {
  RegisterHostRequest reg;
  reg.platform = "linux";
  reg.hostName = "Desk";
  reg.hasHostToken = true;
  auto r = client.RegisterHost(ctx, "access-1", reg);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_FALSE(r->host.id.empty());
  EXPECT_EQ(r->hostToken, relay.findHost(r->host.id)->hostToken);
  EXPECT_TRUE(r->host.cloudEnabled);
  EXPECT_FALSE(last().hasHeader("X-Quobex-Cloud-Host-Id"));
  EXPECT_EQ(last().body, R"({"platform":"linux","hostName":"Desk","hasHostToken":true})");
}

TEST_F(RelayClientTest, BlankHostIdIsRefusedBeforeSending) {
  auto r = client.RevokeHost(ctx, "access-1", " \t ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cloud host is not registered");
  EXPECT_EQ(r.error().api(), nullptr);
  EXPECT_TRUE(svc->journal().empty());
}

TEST_F(RelayClientTest, RefusalsBecomeAPIErrors) {
  const RelayModel::Host host = relay.addHost("user-1");
  relay.revokeHostToken(host.id);
  auto refused = client.ListApprovals(ctx, host.id, host.hostToken);
  ASSERT_FALSE(refused);
  ASSERT_NE(refused.error().api(), nullptr);
  EXPECT_EQ(refused.error().api()->statusCode, 401);
  EXPECT_TRUE(refused.error().api()->invalidToken);
  EXPECT_EQ(refused.error().api()->code, "invalid_host_token");

  svc->script("GET", "/cloud/hosts",
              Scripted::answer({429, {{"Retry-After", "12"}}, R"({"error":"rate_limited"})"}));
  auto limited = client.ListHosts(ctx, "access-1");
  ASSERT_FALSE(limited);
  EXPECT_EQ(limited.error().message(), "Too many Cloud attempts. Try again in 12 seconds.");
  EXPECT_EQ(limited.error().api()->retryAfterSeconds, 12);

  svc->script("GET", "/cloud/hosts", Scripted::json(502, "bad gateway"));
  auto down = client.ListHosts(ctx, "access-1");
  ASSERT_FALSE(down);
  EXPECT_TRUE(down.error().api()->transient);
  EXPECT_EQ(down.error().message(), "Quobex Cloud is unavailable.");

  // A redirect is not followed: it is a refusal like any other.
  svc->script("GET", "/cloud/hosts", Scripted::answer({307, {{"Location", "/elsewhere"}}, ""}));
  auto moved = client.ListHosts(ctx, "access-1");
  ASSERT_FALSE(moved);
  EXPECT_EQ(moved.error().message(), "Cloud request failed (HTTP 307).");
  EXPECT_EQ(svc->count("GET", "/elsewhere"), 0);
}

TEST_F(RelayClientTest, EmptyReplyIsEmptyRecordInvalidJSONIsUnexpected) {
  svc->script("GET", "/cloud/hosts", Scripted::json(200, ""));
  auto empty = client.ListHosts(ctx, "access-1");
  ASSERT_TRUE(empty) << empty.error().message();
  EXPECT_TRUE(empty->hosts.empty());

  svc->script("GET", "/cloud/hosts", Scripted::json(200, " \r\n\t"));
  EXPECT_TRUE(client.ListHosts(ctx, "access-1"));

  svc->script("GET", "/cloud/hosts", Scripted::json(200, "{\"hosts\":"));
  auto invalid = client.ListHosts(ctx, "access-1");
  ASSERT_FALSE(invalid);
  EXPECT_EQ(invalid.error().message(), "Quobex Cloud returned an unexpected response");
  EXPECT_EQ(invalid.error().api(), nullptr);

  svc->script("GET", "/cloud/hosts", Scripted::json(200, R"({"hosts":{"id":"h"}})"));
  EXPECT_EQ(client.ListHosts(ctx, "access-1").error().message(),
            "Quobex Cloud returned an unexpected response");

  // An operation with no reply record ignores the body.
  const RelayModel::Host host = relay.addHost("user-1");
  svc->script("PUT", "/cloud/hosts/" + host.id + "/snapshot", Scripted::json(200, "not json"));
  EXPECT_TRUE(client.UploadSnapshot(ctx, host.id, host.hostToken, {}));
}

TEST_F(RelayClientTest, ReplyBodyIsCutAtTwoMebibytes) {
  // A valid record padded past the cap: cut there, it no longer decodes.
  std::string big = R"({"hosts":[],"pad":")" + std::string(kMaxReplyBytes, 'x') + "\"}";
  svc->script("GET", "/cloud/hosts", Scripted::json(200, big));
  auto r = client.ListHosts(ctx, "access-1");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "Quobex Cloud returned an unexpected response");

  // Just under the cap it reads.
  std::string fits = R"({"hosts":[],"pad":")";
  fits += std::string(kMaxReplyBytes - fits.size() - 2, 'x') + "\"}";
  ASSERT_EQ(fits.size(), kMaxReplyBytes);
  svc->script("GET", "/cloud/hosts", Scripted::json(200, fits));
  EXPECT_TRUE(client.ListHosts(ctx, "access-1"));
}

TEST_F(RelayClientTest, UnreachableRelayIsTransient) {
  std::string base;
  {
    testing::ReservedPort closed;
    base = "http://127.0.0.1:" + std::to_string(closed.port());
    Client unreachable(base);
    auto r = unreachable.ListHosts(ctx, "access-1");
    ASSERT_FALSE(r);
    ASSERT_NE(r.error().api(), nullptr);
    EXPECT_EQ(r.error().api()->statusCode, 0);
    EXPECT_TRUE(r.error().api()->transient);
    EXPECT_EQ(r.error().message(), "Could not reach Quobex Cloud.");
  }

  // The client's own deadline ends a reply that never comes.
  auto gate = std::make_shared<testing::Gate>();
  svc->script("GET", "/cloud/hosts", Scripted::passThrough(gate));
  Client quick(svc->baseURL(), {.timeout = std::chrono::milliseconds(200)});
  auto slow = quick.ListHosts(ctx, "access-1");
  gate->release();
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().message(), "Could not reach Quobex Cloud.");
  EXPECT_TRUE(slow.error().api()->transient);
}

TEST_F(RelayClientTest, WorksOverTLS) {
  auto tls = ServicesDouble::Start({.tls = true});
  RelayModel tlsRelay(*tls);
  tlsRelay.addUser("access-1", "user-1");
  tlsRelay.addHost("user-1", "h1");
  auto http = std::make_shared<http::Client>(http::ClientOptions{.extraCAFile = tls->caFile()});
  Client secure(tls->baseURL(), {.http = http});
  auto r = secure.ListHosts(ctx, "access-1");
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->hosts.size(), 1u);
  EXPECT_EQ(r->hosts[0].id, "h1");
  EXPECT_EQ(ResolvedQuota(*r), (HostQuota{1, 5, 4}));

  // Without trusting the double's certificate the relay is not reached.
  Client untrusting(tls->baseURL());
  EXPECT_EQ(untrusting.ListHosts(ctx, "access-1").error().message(), "Could not reach Quobex Cloud.");
}

}  // namespace
}  // namespace quobex::cloud
