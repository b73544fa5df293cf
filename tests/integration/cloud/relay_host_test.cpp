// The relay Manager's registration, snapshot upload and device approvals end to end on the services
// double, with the Node phone opening what the host sealed and wrapped. The event loop here is a
// minimal one (connect with the stored credentials, mark connected, claim once), enough to show that
// what registration stored opens the event stream.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <algorithm>
#include <future>
#include <mutex>

#include "cloud/approval_pending_revocations.h"
#include "cloud/approval_policy.h"
#include "cloud/base64.h"
#include "cloud/client.h"
#include "cloud/host_event_client.h"
#include "cloud/manager.h"
#include "cloud/relay_key_pins.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_phone.h"
#include "fakes/relay_routes.h"
#include "fakes/relay_stub_host.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::MemorySecretStore;
using testing::RelayModel;
using testing::ServicesDouble;
using testing::SimulatedPhone;
using testing::stringField;
namespace bj = boost::json;
using namespace std::chrono_literals;

// Gives a command whose fields derive from the id: "a" becomes "Name a" running "echo a". The kind
// is what varies between callers; buildSnapshotContent puts "sensor" entries in a list of their
// own, apart from the commands.
models::Command cmd(std::string id, std::string kind) {
  models::Command c;
  c.id = id;
  c.name = "Name " + id;
  c.command = "echo " + id;
  c.kind = std::move(kind);
  c.isEnabled = true;
  c.executionMode = "background";
  return c;
}

// Connects with the stored credentials and claims once on "connected"; ends with its Context.
void minimalEventLoop(Manager& m, const Context& ctx) {
  // With no stored credentials the loop ends at once and the relay sees no connection. A test that
  // waits for a handshake therefore needs the host ID and token to be stored first.
  auto creds = m.credentials();
  if (!creds) return;
  // The call blocks for the life of the stream, so the loop lasts as long as this one connection.
  // Its result is dropped and there is no reconnect.
  m.connector().Connect(ctx, creds->hostId, creds->hostToken, [&m](const HostEvent& e) {
    if (e.type != "connected") return;
    // Marked before the claim goes out, so a test that has seen the claim arrive can expect
    // eventConnected in the Manager's Snapshot.
    m.setEventConnected(true);
    (void)m.connector().SendClaim();
  });
}

// Members shared by the tests below. The managers are built over the same stub host and the same
// two secret stores, so a second manager finds the token and key the first one left, while its
// Settings have to be passed in afresh.
class RelayHostTest : public ::testing::Test {
 protected:
  // The constructor body runs after the members below are initialized, so relay and dir can be
  // used here although they are declared later. The access tokens map to users: a call bearing
  // "access-2" acts as user-2.
  RelayHostTest() {
    relay.addUser("access-1", "user-1");
    relay.addUser("access-2", "user-2");
    host.devices = devices::NewStore(dir / "trusted-devices.json");
  }

  // Builds a manager over the fixture's relay, stub host and stores. Nothing is registered here;
  // the initial Settings stand for what an earlier run would have saved.
  std::unique_ptr<Manager> newManager(Settings initial) {
    Manager::Options options;
    options.client = std::make_shared<Client>(svc->baseURL());
    options.connector = std::make_shared<HostEventClient>(svc->baseURL());
    options.eventLoop = minimalEventLoop;
    auto m = std::make_unique<Manager>(host, tokens, keys, "cloudflare", initial, options);
    // The second observer receives the Settings to be saved. Returning an empty Result reports the
    // save as successful. The lock is needed because the test body reads the same vector while the
    // manager may still be working.
    m->SetEventObservers({}, [this](const Settings& s) -> Result<> {
      std::lock_guard lock(savedMu);
      // Records how many snapshot uploads for this host the relay had received at the moment of
      // the save. A count of 0 beside version 1 proves that the version was stored before the
      // upload was sent.
      saved.push_back({s, svc->count("PUT", "/cloud/hosts/" + s.hostId + "/snapshot")});
      return {};
    });
    return m;
  }

  // A host the relay knows, with its token and a data key stored, enabled for user-1.
  std::unique_ptr<Manager> registeredManager() {
    // The host is added straight to the relay model, so no registration request appears in the
    // journal. The token and key go into the shared stores before the manager is made, and the key
    // is 32 bytes of 0x42, held as base64 text.
    registered = relay.addHost("user-1", "h1");
    EXPECT_TRUE(tokens->Save(registered.hostToken));
    EXPECT_TRUE(keys->Save(base64Encode(std::string(32, '\x42'))));
    return newManager(Settings{.enabled = true, .hostId = "h1", .ownerUserId = "user-1"});
  }

  // The store holds base64 and the phone needs the raw bytes. The decoded value is dereferenced
  // without a check, so call this while a valid key is stored.
  std::string dataKey() { return *base64Decode(keys->text()); }

  // Declaration order matters from here on. The relay model is built on *svc, so svc must come
  // first and be destroyed after it; likewise the stub host's callback reads commands and tasks,
  // which are declared before it.
  std::unique_ptr<ServicesDouble> svc = ServicesDouble::Start();
  RelayModel relay{*svc};
  testing::TempDir dir;
  std::vector<models::Command> commands;
  std::vector<models::ScheduledTask> tasks;
  // The callback builds the content at the time it is called, so a test can fill commands and
  // tasks after the fixture is constructed and still find them in the snapshot.
  testing::StubHost host{5, [this] { return buildSnapshotContent(commands, tasks, Time::now()); }};
  std::shared_ptr<MemorySecretStore> tokens = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> keys = std::make_shared<MemorySecretStore>();
  RelayModel::Host registered;
  // One call of the save observer: the settings as passed, and the number of snapshot PUTs already
  // journaled for their host.
  struct Saved {
    Settings settings;
    int snapshotPutsBefore = 0;
  };
  std::mutex savedMu;
  std::vector<Saved> saved;
};

TEST_F(RelayHostTest, SignInEnableRegisterConnectClaimAndFirstSnapshot) {
  // The mixed kinds and order are deliberate: "a" and "c" are commands with sensor "b" between
  // them, so both the split into lists and the order within a list can be checked below.
  commands = {cmd("a", "command"), cmd("b", "sensor"), cmd("c", "command")};
  tasks.resize(1);
  tasks[0].id = "t1";
  tasks[0].name = "Nightly";
  auto m = newManager({});

  // Despite its name, err is a result that converts to true on success, which is why it is
  // asserted true and its error is read when that fails. The state comes back beside it in both
  // cases.
  auto [state, err] = m->RegisterHost(Context::background());
  ASSERT_TRUE(err) << err.error().message;
  const std::string hostId = state.hostId;
  ASSERT_FALSE(hostId.empty());
  EXPECT_TRUE(state.enabled);
  EXPECT_TRUE(state.eligible);
  EXPECT_EQ(state.ownerUserId, "user-1");

  // The registration call: the user's token, no host-ID header on a first registration, the body.
  const auto journal = svc->journal();
  auto reg = std::ranges::find_if(journal, [](const auto& r) { return r.path == "/cloud/hosts/register"; });
  ASSERT_NE(reg, journal.end());
  EXPECT_EQ(reg->method, "POST");
  EXPECT_EQ(reg->header("Authorization"), "Bearer access-1");
  // A first registration has no host ID to send, so it is absent from the header here and from the
  // body below. The second registration further down must carry it in the header.
  EXPECT_FALSE(reg->hasHeader("X-Quobex-Cloud-Host-Id"));
  EXPECT_EQ(reg->header("Content-Type"), "application/json");
  const bj::object body = bj::parse(reg->body).as_object();
  EXPECT_EQ(stringField(body, "installId"), "install-1");
  EXPECT_EQ(stringField(body, "pairingId"), "install-1");
  EXPECT_EQ(stringField(body, "hostName"), "Quobex Host");
  EXPECT_EQ(stringField(body, "deviceName"), "desk");
  EXPECT_EQ(stringField(body, "appVersion"), "1.0.2");
  EXPECT_EQ(stringField(body, "buildNumber"), "1");
  EXPECT_FALSE(body.contains("hostId"));
  EXPECT_FALSE(body.contains("hasHostToken"));

  // The token as the relay issued it, and a data key.
  const auto relayHost = relay.findHost(hostId);
  ASSERT_TRUE(relayHost);
  // The store must hold the token exactly as the relay issued it, since the event stream and the
  // uploads authenticate with it.
  EXPECT_EQ(tokens->text(), relayHost->hostToken);
  ASSERT_TRUE(LoadKeyBytes(*keys));

  // The event stream opens with those credentials; "connected" is followed by one claim.
  ASSERT_TRUE(relay.waitConnections(1));
  const auto handshake = relay.handshakes().at(0);
  EXPECT_EQ(handshake.header("Authorization"), "Bearer " + relayHost->hostToken);
  EXPECT_EQ(handshake.header("X-Quobex-Cloud-Host-Id"), hostId);
  EXPECT_EQ(handshake.header("X-Quobex-Presence-Probe"), "1");
  // The event loop and the first upload run beside the test, so their effects are polled for.
  // Reading the claim count directly could fail just because the claim had not arrived yet.
  ASSERT_TRUE(testing::waitUntil([&] { return relay.claims() == 1; }));
  EXPECT_TRUE(testing::waitUntil([&] { return m->Snapshot().eventConnected; }));

  // Snapshot version 1, saved before it was sent, which the phone opens with the lists' counts.
  ASSERT_TRUE(testing::waitUntil([&] { return relay.lastSnapshot(hostId).has_value(); }));
  const bj::object snap = *relay.lastSnapshot(hostId);
  EXPECT_EQ(snap.at("snapshotVersion").as_int64(), 1);
  // Of the three entries, "a" and "c" count as commands and "b" as a sensor, giving 2 and 1; the
  // single task gives a schedule count of 1. The relay can read these counts without opening the
  // sealed blob.
  EXPECT_EQ(snap.at("commandCount").as_int64(), 2);
  EXPECT_EQ(snap.at("sensorCount").as_int64(), 1);
  EXPECT_EQ(snap.at("scheduleCount").as_int64(), 1);
  {
    std::lock_guard lock(savedMu);
    // Finds the earliest save that carries version 1. A later save with the same version could
    // already show one PUT, so the first match is the one that proves the order.
    auto v1 = std::ranges::find_if(saved, [](const Saved& s) { return s.settings.snapshotVersion == 1; });
    ASSERT_NE(v1, saved.end());
    EXPECT_EQ(v1->snapshotPutsBefore, 0);
  }
  auto phone = SimulatedPhone::create();
  ASSERT_TRUE(phone) << phone.error().message;
  // Positional initialization: blob, nonce, authentication tag, algorithm, then encryption
  // version. The first four are strings, so a swapped pair would still compile and fail later when
  // the phone opens the envelope.
  Envelope e{stringField(snap, "encryptedSnapshotBlob"), stringField(snap, "snapshotNonce"),
             stringField(snap, "snapshotAuthTag"), stringField(snap, "snapshotAlgorithm"),
             snap.at("snapshotEncryptionVersion").as_int64()};
  auto opened = phone->open(dataKey(), e);
  ASSERT_TRUE(opened) << opened.error().message;
  const bj::object plain = bj::parse(*opened).as_object();
  // The version is also inside the sealed text, so the phone can read it from content the host
  // sealed and not just from the field beside the blob.
  EXPECT_EQ(plain.at("snapshotVersion").as_int64(), 1);
  EXPECT_EQ(plain.at("commands").as_array().size(), 2u);
  EXPECT_EQ(plain.at("sensors").as_array().size(), 1u);
  EXPECT_EQ(plain.at("schedules").as_array().size(), 1u);
  // Index 1 is "c", because "b" went to the sensors list and the remaining commands kept their
  // order.
  EXPECT_EQ(stringField(plain.at("commands").as_array()[1].as_object(), "id"), "c");

  // Registering again reuses the host ID, says a token is held, and keeps the version going.
  auto again = m->RegisterHost(Context::background());
  ASSERT_TRUE(again.second) << again.second.error().message;
  EXPECT_EQ(again.first.hostId, hostId);
  auto regs = svc->journal();
  // Works on a copy of the journal, dropping the other calls so that regs[0] is the first
  // registration and regs[1] the repeated one.
  std::erase_if(regs, [](const auto& r) { return r.path != "/cloud/hosts/register"; });
  ASSERT_EQ(regs.size(), 2u);
  EXPECT_EQ(regs[1].header("X-Quobex-Cloud-Host-Id"), hostId);
  EXPECT_EQ(bj::parse(regs[1].body).as_object().at("hasHostToken").as_bool(), true);
  // The version goes on from 1 to 2 because the host ID stayed the same. Polling on the number
  // matters, since the version 1 snapshot is already there and a check for presence would pass at
  // once.
  ASSERT_TRUE(testing::waitUntil([&] {
    auto s = relay.lastSnapshot(hostId);
    return s && s->at("snapshotVersion").as_int64() == 2;
  }));
}

TEST_F(RelayHostTest, RegistrationRefusalsAndAnotherUsersBinding) {
  // The first half refuses before any request is made: the status reads "Signed out" and the count
  // of registration calls stays 0.
  host.signedIn = false;
  auto m = newManager({});
  auto [out, err] = m->RegisterHost(Context::background());
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().message, "sign in before registering cloud");
  EXPECT_EQ(out.status, "Signed out");
  EXPECT_EQ(svc->count("POST", "/cloud/hosts/register"), 0);

  // user-1's binding, signed in as user-2: the old secrets go, a new key and registration follow.
  host.signedIn = true;
  // The earlier manager is destroyed before registeredManager writes new secrets, so two managers
  // are not working on the same stores at once.
  m.reset();
  m = registeredManager();
  const std::string oldKey = keys->text();
  // The user and the access token have to change together. The relay derives the owner from
  // "access-2", while the manager compares the signed-in user with the stored ownerUserId, still
  // user-1.
  host.setUser("user-2");
  host.accessToken = "access-2";
  auto [state, ok] = m->RegisterHost(Context::background());
  ASSERT_TRUE(ok) << ok.error().message;
  EXPECT_EQ(state.ownerUserId, "user-2");
  // user-2 gets a host of its own instead of taking over h1, and the data key is replaced too, so
  // what was sealed under user-1's key is not readable with the new one.
  EXPECT_NE(state.hostId, "h1");
  EXPECT_NE(keys->text(), oldKey);
  EXPECT_EQ(tokens->text(), relay.findHost(state.hostId)->hostToken);
}

TEST_F(RelayHostTest, QuotaFollowsRegistrationAndRemoval) {
  // Starts at 2 used of 5 with 3 remaining. Registering one host moves this to 3 used and 2
  // remaining, which is the order used, limit, remaining in the HostQuota compared below.
  relay.setQuota(bj::object{{"used", 2}, {"limit", 5}, {"remaining", 3}});
  auto m = newManager({});
  ASSERT_TRUE(m->RefreshHostQuota(Context::background()));
  auto [state, err] = m->RegisterHost(Context::background());
  ASSERT_TRUE(err) << err.error().message;
  ASSERT_TRUE(state.hostQuota);
  EXPECT_EQ(*state.hostQuota, (HostQuota{3, 5, 2}));

  // The quota refresh after removal fails: the lowered count stays.
  svc->script("GET", "/cloud/hosts", testing::Scripted::json(502, "bad gateway"));
  auto [removed, rerr] = m->RemoveFromCloudAccount(Context::background());
  ASSERT_TRUE(rerr) << rerr.error().message;
  EXPECT_TRUE(relay.findHost(state.hostId)->revoked);
  EXPECT_FALSE(removed.enabled);
  EXPECT_TRUE(removed.hostId.empty());
  EXPECT_FALSE(removed.hostTokenStored);
  EXPECT_FALSE(removed.encryptionConfigured);
  ASSERT_TRUE(removed.hostQuota);
  EXPECT_EQ(*removed.hostQuota, (HostQuota{2, 5, 3}));
}

// Contrasts two ways of dropping the host ID and token. Disconnect turns the relay off but leaves
// the data key; ClearAccountBinding deletes the key as well and leaves the relay enabled.
TEST_F(RelayHostTest, DisconnectKeepsTheDataKeyAndClearingKeepsEnabled) {
  auto m = registeredManager();
  const State d = m->Disconnect(Context::background());
  EXPECT_FALSE(d.enabled);
  EXPECT_TRUE(d.hostId.empty());
  EXPECT_TRUE(tokens->text().empty());
  EXPECT_TRUE(LoadKeyBytes(*keys));

  m.reset();
  // The first half erased the token, so the host is set up again with a fresh token and the same
  // key bytes before the second operation is tried.
  m = registeredManager();
  auto [c, err] = m->ClearAccountBinding(Context::background());
  ASSERT_TRUE(err);
  EXPECT_TRUE(c.enabled);
  EXPECT_TRUE(c.hostId.empty());
  EXPECT_TRUE(tokens->text().empty());
  EXPECT_TRUE(keys->text().empty());
}

TEST_F(RelayHostTest, ReRegistrationKeepsOrResetsByHostID) {
  // Sets up the same state as registeredManager, written out because this test needs a starting
  // snapshotVersion of 4, which that helper does not set.
  registered = relay.addHost("user-1", "h1");
  ASSERT_TRUE(tokens->Save(registered.hostToken));
  ASSERT_TRUE(keys->Save(base64Encode(std::string(32, '\x42'))));
  auto m =
      newManager(Settings{.enabled = true, .hostId = "h1", .ownerUserId = "user-1", .snapshotVersion = 4});
  CloudDeviceApproval a;
  a.id = "ap1";
  a.hostId = "h1";
  // Seeds the cache directly so that keeping or dropping it is visible as a count of 1 or 0.
  m->setApprovals({a});

  // The same host ID and no token in the reply: the stored token, the cache and the version stay.
  svc->script("POST", "/cloud/hosts/register",
              testing::Scripted::json(200, R"({"host":{"id":"h1"},"hostToken":" "})"));
  auto same = m->RegisterHost(Context::background());
  ASSERT_TRUE(same.second) << same.second.error().message;
  EXPECT_EQ(tokens->text(), registered.hostToken);
  EXPECT_EQ(m->cachedApprovals(), 1u);
  ASSERT_TRUE(testing::waitUntil([&] { return relay.lastSnapshot("h1").has_value(); }));
  // The stored version 4 continues to 5, as the host ID did not change.
  EXPECT_EQ(relay.lastSnapshot("h1")->at("snapshotVersion").as_int64(), 5);

  // A new host ID drops the cache and starts the versions again.
  const auto h2 = relay.addHost("user-1", "h2");
  svc->script("POST", "/cloud/hosts/register",
              testing::Scripted::json(200, R"({"host":{"id":"h2"},"hostToken":")" + h2.hostToken + R"("})"));
  auto moved = m->RegisterHost(Context::background());
  ASSERT_TRUE(moved.second) << moved.second.error().message;
  EXPECT_EQ(moved.first.hostId, "h2");
  EXPECT_EQ(m->cachedApprovals(), 0u);
  ASSERT_TRUE(testing::waitUntil([&] { return relay.lastSnapshot("h2").has_value(); }));
  // Versions are counted per host, so h2 begins at 1 although h1 had reached 5.
  EXPECT_EQ(relay.lastSnapshot("h2")->at("snapshotVersion").as_int64(), 1);
}

TEST_F(RelayHostTest, DeleteSecretsTriesBothAndJoinsTheFailures) {
  auto m = registeredManager();
  tokens->deleteError = "token file is busy";
  keys->deleteError = "key file is busy";
  auto r = m->DeleteSecrets();
  ASSERT_FALSE(r);
  // Both deletions were attempted: the two messages are joined by a newline, the token's first.
  EXPECT_EQ(r.error().message, "token file is busy\nkey file is busy");
  tokens->deleteError.reset();
  // Only the key store still fails now. The call as a whole reports failure, yet the token is
  // gone, so a caller must not read a failed result as meaning that nothing was deleted.
  ASSERT_FALSE(m->DeleteSecrets());
  EXPECT_TRUE(tokens->text().empty());
}

// ---- Phone access -----------------------------------------------------------------------------

class PhoneAccessTest : public RelayHostTest {
 protected:
  // Runs for each test below, which therefore starts with a registered host h1 and a phone with
  // its own key pair. A fatal assertion here keeps the test body from running without a phone.
  void SetUp() override {
    auto p = SimulatedPhone::create();
    ASSERT_TRUE(p) << p.error().message;
    phone = std::move(*p);
    m = registeredManager();
  }

  void checkInPhone(const std::string& status) { CheckIn(phone->deviceId(), status); }
  void CheckIn(const std::string& deviceId, const std::string& status) {
    // A new phone is pending after check-in, so that status needs no further call; other statuses
    // are set as a separate decision.
    ASSERT_TRUE(host.devices->CheckIn({.deviceID = deviceId, .name = "Phone"}, "127.0.0.1", "API Key 1",
                                      false, Time::now()));
    if (status != "pending") {
      ASSERT_TRUE(host.devices->SetStatus(deviceId, status));
    }
  }

  void addApproval(const std::string& status) {
    // The relay's deviceId "dev-1" differs from the ID the phone gives the host. The pairingId,
    // derived from the phone's own ID, is what ties the approval to the local entry. Adding "ap1"
    // again replaces the earlier record, which later tests rely on.
    relay.addApproval(bj::object{{"id", "ap1"},
                                 {"hostId", "h1"},
                                 {"deviceId", "dev-1"},
                                 {"pairingId", PairingIDForClientDevice(phone->deviceId())},
                                 {"status", status},
                                 {"publicKey", phone->publicKey()},
                                 {"publicKeyAlgorithm", "P-256"}});
  }

  // Sums the three decision endpoints, so an expected 0 rules out a wrong decision as well as a
  // repeated one.
  int decisionCalls() {
    int n = 0;
    for (const char* verb : {"approve", "deny", "revoke"})
      n += svc->count("POST", std::string("/cloud/hosts/h1/approvals/ap1/") + verb);
    return n;
  }

  // The key the relay holds for ap1, opened by the phone.
  std::string phoneKey() {
    auto stored = relay.deviceKey("ap1");
    // An empty string stands for no stored key, so comparing the result with dataKey() fails
    // cleanly when nothing was uploaded.
    if (!stored) return {};
    EXPECT_EQ(stringField(*stored, "deviceId"), "dev-1");
    // Positional again, with five strings in a row: wrapped key, nonce, tag, ephemeral public key
    // and algorithm, then the host key version.
    WrappedDataKey w{stringField(*stored, "wrappedCloudDataKey"), stringField(*stored, "wrappingNonce"),
                     stringField(*stored, "wrappingAuthTag"),     stringField(*stored, "ephemeralPublicKey"),
                     stringField(*stored, "wrappingAlgorithm"),   stored->at("hostKeyVersion").as_int64()};
    auto key = phone->unwrap(w);
    EXPECT_TRUE(key) << key.error().message;
    return key.value_or("");
  }

  // Optional because the phone is created in SetUp. The manager is declared after it in the
  // derived class, so it is destroyed first, while the stub host, stores and relay of the base
  // fixture still exist.
  std::optional<SimulatedPhone> phone;
  std::unique_ptr<Manager> m;
};

TEST_F(PhoneAccessTest, ApprovedLocallyIsApprovedWithAKeyThePhoneUnwraps) {
  checkInPhone("approved");
  addApproval("pending");
  // One refresh does the whole job: it lists the approval, matches it to the locally approved
  // phone, approves it at the relay and uploads the wrapped key. The returned list already shows
  // the outcome.
  auto list = m->RefreshCloudApprovals(Context::background());
  ASSERT_TRUE(list) << list.error().message();
  EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), "approved");
  EXPECT_EQ(phoneKey(), dataKey());
  ASSERT_EQ(list->size(), 1u);
  EXPECT_EQ((*list)[0].keyProvisioningStatus, "ready");
  EXPECT_EQ((*list)[0].hostKeyVersion, 1);
  EXPECT_EQ(m->Snapshot().pendingApprovalCount, 0);
}

TEST_F(PhoneAccessTest, LocalDecisionsTable) {
  struct Case {
    const char* local;  // "" for a phone the host does not know
    const char* relayBefore;
    const char* relayAfter;
    int calls;
  };
  // A decision is sent where the local status and the relay's can be reconciled: rejected turns
  // pending into denied, and removed turns approved into revoked. The other four pairs must leave
  // the relay untouched, with 0 calls.
  const Case cases[] = {
      {"rejected", "pending", "denied", 1}, {"removed", "approved", "revoked", 1},
      {"pending", "pending", "pending", 0}, {"", "pending", "pending", 0},
      {"removed", "pending", "pending", 0}, {"rejected", "approved", "approved", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.local) + " / " + c.relayBefore);
    // A new store for each pair, for example "devices-rejectedpending.json", keeps one case's
    // phone status from leaking into the next. The journal is cleared for the same reason, as the
    // call counts are per case.
    host.devices = devices::NewStore(dir / (std::string("devices-") + c.local + c.relayBefore + ".json"));
    svc->clearJournal();
    // Tests the first character, so the empty string skips the check-in and leaves the phone
    // unknown to the host.
    if (*c.local) checkInPhone(c.local);
    addApproval(c.relayBefore);
    // An approved approval already holding its key is not provisioned again.
    if (std::string(c.relayBefore) == "approved") {
      auto a = *relay.Approval("ap1");
      // Upper case on purpose: the comparison with "ready" has to ignore case, or the key would
      // count as not yet provisioned.
      a["keyProvisioningStatus"] = "READY";
      relay.addApproval(a);
    }
    auto list = m->RefreshCloudApprovals(Context::background());
    ASSERT_TRUE(list) << list.error().message();
    EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), c.relayAfter);
    EXPECT_EQ(decisionCalls(), c.calls);
    EXPECT_FALSE(relay.deviceKey("ap1"));
  }
}

// The relay's "approved", with a public key the host has never seen, gets the data key only for a
// phone approved here, however the host hears of it; otherwise the key is withheld with a security
// warning naming the approval.
TEST_F(PhoneAccessTest, TheDataKeyGoesOnlyToAPhoneApprovedHere) {
  auto& log = diagnostics::defaultLogger();
  log.SetEnabled(true);
  // Searches by approval ID because the default logger is shared and its entries pile up over the
  // cases. The check for the key comes before at(), which would throw on an entry without that
  // metadata.
  auto logged = [&](const std::string& level, const std::string& id) {
    return std::ranges::any_of(log.State().entries, [&](const diagnostics::LogEntry& e) {
      return e.level == level && e.category == "security" && e.metadata.contains("approvalId") &&
             e.metadata.at("approvalId") == id;
    });
  };
  int n = 0;
  for (const std::string path : {"refresh", "event", "approve"}) {
    for (const std::string local : {"", "pending", "rejected", "removed", "approved"}) {  // "": unknown
      SCOPED_TRACE(path + " / " + local);
      // The counter gives fresh IDs to the 15 combinations, ap-1 to ap-15, so neither a log entry
      // nor a cached approval from an earlier case can satisfy a later check.
      const std::string id = "ap-" + std::to_string(++n), deviceId = "phone-" + std::to_string(n);
      host.devices = devices::NewStore(dir / ("devices-" + id + ".json"));
      if (!local.empty()) CheckIn(deviceId, local);
      CloudDeviceApproval a{.id = id,
                            .hostId = "h1",
                            .deviceId = "dev-" + id,
                            .pairingId = PairingIDForClientDevice(deviceId),
                            .status = "approved",
                            .publicKey = phone->publicKey(),
                            .publicKeyAlgorithm = "P-256"};
      relay.addApproval(bj::parse(json::encode(a)).as_object());
      // Three ways in to the same rule: listing from the relay, an approval announced as an event,
      // and a user's explicit "approve" for that ID. The last one succeeds as a call even when the
      // key is withheld.
      if (path == "refresh") {
        auto r = m->RefreshCloudApprovals(Context::background());
        ASSERT_TRUE(r) << r.error().message();
      } else if (path == "event") {
        m->handleApprovalEvent(Context::background(), a);
      } else {
        auto r = m->ResolveApproval(Context::background(), id, "approve");
        ASSERT_TRUE(r) << r.error().message();
      }
      const bool approvedHere = local == "approved";
      EXPECT_EQ(relay.deviceKey(id).has_value(), approvedHere);
      const auto cached = m->CloudApprovals();
      auto it = std::ranges::find(cached, id, &CloudDeviceApproval::id);
      ASSERT_NE(it, cached.end());
      EXPECT_EQ(it->keyProvisioningStatus == "ready", approvedHere);
      // Every phone left approved at the relay without the key is named (a removed one is revoked).
      const bool withheld = !approvedHere && stringField(*relay.Approval(id), "status") == "approved";
      // For a removed phone the approval may end up revoked, and then no warning is expected. That
      // is why the expectation uses the relay's final status and not just the local one.
      EXPECT_EQ(logged("warning", id), withheld);
      EXPECT_EQ(logged("success", id), approvedHere);
    }
  }
  // The logger outlives this test, so it is switched off again for those that follow.
  log.SetEnabled(false);
}

// The pin is kept in its file: a manager started afresh over it still withholds the data key from
// another key for the phone. A pin file that cannot be read provisions no phone at all.
TEST_F(PhoneAccessTest, APinnedKeyOutlivesTheManagerAndAnUnreadablePinFileProvisionsNothing) {
  const auto file = dir / "relay-key-pins.json";
  const std::string keyPath = "/cloud/hosts/h1/approvals/ap1/device-key";
  checkInPhone("approved");
  addApproval("pending");
  // Set before the first refresh, since that is when the phone's key is pinned and written to the
  // file.
  m->setRelayKeyPins(std::make_shared<RelayKeyPins>(file));
  ASSERT_TRUE(m->RefreshCloudApprovals(Context::background()));
  ASSERT_EQ(phoneKey(), dataKey());
  ASSERT_EQ(svc->count("PUT", keyPath), 1);
  // A separate RelayKeyPins reads the pin back from disk. It is stored under the pairing ID, and
  // the fingerprint is taken over the decoded key bytes, not the base64 text.
  EXPECT_EQ(RelayKeyPins(file).pinned(PairingIDForClientDevice(phone->deviceId())).value_or(""),
            relayKeyFingerprint(*base64Decode(phone->publicKey())));

  auto other = SimulatedPhone::create();
  ASSERT_TRUE(other) << other.error().message;
  auto swapped = *relay.Approval("ap1");
  swapped["publicKey"] = other->publicKey();
  // Clearing the status makes the approval look as if it still needs a key. Without this the
  // refresh could skip it as ready and the pin would not be tested.
  swapped["keyProvisioningStatus"] = "";
  relay.addApproval(swapped);
  m.reset();
  m = newManager(Settings{.enabled = true, .hostId = "h1", .ownerUserId = "user-1"});
  m->setRelayKeyPins(std::make_shared<RelayKeyPins>(file));
  ASSERT_TRUE(m->RefreshCloudApprovals(Context::background()));
  // The count still includes the first upload, so 1 means no second one. The original phone can
  // still unwrap the stored key, which shows it was not replaced by one wrapped for the other
  // phone.
  EXPECT_EQ(svc->count("PUT", keyPath), 1);
  EXPECT_EQ(phoneKey(), dataKey());
  EXPECT_NE(m->CloudApprovals()[0].keyProvisioningStatus, "ready");

  testing::writeAll(file, "{not json");
  m->setRelayKeyPins(std::make_shared<RelayKeyPins>(file));
  // The original key is put back so that the unreadable file is the sole obstacle. The refresh
  // must then fail instead of treating the phone as new and pinning it again, and the file must
  // keep its bytes.
  swapped["publicKey"] = phone->publicKey();
  relay.addApproval(swapped);
  auto r = m->RefreshCloudApprovals(Context::background());
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().message().find("cannot decode relay key pins"), std::string::npos) << r.error().message();
  EXPECT_EQ(svc->count("PUT", keyPath), 1);
  EXPECT_EQ(testing::readAll(file), "{not json");
}

TEST_F(PhoneAccessTest, RevokeRacingAGatedApproveEndsRevoked) {
  checkInPhone("approved");
  addApproval("pending");
  auto gate = std::make_shared<testing::Gate>();
  // The approve request is held at the gate and then handled by the relay as usual, which leaves
  // time to start a revocation while it is in flight.
  svc->script("POST", "/cloud/hosts/h1/approvals/ap1/approve", testing::Scripted::passThrough(gate));
  auto approving =
      std::async(std::launch::async, [&] { return m->RefreshCloudApprovals(Context::background()); });
  ASSERT_TRUE(gate->waitArrived(1));

  // The user deletes the phone while the approve is at the relay.
  ASSERT_TRUE(host.devices->Delete(phone->deviceId()));
  auto revoking = std::async(std::launch::async, [&] {
    return m->RevokeApprovalsForClientDevice(Context::background(), phone->deviceId());
  });
  // Waiting until the revocation is queued gives the next check its meaning: with no revoke call
  // sent yet, the second thread is known to be held back by the approve and not merely slow to
  // start.
  ASSERT_TRUE(testing::waitUntil([&] { return m->revokesWaiting() == 1; }));
  EXPECT_EQ(svc->count("POST", "/cloud/hosts/h1/approvals/ap1/revoke"), 0);
  gate->release();

  // Both results are collected before either is asserted, so a failure does not leave the test
  // early with a thread still using the manager.
  auto approved = approving.get();
  auto revoked = revoking.get();
  ASSERT_TRUE(approved) << approved.error().message();
  ASSERT_TRUE(revoked) << revoked.error().message();
  EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), "revoked");
  EXPECT_EQ(svc->count("POST", "/cloud/hosts/h1/approvals/ap1/revoke"), 1);
  const auto cached = m->CloudApprovals();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].status, "revoked");
}

TEST_F(PhoneAccessTest, DeletionWhileTheRelayWasOffIsRevokedAtTheNextRun) {
  checkInPhone("approved");
  addApproval("approved");
  const auto file = dir / "pending-revocations.json";
  const std::string token = tokens->text();

  // The relay is off (no host token): the phone is deleted and its revocation waits on disk.
  m.reset();
  // The token was copied above because it is deleted here to make the relay ineligible, and the
  // same one must be restored for the second run.
  ASSERT_TRUE(tokens->Delete());
  m = newManager(Settings{.enabled = true, .hostId = "h1", .ownerUserId = "user-1"});
  m->setPendingRevocations(std::make_shared<PendingRevocations>(file));
  ASSERT_TRUE(host.devices->Delete(phone->deviceId()));
  // The call reports failure because the relay could not be told, but the revocation has been
  // written to the file. The phone is already gone from the device store, so that file is what
  // remembers it.
  EXPECT_FALSE(m->RevokeApprovalsForClientDevice(Context::background(), phone->deviceId()));
  EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), "approved");

  // After a restart with the relay eligible, the first reconciliation revokes it.
  m.reset();
  ASSERT_TRUE(tokens->Save(token));
  m = newManager(Settings{.enabled = true, .hostId = "h1", .ownerUserId = "user-1"});
  m->setPendingRevocations(std::make_shared<PendingRevocations>(file));
  // Evaluate comes first so the runtime counts as eligible before the reconciliation is started;
  // that work runs in the background, hence the polling below.
  ASSERT_TRUE(m->Evaluate(Context::background()).eligible);
  m->ReconcileApprovalsAfterRegistration();
  ASSERT_TRUE(testing::waitUntil([&] { return stringField(*relay.Approval("ap1"), "status") == "revoked"; }));
  // The list is read from disk by a new object in each poll, so this checks that the finished
  // revocation left the file and not just memory.
  EXPECT_TRUE(testing::waitUntil([&] { return PendingRevocations(file).List().empty(); }));
}

TEST_F(PhoneAccessTest, ApprovalEventForAnApprovedPhoneApprovesAndProvisions) {
  checkInPhone("approved");
  addApproval("pending");
  // The event carries neither a public key nor the relay's device ID. The key must be wrapped for
  // the one the relay holds, so the handler has to take these from the relay's record.
  CloudDeviceApproval announced;
  announced.id = "ap1";
  announced.hostId = "h1";
  announced.pairingId = PairingIDForClientDevice(phone->deviceId());
  announced.status = "pending";
  m->handleApprovalEvent(Context::background(), announced);
  EXPECT_EQ(svc->count("POST", "/cloud/hosts/h1/approvals/ap1/approve"), 1);
  EXPECT_EQ(phoneKey(), dataKey());
  const auto cached = m->CloudApprovals();
  ASSERT_EQ(cached.size(), 1u);
  EXPECT_EQ(cached[0].status, "approved");
  EXPECT_EQ(cached[0].keyProvisioningStatus, "ready");
  EXPECT_EQ(cached[0].hostKeyVersion, 1);
}

TEST_F(PhoneAccessTest, ApprovedPhoneWithoutAUsableKeyStaysWithoutOne) {
  checkInPhone("approved");
  addApproval("approved");
  auto a = *relay.Approval("ap1");
  // A key with another algorithm is handled as though there were none, hence the "missing"
  // message. The refresh fails, no data key is uploaded, and the relay's approval is left as it
  // was.
  a["publicKeyAlgorithm"] = "P-384";
  relay.addApproval(a);
  auto r = m->RefreshCloudApprovals(Context::background());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "cloud device public key is missing");
  EXPECT_FALSE(relay.deviceKey("ap1"));
  EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), "approved");
}

TEST_F(PhoneAccessTest, CacheFollowsTheHostAndCountsPending) {
  relay.addApproval(bj::object{{"id", "p1"}, {"hostId", "h1"}, {"status", "pending"}});
  relay.addApproval(bj::object{{"id", "p2"}, {"hostId", "h1"}, {"status", "Pending"}, {"deviceId", "dev-2"}});
  ASSERT_TRUE(m->RefreshCloudApprovals(Context::background()));
  EXPECT_EQ(m->Snapshot().pendingApprovalCount, 1);  // a refresh counts lower-case "pending" only

  // A cached approval of an earlier registration is refused, and the next refresh drops it.
  CloudDeviceApproval old;
  old.id = "old";
  old.hostId = "h0";
  old.status = "pending";
  // Replaces the whole cache, so p1 and p2 are gone until the next refresh. The approval of h0 is
  // refused because the manager is registered as h1.
  m->setApprovals({old});
  auto refused = m->ResolveApproval(Context::background(), "old", "deny");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(),
            "cloud device approval belongs to a previous host registration; refresh cloud devices");
  // p1 is not in the cache at this point, yet the error concerns the action, so an unsupported
  // verb is rejected before the approval is looked up.
  auto unknown = m->ResolveApproval(Context::background(), "p1", "maybe");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().message(), "unsupported cloud approval action");
  ASSERT_TRUE(m->RefreshCloudApprovals(Context::background()));
  EXPECT_EQ(m->cachedApprovals(), 2u);

  // A resolution counts "Pending" too; deleting a phone drops its approvals from the count.
  ASSERT_TRUE(m->ResolveApproval(Context::background(), "p1", "deny"));
  // p1 is now denied and p2 is "Pending", so the count of 1 is p2 here, whereas after the refresh
  // it was p1.
  EXPECT_EQ(m->Snapshot().pendingApprovalCount, 1);
  // Takes the relay's device ID. Removing dev-2 drops p2 from the cache, leaving the denied p1:
  // one entry and nothing pending.
  ASSERT_TRUE(m->DeleteDevice(Context::background(), "dev-2"));
  EXPECT_EQ(relay.deletedDevices(), (std::vector<std::string>{"dev-2"}));
  EXPECT_EQ(m->Snapshot().pendingApprovalCount, 0);
  EXPECT_EQ(m->cachedApprovals(), 1u);
}

TEST_F(PhoneAccessTest, ReconciliationTriesThreeTimesThenStops) {
  // Four failures are scripted though three attempts are expected. With just three, a fourth
  // attempt would reach the relay model and succeed; the count of 3 below shows that the retries
  // end by their own limit.
  for (int i = 0; i < 4; ++i)
    svc->script("GET", "/cloud/hosts/h1/approvals", testing::Scripted::json(502, "down"));
  // One delay per attempt: the first runs at once, the second after 20 ms and the third after 50
  // ms. The waits also keep the run active while the second schedule call is refused.
  m->setApprovalRetryDelays({0ms, 20ms, 50ms});
  EXPECT_FALSE(m->scheduleApprovalReconciliation());  // not while the runtime is stopped
  ASSERT_TRUE(m->Evaluate(Context::background()).eligible);
  ASSERT_TRUE(m->scheduleApprovalReconciliation());
  EXPECT_FALSE(m->scheduleApprovalReconciliation());  // one at a time
  ASSERT_TRUE(testing::waitUntil([&] { return !m->approvalReconciliationRunning(); }));
  EXPECT_EQ(svc->count("GET", "/cloud/hosts/h1/approvals"), 3);
  EXPECT_EQ(m->Snapshot().status, "Offline");
}

TEST_F(PhoneAccessTest, ALocalApprovalIsCarriedToTheRelay) {
  checkInPhone("pending");
  addApproval("pending");
  // Succeeds without sending a decision, as a phone still pending here gives the relay nothing to
  // be told.
  ASSERT_TRUE(m->ReconcileLocalTrustedDevice(Context::background(), phone->deviceId()));
  EXPECT_EQ(decisionCalls(), 0);  // still pending locally

  ASSERT_TRUE(host.devices->SetStatus(phone->deviceId(), "approved"));
  // The spaces around the ID are trimmed before the lookup. An ID that is blank after trimming is
  // an error, as the last call shows.
  ASSERT_TRUE(m->ReconcileLocalTrustedDevice(Context::background(), " " + phone->deviceId() + " "));
  EXPECT_EQ(stringField(*relay.Approval("ap1"), "status"), "approved");
  EXPECT_EQ(phoneKey(), dataKey());
  auto blank = m->ReconcileLocalTrustedDevice(Context::background(), "  ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().message(), "client device id is required");
}

}  // namespace
}  // namespace quobex::cloud
