/*
 * Drives the cloud Manager through sign-in, settings, stored secrets and relay errors, and checks
 * the state it reports against what it runs. Evaluate decides from these inputs whether the host
 * is eligible, then starts or stops the event loop to match. The fixture puts in-memory stores, a
 * stub host and an event loop that just waits for cancellation in place of the real ones. Tests
 * set the connected flag by hand, since the fake connector never connects.
 */
#include "cloud/manager.h"

#include <gtest/gtest.h>

#include <atomic>
#include <barrier>
#include <future>
#include <thread>

#include "cloud/base64.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_stub_host.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::MemorySecretStore;
using namespace std::chrono_literals;

// Stands for a relay that is never reached. Connect blocks until its context is cancelled, and
// both sends report that there is no connection.
class FakeConnector : public HostEventConnector {
 public:
  CallError Connect(const Context& ctx, std::string_view, std::string_view, const Handler&) override {
    ctx.wait();
    // The context is done once the wait returns, so its error is set and can be dereferenced.
    return *ctx.err();
  }
  void Disconnect() override { ++disconnects; }
  Result<> SendClaim() override { return fail(std::string(kNotConnected)); }
  Result<> SendStatistics(std::string_view, int64_t) override { return fail(std::string(kNotConnected)); }
  // Atomic because the manager may disconnect from a thread other than the one reading the count.
  std::atomic<int> disconnects{0};
};

class ManagerTest : public ::testing::Test {
 protected:
  ManagerTest() {
    // Signed out and without a user until a test says otherwise.
    host.signedIn = false;
    host.setUser("");
    build({});
  }

  void build(Settings initial) {
    // The old manager goes first, so its loop is not left running beside the new one on the same
    // stores and counters.
    manager.reset();
    Manager::Options options;
    options.baseURL = "http://127.0.0.1:9";
    options.connector = connector;
    // Takes the place of the real loop. Because it stays until cancelled, the two counters show
    // how many loops were started and how many have ended.
    options.eventLoop = [this](Manager&, const Context& ctx) {
      ++loopsStarted;
      ctx.wait();
      ++loopsEnded;
    };
    manager = std::make_unique<Manager>(host, tokens, keys, "cloudflare", initial, options);
  }

  // Everything eligibility asks for, for user-1.
  void makeEligible() {
    host.signedIn = true;
    host.setUser("user-1");
    // A failed ASSERT in a helper leaves the helper and not the test, so the calling test would go
    // on with an incomplete setup.
    ASSERT_TRUE(tokens->Save("host-token"));
    ASSERT_TRUE(keys->Save(base64Encode(std::string(32, 'k'))));
    manager->UpdateSettings({true, "host-1", "user-1", 0, 2, 30});
  }

  testing::StubHost host;
  std::shared_ptr<FakeConnector> connector = std::make_shared<FakeConnector>();
  std::shared_ptr<MemorySecretStore> tokens = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> keys = std::make_shared<MemorySecretStore>();
  std::atomic<int> loopsStarted{0};
  std::atomic<int> loopsEnded{0};
  // Declared last so that it is destroyed first, while the host, the stores and the counters its
  // loop uses still exist.
  std::unique_ptr<Manager> manager;
};

TEST_F(ManagerTest, ANewManagerIsSignedOutAndStartsNothing) {
  build({true, "h1", "", -4, 0, 0});
  const State s = manager->Snapshot();
  EXPECT_EQ(s.status, "Signed out");
  EXPECT_EQ(s.transport, "event");
  EXPECT_EQ(s.backendMode, "cloudflare");
  EXPECT_FALSE(s.eligible);
  EXPECT_TRUE(s.enabled);
  EXPECT_EQ(s.hostId, "h1");
  EXPECT_EQ(loopsStarted, 0);
  EXPECT_FALSE(manager->FullEventStreamActive());
  // The host ID alone makes "registered" true here, although no token is stored and nobody is
  // signed in. Ownership is reported separately and is false, because the registration names no
  // user.
  EXPECT_EQ(json::encode(s),
            R"({"status":"Signed out","enabled":true,"eligible":false,"hostId":"h1",)"
            R"("registrationOwnedByCurrentUser":false,"backendMode":"cloudflare","transport":"event",)"
            R"("registered":true,"hostTokenStored":false,"encryptionConfigured":false,"signedIn":false})");
}

TEST_F(ManagerTest, StatusTable) {
  struct Case {
    const char* name;
    std::function<void()> change;
    const char* status;
    bool eligible;
  };
  // Each case starts eligible and breaks one condition. The two blank user IDs are equal, yet they
  // must not count as ownership. The connected case stays last because makeEligible does not clear
  // that flag.
  const Case cases[] = {
      {"not signed in", [&] { host.signedIn = false; }, "Signed out", false},
      {"not enabled", [&] { manager->SetEnabled(false); }, "Disabled", false},
      {"no host ID",
       [&] {
         manager->UpdateSettings({true, "  ", "user-1", 0, 2, 30});
       },
       "Not registered", false},
      {"owned by another user", [&] { host.setUser("user-2"); }, "Not registered", false},
      {"nobody's ID",
       [&] {
         host.setUser(" ");
         manager->UpdateSettings({true, "host-1", " ", 0, 2, 30});
       },
       "Not registered", false},
      {"no host token", [&] { ASSERT_TRUE(tokens->Save(" \t")); }, "Not registered", false},
      {"host token unreadable", [&] { tokens->getError = "is a directory"; }, "Not registered", false},
      {"no data key", [&] { ASSERT_TRUE(keys->Delete()); }, "Encryption not configured", false},
      {"31-byte data key", [&] { ASSERT_TRUE(keys->Save(base64Encode(std::string(31, 'k')))); },
       "Encryption not configured", false},
      {"eligible, not connected", [] {}, "Connecting", true},
      {"eligible and connected", [&] { manager->setEventConnected(true); }, "Online", true},
  };
  for (const Case& tc : cases) {
    // One manager serves the whole table, so a read error set by an earlier case has to be cleared
    // here. makeEligible then restores the user, both secrets and the settings.
    tokens->getError.reset();
    makeEligible();
    tc.change();
    const State s = manager->Evaluate(Context::background());
    EXPECT_EQ(s.status, tc.status) << tc.name;
    EXPECT_EQ(s.eligible, tc.eligible) << tc.name;
    EXPECT_EQ(manager->running(), tc.eligible) << tc.name;
    EXPECT_EQ(manager->FullEventStreamActive(), tc.eligible) << tc.name;
  }
}

TEST_F(ManagerTest, EligibleManagerStartsOnceAndStopsWhenNoLongerEligible) {
  makeEligible();
  manager->Evaluate(Context::background());
  // The second evaluation finds the loop already running and must not start another, which the
  // count at the end confirms.
  manager->Evaluate(Context::background());
  ASSERT_TRUE(testing::waitUntil([&] { return loopsStarted == 1; }));
  EXPECT_EQ(manager->Snapshot().status, "Connecting");
  // Being eligible is not enough for this test to pass: it fails until the event stream is marked
  // as connected.
  ASSERT_TRUE(manager->TestConnection(Context::background()).error().message == kNotConnected);
  manager->setEventConnected(true);
  EXPECT_TRUE(manager->TestConnection(Context::background()));
  EXPECT_EQ(manager->Evaluate(Context::background()).status, "Online");

  host.signedIn = false;
  EXPECT_EQ(manager->Evaluate(Context::background()).status, "Signed out");
  // The loop raises this count only after it has seen the cancellation, possibly later than
  // Evaluate returns, so the test has to wait for it.
  ASSERT_TRUE(testing::waitUntil([&] { return loopsEnded == 1; }));
  EXPECT_FALSE(manager->Snapshot().eventConnected);
  EXPECT_EQ(loopsStarted, 1);
}

TEST_F(ManagerTest, UpdateSettingsNormalisesAndKeepsTheApprovalCacheUnlessTheBindingChanged) {
  // The IDs are trimmed and the numbers brought to accepted values: -3 becomes 0, 3 becomes 2 and
  // 45 becomes 30. The later 7, 15 and 300 pass unchanged.
  auto s = manager->UpdateSettings({true, "  host-1 ", " user-1\t", -3, 3, 45});
  EXPECT_EQ(manager->currentSettings(), (Settings{true, "host-1", "user-1", 0, 2, 30}));
  EXPECT_EQ(s.hostId, "host-1");
  manager->UpdateSettings({true, "host-1", "user-1", 7, 15, 300});
  EXPECT_EQ(manager->currentSettings(), (Settings{true, "host-1", "user-1", 7, 15, 300}));

  CloudDeviceApproval pending;
  pending.status = "pending";
  // The third approval has no pending status, so three are cached but two are counted.
  manager->setApprovals({pending, pending, CloudDeviceApproval{}});
  EXPECT_EQ(manager->Snapshot().pendingApprovalCount, 2);
  // The host ID is trimmed before it is compared, so the blanks do not look like a new binding,
  // and neither does switching to disabled.
  manager->UpdateSettings({false, " host-1 ", "user-1", 7, 15, 300});
  EXPECT_EQ(manager->cachedApprovals(), 3u) << "the same binding keeps the cache";
  manager->UpdateSettings({false, "host-2", "user-1", 7, 15, 300});
  EXPECT_EQ(manager->cachedApprovals(), 0u);
  EXPECT_EQ(manager->Snapshot().pendingApprovalCount, 0);
  manager->setApprovals({pending});
  // The host ID stays the same here, so a change of user alone is enough to empty the cache.
  manager->UpdateSettings({false, "host-2", "user-2", 7, 15, 300});
  EXPECT_EQ(manager->cachedApprovals(), 0u);
}

TEST_F(ManagerTest, ObserversRunOutsideTheLockOncePerChange) {
  std::vector<bool> runtime;
  std::vector<Settings> saved;
  manager->SetEventObservers(
      [&](bool active) {
        // Reading the manager from the observer would deadlock if its lock were held.
        runtime.push_back(active);
        EXPECT_EQ(manager->FullEventStreamActive(), active);
        manager->Snapshot();
      },
      [&](const Settings& s) -> Result<> {
        saved.push_back(s);
        manager->currentSettings();
        // The failure is returned on purpose, so that notifySettingsChanged can be seen to hand
        // the observer's error back to its caller.
        return fail("disk full");
      });
  makeEligible();
  manager->Evaluate(Context::background());
  EXPECT_EQ(runtime, std::vector<bool>{true});
  EXPECT_TRUE(saved.empty()) << "handing settings over never saves them";

  // Going offline stops the runtime, and the observer hears of it once. The status becomes
  // "Offline" although the host still meets the conditions for running.
  EXPECT_TRUE(manager->SendOffline(Context::background()));
  EXPECT_EQ(runtime, (std::vector<bool>{true, false}));
  const State s = manager->Snapshot();
  EXPECT_EQ(s.status, "Offline");
  EXPECT_FALSE(s.eventConnected);
  EXPECT_GE(connector->disconnects, 1);
  manager->Stop();  // already stopped: no observer call
  EXPECT_EQ(runtime.size(), 2u);

  EXPECT_EQ(manager->notifySettingsChanged().error().message, "disk full");
  ASSERT_EQ(saved.size(), 1u);
  EXPECT_EQ(saved[0].hostId, "host-1");
}

TEST_F(ManagerTest, StopCancelsEveryRelayedRequest) {
  makeEligible();
  // Shared: the manager's own stop at destruction may cancel them once more.
  auto cancelled = std::make_shared<std::atomic<int>>(0);
  manager->trackRequest("r1", [cancelled] { ++*cancelled; });
  manager->trackRequest("r2", [cancelled] { ++*cancelled; });
  manager->Stop();
  EXPECT_EQ(cancelled->load(), 2);
  // Equal counts mean that no loop is left running, however many were started.
  ASSERT_TRUE(testing::waitUntil([&] { return loopsEnded == loopsStarted; }));
}

// Follows the order of the checks: the host ID first, then the token. The settings are disabled
// and name no user, so credentials do not depend on eligibility.
TEST_F(ManagerTest, CredentialsAndBinding) {
  EXPECT_EQ(manager->credentials().error().message, "cloud host is not registered");
  EXPECT_FALSE(manager->HasStoredBinding());
  manager->UpdateSettings({false, "host-1", "", 0, 2, 30});
  EXPECT_EQ(manager->credentials().error().message, "cloud host token is missing");
  EXPECT_TRUE(manager->HasStoredBinding());
  tokens->getError = "read cloud-host-token: is a directory";
  // A store that cannot be read reports its own error, which keeps it apart from a token that was
  // never saved.
  EXPECT_EQ(manager->credentials().error().message, "read cloud-host-token: is a directory");
  tokens->getError.reset();
  ASSERT_TRUE(tokens->Save(" tok "));
  auto c = manager->credentials();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->hostId, "host-1");
  // The token comes back exactly as stored, blanks included.
  EXPECT_EQ(c->hostToken, " tok ");

  manager->UpdateSettings({false, "", "", 0, 2, 30});
  EXPECT_TRUE(manager->HasStoredBinding()) << "a stored token is a binding";

  EXPECT_TRUE(manager->EnsureEncryptionKey());
  EXPECT_EQ(keys->text().size(), 44u);
}

TEST_F(ManagerTest, HandleCloudErrorSetsStatusAndDropsTheConnectionOnABadToken) {
  struct Case {
    CallError err;
    const char* status;
    bool drops;
  };
  // A 401 is the one case that drops the connection. 403 and 404 also show "Error" but keep it,
  // while a 503, an unreachable relay and a local decryption failure show "Offline".
  const Case cases[] = {
      {mapCloudError(401, "", ""), "Error", true},
      {mapCloudError(403, "", ""), "Error", false},
      {mapCloudError(404, "", ""), "Error", false},
      {mapCloudError(503, "", ""), "Offline", false},
      {unreachableError(), "Offline", false},
      {Error("cloud payload could not be decrypted"), "Offline", false},
  };
  for (const Case& tc : cases) {
    // The counter runs on through the table, so each case looks at the difference.
    const int before = connector->disconnects;
    manager->handleCloudError(tc.err);
    const State s = manager->Snapshot();
    EXPECT_EQ(s.status, tc.status) << tc.err.message();
    EXPECT_EQ(s.lastError, tc.err.message());
    EXPECT_EQ(connector->disconnects - before, tc.drops ? 1 : 0) << tc.err.message();
  }
}

// Two evaluations that decide differently: the runtime must end up as the last decision says.
TEST_F(ManagerTest, ConcurrentEvaluationsLeaveTheRuntimeMatchingEligibility) {
  makeEligible();
  // A wrong interleaving is rare, so many rounds are needed to give it a chance to show.
  for (int round = 0; round < 1000; ++round) {
    // Releases both threads together, so their evaluations overlap as closely as possible.
    std::barrier sync(2);
    std::thread on([&] {
      sync.arrive_and_wait();
      host.signedIn = true;
      manager->Evaluate(Context::background());
    });
    std::thread off([&] {
      sync.arrive_and_wait();
      host.signedIn = false;
      manager->Evaluate(Context::background());
    });
    on.join();
    off.join();
    // Either thread may win, so the test does not expect a fixed outcome. If deciding and applying
    // were separate steps, an older "eligible" could start the loop after a newer "signed out" had
    // stopped it, and the runtime would contradict the reported state.
    const State s = manager->Snapshot();
    ASSERT_EQ(manager->running(), s.eligible) << "round " << round;
    ASSERT_EQ(manager->FullEventStreamActive(), s.eligible) << "round " << round;
  }
}

}  // namespace
}  // namespace quobex::cloud
