// The relay Manager's snapshot upload and schedule-run events on the services double: coalesced
// uploads, the version saved before it is sent and never reused, the retry after a failure, and
// the event's fields as the relay receives them.
#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "cloud/base64.h"
#include "cloud/client.h"
#include "cloud/manager.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_routes.h"
#include "fakes/relay_stub_host.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::MemorySecretStore;
using testing::RelayModel;
using testing::Scripted;
using testing::ServicesDouble;
namespace bj = boost::json;

// The members build on one another in declaration order: the relay model needs the services
// double, the registered host needs the model, and the token store needs that host's token.
// Reordering them would make an initializer read a member that does not exist yet.
class RelaySnapshotTest : public ::testing::Test {
 protected:
  // May be called more than once in a test: it replaces the Manager, while the double, the relay
  // model and the list of saves carry over. The host and owner IDs are overwritten here, so a test
  // sets just the settings it cares about.
  void build(Settings initial) {
    initial.hostId = "h1";
    initial.ownerUserId = "user-1";
    Manager::Options options;
    options.client = std::make_shared<Client>(svc->baseURL());
    m = std::make_unique<Manager>(host, tokens, keys, "cloudflare", initial, options);
    // Notes how many snapshot PUTs the double had already received at the moment of each save. A
    // pair {8, 0} therefore means version 8 was saved before any PUT went out. The observer may
    // run on an upload's thread, hence the lock.
    m->SetEventObservers({}, [this](const Settings& s) -> Result<> {
      std::lock_guard lock(mu);
      saved.emplace_back(s.snapshotVersion, svc->count("PUT", kPath));
      return {};
    });
  }

  // Reads the versions from the bodies of the journalled PUTs, in the order they arrived. A PUT
  // answered with an error counts too, which is how a test sees that a failed version was not used
  // again.
  std::vector<int64_t> sentVersions() {
    std::vector<int64_t> out;
    for (const auto& r : svc->journal()) {
      if (r.method == "PUT" && r.path == kPath)
        out.push_back(bj::parse(r.body).at("snapshotVersion").as_int64());
    }
    return out;
  }

  static constexpr const char* kPath = "/cloud/hosts/h1/snapshot";
  std::unique_ptr<ServicesDouble> svc = ServicesDouble::Start();
  RelayModel relay{*svc};
  RelayModel::Host registered = relay.addHost("user-1", "h1");
  testing::StubHost host{5, [] { return buildSnapshotContent({}, {}, Time::now()); }};
  std::shared_ptr<MemorySecretStore> tokens = std::make_shared<MemorySecretStore>(registered.hostToken);
  // The key store holds base64 text; decoded, it is 32 bytes, the length of an AES-256 key.
  std::shared_ptr<MemorySecretStore> keys =
      std::make_shared<MemorySecretStore>(base64Encode(std::string(32, '\x33')));
  std::unique_ptr<Manager> m;
  std::mutex mu;
  std::vector<std::pair<int64_t, int>> saved;  // version saved, PUTs sent before
};

TEST_F(RelaySnapshotTest, RequestsDuringAnUploadShareOneMoreUpload) {
  build({.enabled = true});
  auto gate = std::make_shared<testing::Gate>();
  // The gate holds the first PUT at the double, then lets it through to the relay model. Without
  // it the first upload could finish before the others ask, and they would have nothing to share.
  svc->script("PUT", kPath, Scripted::passThrough(gate));
  auto first = std::async(std::launch::async, [&] { return m->UploadSnapshot(Context::background()); });
  // The first PUT must have arrived before the others start, or they could join that upload
  // instead of queuing for the next one.
  ASSERT_TRUE(gate->waitArrived(1));

  std::vector<std::future<Result<>>> later;
  for (int i = 0; i < 5; ++i)
    later.push_back(std::async(std::launch::async, [&] { return m->UploadSnapshot(Context::background()); }));
  // A sixth that gives up while waiting gets its cancellation; the upload it asked for goes on.
  const Context impatient = Context::withCancel(Context::background());
  auto gaveUp = std::async(std::launch::async, [&] { return m->UploadSnapshot(impatient); });
  // Five patient callers and one impatient one make 6; the first caller is already uploading and
  // is not counted. Cancelling earlier could hit a call that is not waiting yet.
  ASSERT_TRUE(testing::waitUntil([&] { return m->snapshotRequestsWaiting() == 6; }));
  impatient.cancel("gave up");
  auto cancelled = gaveUp.get();
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().message, "gave up");
  // Released after the cancelled call has returned, so that call cannot have been waiting for the
  // upload in progress.
  gate->release();

  ASSERT_TRUE(first.get());
  for (auto& f : later) EXPECT_TRUE(f.get());
  // Seven calls lead to two PUTs: version 1 for the first caller and version 2 for those that
  // waited.
  EXPECT_EQ(sentVersions(), (std::vector<int64_t>{1, 2}));
  EXPECT_EQ(m->Snapshot().lastSnapshotVersion, 2);
}

TEST_F(RelaySnapshotTest, VersionIsSavedBeforeSendingAndNeverReused) {
  build({.enabled = true, .snapshotVersion = 7});
  // One scripted answer serves one PUT; the next one reaches the relay model and succeeds.
  svc->script("PUT", kPath, Scripted::json(500, R"({"error":"boom"})"));
  ASSERT_FALSE(m->UploadSnapshot(Context::background()));
  EXPECT_EQ(m->Snapshot().status, "Offline");  // a 5xx is transient
  {
    // The lock is held for this block alone: the retry below saves a new version, and its observer
    // takes the same mutex.
    std::lock_guard lock(mu);
    ASSERT_EQ(saved.size(), 1u);
    EXPECT_EQ(saved[0], (std::pair<int64_t, int>{8, 0}));
  }
  // The failed upload is retried once after the next "connected"; a success leaves nothing to retry.
  m->retryRequiredSnapshot();
  // With nothing left to retry this call sends nothing, so the versions stop at 9.
  m->retryRequiredSnapshot();
  // Saved version 7 gives 8 for the failed upload; the retry takes 9 instead of sending 8 again.
  EXPECT_EQ(sentVersions(), (std::vector<int64_t>{8, 9}));
  EXPECT_EQ(m->currentSettings().snapshotVersion, 9);
  EXPECT_EQ(relay.lastSnapshot("h1")->at("snapshotVersion").as_int64(), 9);
  EXPECT_TRUE(m->Snapshot().lastError.empty());
}

TEST_F(RelaySnapshotTest, ScheduleRunEventReachesTheRelayOnlyWhenEnabled) {
  schedules::RunCompletion run;
  run.Task.id = "t1";
  run.Task.name = "Backup";
  run.Success = false;
  run.ExecutionState = "completed";
  // The surrounding spaces and the newline are trimmed on the way, so the relay receives "disk
  // full".
  run.Output = "  disk full \n";
  run.RanAt = Time::fromUnix(1'700'000'000);
  run.RunSource = std::string(schedules::kRunSourceRunNow);
  const ScheduleRunEventRequest ev = scheduleRunEventFor(run, "ev-1");

  build({.enabled = false});
  auto off = m->SendScheduleRunEvent(Context::background(), ev);
  ASSERT_FALSE(off);
  EXPECT_EQ(off.error().message(), "cloud access is disabled");

  build({.enabled = true});
  auto sent = m->SendScheduleRunEvent(Context::background(), ev);
  ASSERT_TRUE(sent) << sent.error().message();
  EXPECT_FALSE(sent->duplicate);
  // The relay recognises the repeated event ID and reports a duplicate, and the list below still
  // holds one event. That single entry also shows that the disabled Manager sent nothing.
  EXPECT_TRUE(m->SendScheduleRunEvent(Context::background(), ev)->duplicate);
  const auto events = relay.scheduleRunEvents("h1");
  ASSERT_EQ(events.size(), 1u);
  // Comparing the serialized text pins the order of the fields as well as their values, and shows
  // that a missing command name is sent as null rather than left out.
  EXPECT_EQ(bj::serialize(events[0]),
            R"({"eventId":"ev-1","scheduleId":"t1","taskName":"Backup","commandName":null,"success":false,)"
            R"("executionState":"completed","notificationMessage":"disk full",)"
            R"("ranAt":"2023-11-14T22:13:20Z","runSource":"run_now"})");
}

}  // namespace
}  // namespace quobex::cloud
