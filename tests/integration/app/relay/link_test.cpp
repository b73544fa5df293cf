// The App's relay glue through a real App on the services double, with the Node phone sealing and
// opening what the host exchanges: enabling with registration, relayed runs, local phone decisions,
// sign-out and account changes, the network monitor and the relay host ID.
#include <boost/json.hpp>

#include <sys/stat.h>

#include <algorithm>
#include <mutex>

#include "cloud/approval_policy.h"
#include "cloud/base64.h"
#include "diagnostics/logger.h"
#include "fakes/account_event_routes.h"
#include "fakes/installation_routes.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_phone.h"
#include "fakes/relay_routes.h"
#include "fakes/services_double.h"
#include "fakes/test_support.h"
#include "integration/app/fixture.h"

namespace quobex::app {
namespace {

using testing::stringField;
using testing_support::AppFixture;
namespace bj = boost::json;
using namespace std::chrono_literals;

constexpr std::string_view kCommands =
    R"([{"id":"hello","name":"Hello","command":"echo hello from the host","kind":"command","isEnabled":true,"executionMode":"background"}])";

cloud::Envelope fromRecord(const bj::object& o, const std::string& prefix, const char* blobKey) {
  cloud::Envelope e;
  e.blob = stringField(o, blobKey);
  e.nonce = stringField(o, prefix + "Nonce");
  e.authTag = stringField(o, prefix + "AuthTag");
  e.algorithm = stringField(o, prefix + "Algorithm");
  e.encryptionVersion = o.at(prefix + "EncryptionVersion").as_int64();
  return e;
}

class RelayLinkTest : public AppFixture {
 protected:
  void SetUp() override {
    userId_ = svc_->account().addUser("ada@quobex.test", "correct horse", true);
    otherId_ = svc_->account().addUser("bob@quobex.test", "battery staple", true);
    testing::installInstallationRoutes(*svc_);
    auto made = testing::SimulatedPhone::create();
    ASSERT_TRUE(made) << made.error().message;
    phone_ = std::make_unique<testing::SimulatedPhone>(*made);
  }
  void TearDown() override {
    AppFixture::TearDown();
    // Before the double and the service address go.
    app_.reset();
  }

  // "config.json" with the relay record of the running mode (a JSON object, or none).
  void writeConfigWithRelay(const std::string& relay) {
    port_ = reserved_.port();
    testing::writeAll(dir_ / "config.json",
                      R"({"name":"Living Room","apiKeys":["key-1"],"port":)" + std::to_string(port_) +
                          R"(,"commandTimeoutSeconds":10,"commands":)" + std::string(kCommands) +
                          (relay.empty() ? "" : R"(,"cloudflare":)" + relay) + "}");
  }
  AppOptions relayOptions() {
    AppOptions o = options();
    o.relay.tokenStore = tokens_;
    o.relay.keyStore = keys_;
    o.relay.computerName = [this] {
      std::lock_guard lock(mu_);
      return computerName_;
    };
    o.relay.localIPv4s = [this] {
      std::lock_guard lock(mu_);
      return ips_;
    };
    o.relay.monitorWait = [this](std::chrono::milliseconds d, const Context& ctx) {
      {
        std::lock_guard lock(mu_);
        monitorWaits_.push_back(d);
      }
      ticks_.add();
      return ctx.waitFor(2ms);
    };
    o.relay.runtimeWait = [](std::chrono::milliseconds, const Context& ctx) { return ctx.waitFor(1ms); };
    return o;
  }
  void startApp(const std::function<void(AppOptions&)>& adjust = {}) {
    AppOptions o = relayOptions();
    if (adjust) adjust(o);
    Start(std::move(o));
    // The session loader has pushed its account state.
    ASSERT_TRUE(testing::waitUntil([&] { return !shell_.eventsNamed("account-state-changed").empty(); }));
  }
  // Signs in from the page; the relay then accepts the session's access token for the user.
  void signIn(const std::string& email = "ada@quobex.test", const std::string& password = "correct horse") {
    auto r = call("LoginAccount", R"([{"email":")" + email + R"(","password":")" + password + R"("}])");
    ASSERT_TRUE(r) << r.error().message;
    ASSERT_TRUE(r->at("isSignedIn").as_bool());
    for (const auto& s : svc_->account().sessions()) relay_.addUser(s.accessToken, s.userId);
  }
  bj::object relayRecord() {
    auto doc = bj::parse(testing::readAll(dir_ / "config.json")).as_object();
    const bj::value* v = doc.if_contains("cloudflare");
    return v && v->is_object() ? v->as_object() : bj::object{};
  }
  std::string dataKey() { return *cloud::base64Decode(keys_->text()); }
  int calls(std::string_view path) {
    int n = 0;
    for (const auto& r : svc_->journal()) n += r.path == path;
    return n;
  }
  // Enables the relay for a host that is not registered yet, and waits for "connected". Empty when
  // that did not happen, so that the caller's assertion stops a test that needs the connection.
  std::string enableAndConnect() {
    auto r = call("SetCloudEnabled", "[true]");
    EXPECT_TRUE(r) << r.error().message;
    if (!r) return {};
    const bool accepted = relay_.waitConnections(1);
    EXPECT_TRUE(accepted);
    const bool connected =
        testing::waitUntil([&] { return app_->relay().manager().Snapshot().eventConnected; });
    EXPECT_TRUE(connected);
    if (!accepted || !connected) return {};
    return std::string(r->at("cloud").at("hostId").as_string());
  }
  int logged(std::string_view message) {
    int n = 0;
    for (const auto& e : log_.State().entries) n += e.message == message;
    return n;
  }
  std::string lastCloudStatus() {
    auto events = shell_.eventsNamed("cloud-state-changed");
    if (events.empty()) return {};
    return std::string(bj::parse(events.back().payload).at("status").as_string());
  }

  std::unique_ptr<testing::ServicesDouble> svc_ = testing::ServicesDouble::Start();
  testing::ScopedServiceAddress address_{svc_->baseURL()};
  testing::RelayModel relay_{*svc_};
  testing::AccountEventRoutes events_{*svc_};
  std::string userId_, otherId_;
  std::unique_ptr<testing::SimulatedPhone> phone_;
  std::shared_ptr<testing::MemorySecretStore> tokens_ = std::make_shared<testing::MemorySecretStore>();
  std::shared_ptr<testing::MemorySecretStore> keys_ = std::make_shared<testing::MemorySecretStore>();
  std::mutex mu_;
  std::string computerName_ = "desk-7";
  std::vector<std::string> ips_{"192.168.1.20", "10.0.0.5"};
  std::vector<std::chrono::milliseconds> monitorWaits_;
  testing::Arrivals ticks_;
};

TEST_F(RelayLinkTest, EnableRegistersConnectsAndAnswersThePhoneThroughTheRelay) {
  writeConfigWithRelay("");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  ASSERT_FALSE(hostId.empty());
  ASSERT_EQ(calls("/cloud/hosts/register"), 1);
  EXPECT_EQ(relay_.findHost(hostId)->ownerUserId, userId_);
  EXPECT_EQ(relay_.findHost(hostId)->registration.at("deviceName"), "desk-7");
  EXPECT_EQ(tokens_->text(), relay_.findHost(hostId)->hostToken);
  // The binding is saved, and the local API names the relay host.
  auto record = relayRecord();
  EXPECT_TRUE(record.at("enabled").as_bool());
  EXPECT_EQ(stringField(record, "hostId"), hostId);
  EXPECT_EQ(stringField(record, "ownerUserId"), userId_);
  EXPECT_EQ(app_->relay().currentCloudHostID(), hostId);
  EXPECT_EQ(logged("Cloud host registration repaired during enable"), 1);

  // The snapshot that registration started, opened by the phone with the host's data key.
  ASSERT_TRUE(testing::waitUntil([&] { return relay_.lastSnapshot(hostId).has_value(); }));
  auto snapshot =
      phone_->open(dataKey(), fromRecord(*relay_.lastSnapshot(hostId), "snapshot", "encryptedSnapshotBlob"));
  ASSERT_TRUE(snapshot) << snapshot.error().message;
  auto content = bj::parse(*snapshot).as_object();
  ASSERT_EQ(content.at("commands").as_array().size(), 1u);
  EXPECT_EQ(content.at("commands").as_array()[0].at("id"), "hello");
  EXPECT_TRUE(content.at("sensors").as_array().empty());
  EXPECT_EQ(relay_.lastSnapshot(hostId)->at("commandCount").as_int64(), 1);

  // A phone's run_command of a background echo, claimed, run and answered.
  auto sealed = phone_->seal(dataKey(), R"({"commandId":"hello"})");
  ASSERT_TRUE(sealed) << sealed.error().message;
  relay_.queueRequest(hostId, testing::sealedRequest("req-1", "run_command", *sealed));
  ASSERT_TRUE(relay_.push(R"({"type":"request.available"})"));
  ASSERT_TRUE(testing::waitUntil([&] { return relay_.Result("req-1").has_value(); }, 10s));
  EXPECT_TRUE(relay_.markedRunning("req-1"));
  auto result = phone_->open(dataKey(), fromRecord(*relay_.Result("req-1"), "result", "encryptedResultBlob"));
  ASSERT_TRUE(result) << result.error().message;
  auto answer = bj::parse(*result).as_object();
  EXPECT_TRUE(answer.at("success").as_bool());
  EXPECT_EQ(answer.at("exitCode").as_int64(), 0);
  EXPECT_EQ(stringField(answer, "stdout"), "hello from the host") << *result;
  // The run is recorded like a local one.
  ASSERT_TRUE(testing::waitUntil([&] {
    auto cfg = bj::parse(testing::readAll(dir_ / "config.json"));
    return cfg.at("commands").as_array()[0].as_object().contains("lastRun");
  }));

  // The dashboard carries the relay state.
  auto dash = call("GetDashboard", "[]");
  ASSERT_TRUE(dash) << dash.error().message;
  EXPECT_EQ(dash->at("cloud").at("hostId").as_string(), hostId);
  EXPECT_TRUE(dash->at("cloud").at("eligible").as_bool());
  EXPECT_TRUE(dash->at("cloudDevices").is_array());
}

// Each change of the commands or tasks in the window starts an upload of the relay's snapshot.
TEST_F(RelayLinkTest, TheWindowsChangesOfCommandsAndTasksUploadTheSnapshot) {
  writeConfigWithRelay("");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  ASSERT_FALSE(hostId.empty());
  auto counts = [&] {
    auto s = relay_.lastSnapshot(hostId);
    return s ? std::pair{s->at("commandCount").as_int64(), s->at("scheduleCount").as_int64()}
             : std::pair<int64_t, int64_t>{-1, -1};
  };
  auto waitFor = [&](std::pair<int64_t, int64_t> want) {
    return testing::waitUntil([&] { return counts() == want; });
  };
  ASSERT_TRUE(waitFor({1, 0}));
  struct Step {
    const char* op;
    const char* args;
    std::pair<int64_t, int64_t> want;
  };
  const Step steps[] = {
      {"SaveCommand",
       R"([{"command":{"id":"two","name":"Two","command":"echo two","isEnabled":true}}])",
       {2, 0}},
      {"SaveSchedule",
       R"([{"id":"t1","name":"T1","commandID":"hello","isEnabled":true,"scheduleType":"daily","timeOfDayMinutes":60}])",
       {2, 1}},
      {"DeleteSchedule", R"(["t1"])", {2, 0}},
      {"DeleteCommand", R"(["two"])", {1, 0}},
      {"ImportSelectedData",
       R"(["[{\"id\":\"imp\",\"name\":\"Imp\",\"command\":\"echo i\"}]",["IMP"],[]])",
       {2, 0}},
  };
  for (const Step& step : steps) {
    SCOPED_TRACE(step.op);
    auto r = call(step.op, step.args);
    ASSERT_TRUE(r) << r.error().message;
    EXPECT_TRUE(waitFor(step.want));
  }
}

TEST_F(RelayLinkTest, SwitchingOffSendsTheOfflineCloseFirstAndSavesTheFlag) {
  writeConfigWithRelay("");
  startApp();
  signIn();
  ASSERT_FALSE(enableAndConnect().empty());
  auto off = call("SetCloudEnabled", "[false]");
  ASSERT_TRUE(off) << off.error().message;
  // The close went out before the call answered "Disabled".
  // (A slow machine may have seen a reconnect before; the last connection is the one closed.)
  // The double records a close frame once it has read it, which may be just after the answer.
  ASSERT_TRUE(relay_.waitCloses(relay_.connections()));
  auto closes = relay_.closes();
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(static_cast<int>(closes.size()), relay_.connections());
  std::string seen;
  for (const auto& c : closes)
    seen += " #" + std::to_string(c.connection) + ":" + std::to_string(c.code) + " " + c.reason;
  EXPECT_EQ(closes.back().code, 1000) << seen;
  EXPECT_EQ(closes.back().reason, "Host shutting down");
  EXPECT_EQ(off->at("cloud").at("status"), "Disabled");
  EXPECT_EQ(lastCloudStatus(), "Disabled");
  EXPECT_FALSE(relayRecord().at("enabled").as_bool());
  // The host ID stays stored, but the local API no longer names it.
  EXPECT_FALSE(stringField(relayRecord(), "hostId").empty());
  EXPECT_EQ(app_->relay().currentCloudHostID(), "");
}

TEST_F(RelayLinkTest, SwitchingOnAFullyRegisteredHostOnlyStoresTheFlag) {
  const auto host = relay_.addHost(userId_, "h-known");
  ASSERT_TRUE(tokens_->Save(host.hostToken));
  ASSERT_TRUE(keys_->Save(cloud::base64Encode(std::string(32, '\x21'))));
  writeConfigWithRelay(R"({"enabled":false,"hostId":"h-known","ownerUserId":")" + userId_ + R"("})");
  startApp();
  EXPECT_EQ(app_->relay().currentCloudHostID(), "");
  signIn();
  auto on = call("SetCloudEnabled", "[true]");
  ASSERT_TRUE(on) << on.error().message;
  // The relay started: still connecting when the answer was made, or already online.
  const std::string status(on->at("cloud").at("status").as_string());
  EXPECT_TRUE(status == "Connecting" || status == "Online") << status;
  EXPECT_EQ(calls("/cloud/hosts/register"), 0);
  EXPECT_TRUE(relayRecord().at("enabled").as_bool());
  EXPECT_EQ(app_->relay().currentCloudHostID(), "h-known");
  EXPECT_TRUE(relay_.waitConnections(1));
}

TEST_F(RelayLinkTest, AFailedRegistrationLeavesTheRelayOffInTheFile) {
  writeConfigWithRelay("");
  startApp();
  // Signed in, but the relay does not know the session's access token.
  auto r = call("LoginAccount", R"([{"email":"ada@quobex.test","password":"correct horse"}])");
  ASSERT_TRUE(r) << r.error().message;
  const std::string error = callError("SetCloudEnabled", "[true]");
  EXPECT_FALSE(error.starts_with("(no error")) << error;
  EXPECT_EQ(calls("/cloud/hosts/register"), 1);
  EXPECT_FALSE(relayRecord().at("enabled").as_bool());
  EXPECT_FALSE(app_->relay().manager().currentSettings().enabled);
  EXPECT_EQ(relay_.connections(), 0);
}

TEST_F(RelayLinkTest, AnotherUsersSignInClearsTheBindingOnceTheIdentityIsKnown) {
  const auto host = relay_.addHost(otherId_, "h-bob");
  ASSERT_TRUE(tokens_->Save(host.hostToken));
  ASSERT_TRUE(keys_->Save(cloud::base64Encode(std::string(32, '\x21'))));
  writeConfigWithRelay(R"({"enabled":true,"hostId":"h-bob","ownerUserId":")" + otherId_ + R"("})");

  // Before any session is loaded, an emission of a signed-in state clears nothing.
  {
    auto early = App::NewApp(relayOptions());
    (void)early->GetDashboard();
    account::State ada;
    ada.isSignedIn = true;
    ada.isLoading = false;
    ada.user = account::User{.id = userId_};
    early->relay().reconcileCloudAccountBinding(ada);
    EXPECT_EQ(tokens_->text(), host.hostToken);
    EXPECT_EQ(stringField(relayRecord(), "hostId"), "h-bob");
    early->shutdown();
  }

  startApp();
  // Signed out: the binding stays.
  EXPECT_EQ(tokens_->text(), host.hostToken);
  const std::size_t before = shell_.eventsNamed("cloud-state-changed").size();
  signIn();
  EXPECT_EQ(tokens_->text(), "");
  EXPECT_EQ(keys_->text(), "");
  auto record = relayRecord();
  EXPECT_TRUE(record.at("enabled").as_bool());
  EXPECT_EQ(stringField(record, "hostId"), "");
  EXPECT_EQ(stringField(record, "ownerUserId"), "");
  EXPECT_GT(shell_.eventsNamed("cloud-state-changed").size(), before);
}

TEST_F(RelayLinkTest, LocalPhoneDecisionsReachTheRelay) {
  testing::writeAll(
      dir_ / "trusted-devices.json",
      R"([{"deviceID":")" + phone_->deviceId() +
          R"(","name":"Phone","status":"pending","firstSeen":"2025-01-01T00:00:00Z","lastSeen":"2025-01-01T00:00:00Z"}])");
  writeConfigWithRelay("");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  relay_.addApproval(bj::object{{"id", "ap1"},
                                {"hostId", hostId},
                                {"deviceId", "relay-dev-1"},
                                {"pairingId", cloud::PairingIDForClientDevice(phone_->deviceId())},
                                {"status", "pending"},
                                {"publicKey", phone_->publicKey()},
                                {"publicKeyAlgorithm", "P-256"}});
  // The host knows the relay's approvals (its own refresh after the registration may have come
  // before this one was added).
  auto refreshed = call("RefreshCloudDevices", "[]");
  ASSERT_TRUE(refreshed) << refreshed.error().message;

  // Approved locally: approved at the relay, with the data key wrapped for the phone.
  auto approved = call("ResolveTrustedDeviceApproval", R"([")" + phone_->deviceId() + R"(", true])");
  ASSERT_TRUE(approved) << approved.error().message;
  std::string journal;
  for (const auto& r : svc_->journal()) journal += r.method + " " + r.path + "\n";
  EXPECT_EQ(relay_.Approval("ap1")->at("status"), "approved") << journal << approved->at("cloud");
  auto key = relay_.deviceKey("ap1");
  ASSERT_TRUE(key);
  cloud::WrappedDataKey wrapped{
      stringField(*key, "wrappedCloudDataKey"), stringField(*key, "wrappingNonce"),
      stringField(*key, "wrappingAuthTag"),     stringField(*key, "ephemeralPublicKey"),
      stringField(*key, "wrappingAlgorithm"),   key->at("hostKeyVersion").as_int64()};
  auto unwrapped = phone_->unwrap(wrapped);
  ASSERT_TRUE(unwrapped) << unwrapped.error().message;
  EXPECT_EQ(*unwrapped, dataKey());
  // The dashboard's relay devices name the local phone.
  auto dash = call("GetDashboard", "[]");
  ASSERT_TRUE(dash) << dash.error().message;
  ASSERT_EQ(dash->at("cloudDevices").as_array().size(), 1u);
  EXPECT_EQ(dash->at("cloudDevices").as_array()[0].at("clientDeviceId").as_string(), phone_->deviceId());

  // Deleted locally: revoked at the relay first.
  auto deleted = call("DeleteTrustedDevice", R"([")" + phone_->deviceId() + R"("])");
  ASSERT_TRUE(deleted) << deleted.error().message;
  EXPECT_EQ(relay_.Approval("ap1")->at("status"), "revoked");
  EXPECT_TRUE(deleted->at("trustedDevices").as_array().empty());
}

// The relay swaps the key of a phone approved and provisioned here (the same approval announced
// again with a key of the relay's own, and a second approval of the phone with it): the data key is
// not wrapped for it, the security log names both approvals and one notice tells the person what
// to do. Removed and approved again here, the phone is trusted with the key it then brings.
TEST_F(RelayLinkTest, ARelaySwappedKeyIsWithheldUntilThePhoneIsRemovedAndApprovedAgain) {
  const std::string id = phone_->deviceId();
  testing::writeAll(
      dir_ / "trusted-devices.json",
      R"([{"deviceID":")" + id +
          R"(","name":"Ada's Phone","status":"pending","firstSeen":"2025-01-01T00:00:00Z","lastSeen":"2025-01-01T00:00:00Z"}])");
  writeConfigWithRelay("");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  auto made = testing::SimulatedPhone::create();
  ASSERT_TRUE(made) << made.error().message;
  const testing::SimulatedPhone relayOwn = *made;  // a key pair the relay holds
  const std::string pairingId = cloud::PairingIDForClientDevice(id);
  auto approval = [&](const std::string& approvalId, const std::string& status, const std::string& key) {
    return bj::object{{"id", approvalId},       {"hostId", hostId},  {"deviceId", "relay-" + approvalId},
                      {"pairingId", pairingId}, {"status", status},  {"publicKey", key},
                      {"publicKeyAlgorithm", "P-256"}};
  };
  auto announce = [&](const bj::object& a) {
    relay_.addApproval(a);
    ASSERT_TRUE(relay_.push(bj::serialize(bj::object{{"type", "approval.requested"}, {"approval", a}})));
  };
  auto unwrapped = [&](const testing::SimulatedPhone& holder, const std::string& approvalId) {
    auto key = relay_.deviceKey(approvalId);
    if (!key) return std::string();
    auto opened = holder.unwrap({stringField(*key, "wrappedCloudDataKey"), stringField(*key, "wrappingNonce"),
                                 stringField(*key, "wrappingAuthTag"), stringField(*key, "ephemeralPublicKey"),
                                 stringField(*key, "wrappingAlgorithm"), key->at("hostKeyVersion").as_int64()});
    return opened.value_or("");
  };
  const std::string ap1Key = "/cloud/hosts/" + hostId + "/approvals/ap1/device-key";
  const auto pinFile = dir_ / "relay-key-pins.json";
  auto pinned = [&] {
    return std::filesystem::exists(pinFile) && testing::readAll(pinFile).find(pairingId) != std::string::npos;
  };

  relay_.addApproval(approval("ap1", "pending", phone_->publicKey()));
  ASSERT_TRUE(call("RefreshCloudDevices", "[]"));
  ASSERT_TRUE(call("ResolveTrustedDeviceApproval", R"([")" + id + R"(", true])"));
  ASSERT_EQ(unwrapped(*phone_, "ap1"), dataKey());
  ASSERT_EQ(calls(ap1Key), 1);
  EXPECT_TRUE(pinned());
  struct stat st{};
  ASSERT_EQ(::stat(pinFile.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  auto& security = diagnostics::defaultLogger();
  security.SetEnabled(true);
  auto withheld = [&](const std::string& approvalId) {
    const auto entries = security.State().entries;
    return std::ranges::any_of(entries, [&](const diagnostics::LogEntry& e) {
      return e.level == "warning" && e.category == "security" && e.metadata.contains("approvalId") &&
             e.metadata.at("approvalId") == approvalId &&
             e.message.find("another public key") != std::string::npos;
    });
  };
  announce(approval("ap1", "approved", relayOwn.publicKey()));
  announce(approval("ap2", "approved", relayOwn.publicKey()));
  ASSERT_TRUE(testing::waitUntil([&] { return withheld("ap1") && withheld("ap2"); }));
  ASSERT_TRUE(notifier_->waitForCount(1, 10s));
  // A refresh withholds again and tells no one twice.
  ASSERT_TRUE(call("RefreshCloudDevices", "[]"));
  EXPECT_EQ(calls(ap1Key), 1);
  EXPECT_FALSE(relay_.deviceKey("ap2"));
  EXPECT_EQ(unwrapped(*phone_, "ap1"), dataKey());  // still the phone's own wrap
  ASSERT_EQ(notifier_->count(), 1u);
  const notify::Notice notice = notifier_->notices()[0];
  EXPECT_EQ(notice.title, "Phone key changed.");
  EXPECT_NE(notice.body.find("Ada's Phone"), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("remove the phone"), std::string::npos) << notice.body;
  EXPECT_NE(notice.body.find("approve it again"), std::string::npos) << notice.body;
  security.SetEnabled(false);

  // Removed here: revoked at the relay, and the pin is gone.
  ASSERT_TRUE(call("RemoveTrustedDevice", R"([")" + id + R"("])"));
  EXPECT_EQ(relay_.Approval("ap1")->at("status"), "revoked");
  EXPECT_FALSE(pinned());
  // Approved again: the key the relay now names for the phone gets the data key.
  ASSERT_TRUE(call("RequestTrustedDeviceReapproval", R"([")" + id + R"("])"));
  ASSERT_TRUE(call("ResolveTrustedDeviceApproval", R"([")" + id + R"(", true])"));
  EXPECT_EQ(relay_.Approval("ap1")->at("status"), "approved");
  EXPECT_EQ(calls(ap1Key), 2);
  EXPECT_EQ(unwrapped(relayOwn, "ap1"), dataKey());
  EXPECT_EQ(unwrapped(relayOwn, "ap2"), dataKey());
  EXPECT_TRUE(pinned());
}

// The relay hands one sealed request over again under other request IDs, before and after the
// host restarts: it runs once, every other copy is answered as a refused replay.
TEST_F(RelayLinkTest, ASealedRequestRunsOnceWhateverItsRequestIdAlsoAcrossARestart) {
  writeConfigWithRelay("");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  auto sealed = phone_->seal(dataKey(), R"({"commandId":"hello"})");
  ASSERT_TRUE(sealed) << sealed.error().message;
  auto send = [&](const std::string& requestId, const cloud::Envelope& e) {
    relay_.queueRequest(hostId, testing::sealedRequest(requestId, "run_command", e));
    EXPECT_TRUE(relay_.push(R"({"type":"request.available"})"));
    EXPECT_TRUE(testing::waitUntil([&] { return relay_.Result(requestId).has_value(); }, 10s)) << requestId;
    auto record = relay_.Result(requestId);
    if (!record) return bj::object{};
    auto opened = phone_->open(dataKey(), fromRecord(*record, "result", "encryptedResultBlob"));
    EXPECT_TRUE(opened) << opened.error().message;
    return opened ? bj::parse(*opened).as_object() : bj::object{};
  };
  auto runs = [&] {
    auto cfg = bj::parse(testing::readAll(dir_ / "config.json")).as_object();
    const auto& c = cfg.at("commands").as_array()[0].as_object();
    return c.contains("numRuns") ? c.at("numRuns").as_int64() : 0;
  };
  auto refused = [](const bj::object& answer) {
    return !answer.at("success").as_bool() && stringField(answer, "errorCode") == "request_replayed";
  };

  EXPECT_EQ(stringField(send("req-1", *sealed), "stdout"), "hello from the host");
  EXPECT_EQ(runs(), 1);
  EXPECT_TRUE(refused(send("req-2", *sealed)));
  EXPECT_EQ(relay_.Result("req-2")->at("errorCode"), "request_replayed");

  // A new host over the same data folder remembers what it opened.
  app_->shutdown();
  app_.reset();
  startApp();
  ASSERT_TRUE(relay_.waitConnections(2));
  ASSERT_TRUE(testing::waitUntil([&] { return app_->relay().manager().Snapshot().eventConnected; }));
  EXPECT_TRUE(refused(send("req-3", *sealed)));
  EXPECT_EQ(runs(), 1);
  // A request the phone seals afresh runs.
  auto again = phone_->seal(dataKey(), R"({"commandId":"hello"})");
  ASSERT_TRUE(again) << again.error().message;
  EXPECT_TRUE(send("req-4", *again).at("success").as_bool());
  EXPECT_EQ(runs(), 2);
}

// An approval event without its record (absent or null) has the host list the relay's approvals
// and apply the local decisions to them.
TEST_F(RelayLinkTest, AnApprovalEventWithoutItsRecordReconcilesWithTheRelaysList) {
  const std::string rejected = "phone-rejected-7";
  testing::writeAll(
      dir_ / "trusted-devices.json",
      R"([{"deviceID":")" + phone_->deviceId() +
          R"(","name":"Phone","status":"approved","firstSeen":"2025-01-01T00:00:00Z","lastSeen":"2025-01-01T00:00:00Z"},)" +
          R"({"deviceID":")" + rejected +
          R"(","name":"Other","status":"rejected","firstSeen":"2025-01-01T00:00:00Z","lastSeen":"2025-01-01T00:00:00Z"}])");
  writeConfigWithRelay("");
  startApp([](AppOptions& o) { o.relay.approvalRetryDelays = {0ms, 20ms, 20ms}; });
  signIn();
  const std::string hostId = enableAndConnect();
  const std::string listPath = "/cloud/hosts/" + hostId + "/approvals";
  auto& manager = app_->relay().manager();
  // The reconciliation after the registration has run and ended before the phones ask.
  ASSERT_TRUE(
      testing::waitUntil([&] { return calls(listPath) >= 1 && !manager.approvalReconciliationRunning(); }));

  const std::pair<const char*, const char*> cases[] = {{"absent", R"({"type":"approval.requested"})"},
                                                       {"null", R"({"type":"approval.requested","approval":null})"}};
  for (const auto& [name, frame] : cases) {
    SCOPED_TRACE(name);
    const std::string ok = std::string("ap-ok-") + name, no = std::string("ap-no-") + name;
    relay_.addApproval(bj::object{{"id", ok},
                                  {"hostId", hostId},
                                  {"deviceId", "relay-dev-ok"},
                                  {"pairingId", cloud::PairingIDForClientDevice(phone_->deviceId())},
                                  {"status", "pending"},
                                  {"publicKey", phone_->publicKey()},
                                  {"publicKeyAlgorithm", "P-256"}});
    relay_.addApproval(bj::object{{"id", no},
                                  {"hostId", hostId},
                                  {"deviceId", "relay-dev-no"},
                                  {"pairingId", cloud::PairingIDForClientDevice(rejected)},
                                  {"status", "pending"}});
    const int listedBefore = calls(listPath);
    ASSERT_TRUE(relay_.push(frame));
    // Approved with the data key wrapped for the phone (the upload follows the approval), denied.
    ASSERT_TRUE(testing::waitUntil([&] {
      return relay_.Approval(ok)->at("status") == "approved" && relay_.deviceKey(ok).has_value() &&
             relay_.Approval(no)->at("status") == "denied";
    })) << relay_.Approval(ok)->at("status")
        << " " << relay_.Approval(no)->at("status");
    EXPECT_GT(calls(listPath), listedBefore);
    EXPECT_FALSE(relay_.deviceKey(no));
    ASSERT_TRUE(testing::waitUntil([&] { return !manager.approvalReconciliationRunning(); }));
  }
}

TEST_F(RelayLinkTest, AnIPv4ChangeReconnectsAndAReorderDoesNothing) {
  writeConfigWithRelay("");
  startApp();
  signIn();
  ASSERT_FALSE(enableAndConnect().empty());
  ASSERT_EQ(relay_.connections(), 1);

  // The same addresses in another order: several looks later, still one connection.
  {
    std::lock_guard lock(mu_);
    ips_ = {"10.0.0.5", "192.168.1.20"};
  }
  const int seen = ticks_.count();
  ASSERT_TRUE(ticks_.waitFor(seen + 5));
  EXPECT_EQ(relay_.connections(), 1);

  const std::size_t devicesBefore = shell_.eventsNamed("cloud-devices-changed").size();
  {
    std::lock_guard lock(mu_);
    ips_ = {"10.0.0.6", "192.168.1.20"};
  }
  EXPECT_TRUE(relay_.waitConnections(2));
  EXPECT_TRUE(
      testing::waitUntil([&] { return shell_.eventsNamed("cloud-devices-changed").size() > devicesBefore; }));
  // Every look waited the monitor's 5 s.
  std::lock_guard lock(mu_);
  ASSERT_FALSE(monitorWaits_.empty());
  for (auto d : monitorWaits_) EXPECT_EQ(d, 5000ms);
}

TEST_F(RelayLinkTest, DeviceNameIsTheComputersNameUnlessItIsBlank) {
  writeConfigWithRelay("");
  startApp();
  auto name = call("DeviceName", "[]");
  ASSERT_TRUE(name) << name.error().message;
  EXPECT_EQ(name->as_string(), "desk-7");
  EXPECT_EQ(app_->relay().host().HostName(), "Living Room");
  {
    std::lock_guard lock(mu_);
    computerName_ = "  ";
  }
  EXPECT_EQ(call("DeviceName", "[]")->as_string(), "Living Room");
}

// A hand-over that reads "config.json" just before a save of the relay settings (here: before
// every save) must not revert the manager's newer settings: neither the new host ID of a
// registration nor a switch-off. A record changed by someone else is still handed over.
TEST_F(RelayLinkTest, AHandOverJustBeforeASaveKeepsTheManagersNewerSettings) {
  writeConfigWithRelay("");
  std::atomic<int> handOvers{0};
  startApp([&](AppOptions& o) {
    o.relay.beforeSettingsSaved = [&] {
      if (!app_) return;
      ++handOvers;
      app_->relay().syncCloudSettingsFromConfig();
    };
  });
  signIn();
  const std::string hostId = enableAndConnect();
  ASSERT_FALSE(hostId.empty());
  EXPECT_GT(handOvers.load(), 0);
  EXPECT_EQ(app_->relay().manager().currentSettings().hostId, hostId);
  EXPECT_EQ(stringField(relayRecord(), "hostId"), hostId);
  EXPECT_TRUE(relayRecord().at("enabled").as_bool());

  auto off = call("SetCloudEnabled", "[false]");
  ASSERT_TRUE(off) << off.error().message;
  EXPECT_EQ(off->at("cloud").at("status"), "Disabled");
  EXPECT_FALSE(app_->relay().manager().currentSettings().enabled);
  EXPECT_FALSE(relayRecord().at("enabled").as_bool());
  EXPECT_EQ(app_->relay().currentCloudHostID(), "");

  writeConfigWithRelay(R"({"enabled":false,"hostId":"h-edited","ownerUserId":")" + userId_ + R"("})");
  ASSERT_TRUE(call("GetDashboard", "[]"));
  EXPECT_EQ(app_->relay().manager().currentSettings().hostId, "h-edited");
}

// A save that carries a copy of the settings taken before a newer change (here a snapshot's new
// version, taken just before the user switches the relay off) leaves the switch-off in the file.
TEST_F(RelayLinkTest, AnOlderCopySavedLateKeepsTheSwitchOff) {
  writeConfigWithRelay("");
  std::atomic<bool> armed{false};
  startApp([&](AppOptions& o) {
    o.relay.beforeSettingsSaved = [&] {
      if (armed.exchange(false)) {
        ASSERT_TRUE(call("SetCloudEnabled", "[false]"));
      }
    };
  });
  signIn();
  ASSERT_FALSE(enableAndConnect().empty());
  armed = true;
  (void)call("UploadCloudSnapshotNow", "[]");
  EXPECT_FALSE(armed.load()) << "the upload saved no settings";
  EXPECT_FALSE(app_->relay().manager().currentSettings().enabled);
  EXPECT_FALSE(relayRecord().at("enabled").as_bool());
}

TEST_F(RelayLinkTest, ThePagesRunNowAnnouncesTheRunToTheRelay) {
  writeConfigWithRelay("");
  testing::writeAll(
      dir_ / "schedules.json",
      R"([{"id":"t1","name":"Greet","commandID":"hello","isEnabled":true,"scheduleType":"daily",)"
      R"("timeOfDayMinutes":600,"notifyOnIOSRun":true}])");
  startApp();
  signIn();
  const std::string hostId = enableAndConnect();
  ASSERT_FALSE(hostId.empty());
  auto run = call("RunSchedule", R"(["t1"])");
  ASSERT_TRUE(run) << run.error().message;
  EXPECT_TRUE(run->at("success").as_bool());
  ASSERT_TRUE(testing::waitUntil([&] { return !relay_.scheduleRunEvents(hostId).empty(); }));
  const auto event = relay_.scheduleRunEvents(hostId).front();
  EXPECT_EQ(stringField(event, "scheduleId"), "t1");
  EXPECT_EQ(stringField(event, "runSource"), "run_now");
  EXPECT_TRUE(event.at("success").as_bool());
}

// The erase of a signed-in host with the relay online: the service checks the password, the
// relay gets its offline close, and the session and the relay's secrets are gone before the quit.
TEST_F(RelayLinkTest, TheEraseTakesTheRelayOfflineAndEndsTheSession) {
  writeConfigWithRelay("");
  std::atomic<int> cleanups{0};
  startApp([&](AppOptions& o) {
    o.erase.where =
        EraseLocations{.userConfigDir = dir_ / "home/.config",
                       .webView = {.data = dir_ / "home/webkit", .cache = dir_ / "home/webkit-cache"}};
    o.erase.scheduleCleanup = [&](const std::vector<std::filesystem::path>&) -> Result<> {
      ++cleanups;
      return {};
    };
  });
  signIn();
  ASSERT_FALSE(enableAndConnect().empty());
  EXPECT_TRUE(call("RequiresLocalDataErasePassword", "[]")->as_bool());
  EXPECT_FALSE(call("VerifyLocalDataErasePassword", R"(["wrong horse"])"));
  EXPECT_EQ(callError("EraseAllLocalDataAndQuit", "[]"),
            "verify your account password again before erasing local data");
  ASSERT_TRUE(call("VerifyLocalDataErasePassword", R"(["correct horse"])"));

  auto erased = call("EraseAllLocalDataAndQuit", "[]");
  ASSERT_TRUE(erased) << erased.error().message;
  ASSERT_TRUE(relay_.waitCloses(relay_.connections()));
  const auto closes = relay_.closes();
  ASSERT_FALSE(closes.empty());
  EXPECT_EQ(closes.back().code, 1000);
  EXPECT_EQ(closes.back().reason, "Host shutting down");
  EXPECT_FALSE(call("GetAccountState", "[]")->at("isSignedIn").as_bool());
  EXPECT_EQ(tokens_->text(), "");
  EXPECT_EQ(keys_->text(), "");
  EXPECT_FALSE(
      std::filesystem::exists(dir_ / backend::NamespacedPath(backend::kCloudflare, "account-token.dat")));
  EXPECT_EQ(cleanups.load(), 1);
  // No relay or account stream comes back while the program quits.
  EXPECT_FALSE(app_->relay().manager().Snapshot().eventConnected);
}

}  // namespace
}  // namespace quobex::app
