#include "cloud/runtime.h"

#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <latch>
#include <mutex>
#include <thread>

#include "cloud/base64.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_stub_host.h"
#include "fakes/test_support.h"

namespace quobex::cloud {
namespace {

using testing::Arrivals;
using testing::MemorySecretStore;
using namespace std::chrono_literals;

APIError refusal(int status, std::string message, std::string code = "") {
  APIError e;
  e.statusCode = status;
  e.message = std::move(message);
  e.code = std::move(code);
  return e;
}

// Plays one scripted session per Connect; past the script a Connect holds until its context ends.
class ScriptedConnector : public HostEventConnector {
 public:
  // drop fires on Disconnect (or when the connection's context ends).
  using Session = std::function<CallError(const Handler&, const Context& drop)>;

  void add(Session s) {
    std::lock_guard lock(mu);
    sessions.push_back(std::move(s));
  }
  CallError Connect(const Context& ctx, std::string_view, std::string_view token, const Handler& h) override {
    Session s;
    Context drop = Context::withCancel(ctx);
    {
      std::lock_guard lock(mu);
      current = drop;
      tokens.emplace_back(token);
      if (!sessions.empty()) {
        s = std::move(sessions.front());
        sessions.pop_front();
      }
    }
    connects.add();
    if (!s) {
      ctx.wait();
      return *ctx.err();
    }
    return s(h, drop);
  }
  void Disconnect() override {
    {
      std::lock_guard lock(mu);
      if (current) current->cancel("disconnected");
    }
    disconnects.add();
  }
  Result<> SendClaim() override {
    claims.add();
    return {};
  }
  Result<> SendStatistics(std::string_view status, int64_t uptime) override {
    EXPECT_EQ(status, "online");
    EXPECT_EQ(uptime, 42);
    statistics.add();
    return {};
  }

  std::mutex mu;
  std::deque<Session> sessions;
  std::optional<Context> current;
  std::vector<std::string> tokens;
  Arrivals connects, disconnects, claims, statistics;
};

// Where the runtime hands requests, as settable functions; an unset one does nothing.
struct FnRequests : ClaimedRequestSink {
  std::function<void(const ClaimedRequest&)> start;
  std::function<bool(const std::string&)> cancel;

  void startClaimedRequest(const ClaimedRequest& r, std::function<void()>) override {
    if (start) start(r);
  }
  bool cancelHandling(const std::string& id) override { return cancel && cancel(id); }
};

Runtime::Options quiet() {
  Runtime::Options o;
  o.log = [](auto, auto, auto, const auto&) {};
  return o;
}

HostEvent event(std::string type) {
  HostEvent e;
  e.type = std::move(type);
  return e;
}

class RuntimeTest : public ::testing::Test {
 protected:
  RuntimeTest() {
    Manager::Options options;
    options.baseURL = "http://127.0.0.1:9";
    options.connector = connector;
    manager = std::make_unique<Manager>(host, tokens, keys, "cloudflare", Settings{}, options);
    Runtime::Options ro = quiet();
    ro.repairRegistration = [this](const Context&) -> CallResult<> {
      repairs.add();
      if (!repairSucceeds) return std::unexpected(CallError(refusal(500, "down")));
      (void)tokens->Save("host-token-2");
      return {};
    };
    ro.wait = [this](std::chrono::milliseconds d, const Context& ctx) {
      {
        std::lock_guard lock(waitMu);
        waits.push_back(d);
      }
      return ctx.done();
    };
    ro.now = [this] { return std::chrono::steady_clock::time_point(std::chrono::seconds(clock.load())); };
    runtime = std::make_unique<Runtime>(*manager, requests, ro);
    runtime->attach();
  }
  ~RuntimeTest() override {
    manager->Stop();
    runtime->close();
    manager.reset();
  }

  void Start() {
    ASSERT_TRUE(tokens->Save("host-token"));
    ASSERT_TRUE(keys->Save(base64Encode(std::string(32, 'k'))));
    manager->UpdateSettings({true, "host-1", "user-1", 0, 2, 30});
  }
  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(waitMu);
    return waits;
  }

  testing::StubHost host{42};
  std::shared_ptr<ScriptedConnector> connector = std::make_shared<ScriptedConnector>();
  std::shared_ptr<MemorySecretStore> tokens = std::make_shared<MemorySecretStore>();
  std::shared_ptr<MemorySecretStore> keys = std::make_shared<MemorySecretStore>();
  FnRequests requests;
  std::unique_ptr<Manager> manager;
  std::unique_ptr<Runtime> runtime;
  std::atomic<bool> repairSucceeds{true};
  Arrivals repairs;
  std::atomic<int64_t> clock{1000};
  std::mutex waitMu;
  std::vector<std::chrono::milliseconds> waits;
};

TEST(ReconnectDelay, DoublesFromTheSecondAttemptAndStopsAtSixtySeconds) {
  const std::vector<std::pair<int64_t, int64_t>> table = {{0, 1000},  {1, 1000},  {2, 2000},  {3, 4000},
                                                          {4, 8000},  {5, 16000}, {6, 32000}, {7, 60000},
                                                          {8, 60000}, {50, 60000}};
  for (auto [attempt, ms] : table) EXPECT_EQ(reconnectDelay(attempt).count(), ms) << attempt;
}

TEST(SafeHostEventErrorCode, FollowsTheFirstRuleThatHolds) {
  struct Case {
    std::optional<CallError> err;
    std::string want;
  };
  const std::vector<Case> cases = {
      {std::nullopt, "connection_closed"},
      {CallError(refusal(403, "x", " Host_Revoked ")), "host_revoked"},
      {CallError(refusal(400, "x", "bad code!")), "bad_request"},
      {CallError(refusal(401, "x")), "invalid_host_token"},
      {CallError(refusal(404, "x")), "not_found"},
      {CallError(refusal(503, "x")), "service_unavailable"},
      {CallError(refusal(403, "x")), "transport_disconnected"},
      {CallError(Error{"frame too big"}), "transport_disconnected"},
  };
  for (const auto& c : cases) EXPECT_EQ(safeHostEventErrorCode(c.err ? &*c.err : nullptr), c.want) << c.want;
  EXPECT_TRUE(isTerminalHostEventError(refusal(403, "x")));
  EXPECT_FALSE(isTerminalHostEventError(refusal(429, "x")));
  EXPECT_FALSE(isTerminalHostEventError(Error{"eof"}));
}

TEST_F(RuntimeTest, FailingAttemptsBackOffAndAConnectedDropRetriesAfterOneSecond) {
  for (int i = 0; i < 7; ++i)
    connector->add([](const auto&, const auto&) { return CallError(Error{"refused"}); });
  connector->add([](const ScriptedConnector::Handler& h, const Context&) {
    h(event("connected"));
    return CallError(Error{"reset"});
  });
  Start();
  ASSERT_TRUE(connector->connects.waitFor(9));
  const std::vector<std::chrono::milliseconds> want = {1s, 2s, 4s, 8s, 16s, 32s, 60s, 1s};
  EXPECT_EQ(recordedWaits(), want);
  const State s = manager->Snapshot();
  EXPECT_EQ(s.eventReconnectCount, 8);
  EXPECT_EQ(s.eventReconnectAttempt, 0);
  EXPECT_EQ(s.eventConnectionCount, 1);
  EXPECT_EQ(s.status, "Reconnecting");
  EXPECT_EQ(s.lastError, "Cloud host event stream disconnected.");
  EXPECT_EQ(s.lastErrorCode, "transport_disconnected");
}

TEST_F(RuntimeTest, NeverTwoClaimsOutstanding) {
  std::latch done(1);
  connector->add([&](const ScriptedConnector::Handler& h, const Context&) {
    h(event("connected"));          // claim 1
    h(event("request.available"));  // outstanding: nothing
    h(event("request.none"));       // answered
    h(event("request.available"));  // claim 2
    h(event("request.available"));  // outstanding: nothing
    done.count_down();
    return CallError(Error{"reset"});
  });
  Start();
  done.wait();
  ASSERT_TRUE(connector->connects.waitFor(2));
  EXPECT_EQ(connector->claims.count(), 2);
}

TEST_F(RuntimeTest, A401RepairsOnceAndReconnectsAtOnceAndASecond401Stops) {
  connector->add([](const ScriptedConnector::Handler& h, const Context&) {
    h(event("connected"));
    return CallError(refusal(401, "Cloud host token is invalid."));
  });
  connector->add(
      [](const auto&, const auto&) { return CallError(refusal(401, "Cloud host token is invalid.")); });
  Start();
  ASSERT_TRUE(testing::waitUntil([&] { return !manager->running(); }));
  EXPECT_EQ(repairs.count(), 1);
  EXPECT_TRUE(recordedWaits().empty());
  EXPECT_EQ(connector->connects.count(), 2);
  std::lock_guard lock(connector->mu);
  EXPECT_EQ(connector->tokens, (std::vector<std::string>{"host-token", "host-token-2"}));
}

TEST_F(RuntimeTest, A404StopsWithTheRelaysMessage) {
  connector->add(
      [](const auto&, const auto&) { return CallError(refusal(404, "Cloud host was not found.")); });
  Start();
  ASSERT_TRUE(testing::waitUntil([&] { return !manager->running(); }));
  const State s = manager->Snapshot();
  EXPECT_EQ(s.status, "Connecting");
  EXPECT_EQ(s.lastError, "Cloud host was not found.");
  EXPECT_EQ(s.lastErrorCode, "not_found");
  EXPECT_EQ(repairs.count(), 0);
  EXPECT_TRUE(recordedWaits().empty());
}

TEST_F(RuntimeTest, MissingCredentialsStopTheRuntimeSoALaterEvaluationStartsIt) {
  ASSERT_TRUE(keys->Save(base64Encode(std::string(32, 'k'))));
  ASSERT_TRUE(tokens->Save("host-token"));
  // The token vanishes between the decision (this thread) and the loop's first look.
  const auto testThread = std::this_thread::get_id();
  std::atomic<bool> vanished{false};
  tokens->onGet = [&] {
    if (std::this_thread::get_id() != testThread && !vanished.exchange(true)) (void)tokens->Delete();
  };
  manager->UpdateSettings({true, "host-1", "user-1", 0, 2, 30});
  ASSERT_TRUE(testing::waitUntil([&] { return !manager->running(); }));
  State s = manager->Snapshot();
  EXPECT_EQ(s.lastErrorCode, "registration_unavailable");
  EXPECT_EQ(s.lastError, "Cloud host registration is unavailable.");
  EXPECT_EQ(connector->connects.count(), 0);

  ASSERT_TRUE(tokens->Save("host-token"));
  s = manager->Evaluate(Context::background());
  EXPECT_TRUE(s.eligible);
  EXPECT_TRUE(manager->running());
  EXPECT_TRUE(connector->connects.waitFor(1));
}

TEST_F(RuntimeTest, StatisticsAtMostOncePerInterval) {
  std::latch step1(1), step2(1);
  connector->add([&](const ScriptedConnector::Handler& h, const Context&) {
    h(event("connected"));
    h(event("statistics.request"));
    clock += 10;
    h(event("statistics.request"));
    step1.count_down();
    step2.wait();
    h(event("statistics.request"));
    return CallError(Error{"reset"});
  });
  Start();
  step1.wait();
  EXPECT_EQ(connector->statistics.count(), 1);
  clock += 300;
  step2.count_down();
  ASSERT_TRUE(connector->connects.waitFor(2));
  EXPECT_EQ(connector->statistics.count(), 2);
}

TEST_F(RuntimeTest, DispatchesRequestsCancellationsApprovalsAndUnknownTypes) {
  std::vector<std::string> started, cancelled;
  FnRequests hooks;
  hooks.start = [&](const ClaimedRequest& r) { started.push_back(r.id); };
  hooks.cancel = [&](const std::string& id) {
    cancelled.push_back(id);
    return true;
  };
  Runtime rt(*manager, hooks, quiet());
  HostEvent claimed = event("request.claimed");
  claimed.request = ClaimedRequest{};
  claimed.request->id = "req-1";
  rt.handleHostEvent(claimed);
  HostEvent cancel = event("request.cancelled");
  cancel.requestId = "req-1";
  rt.handleHostEvent(cancel);
  // An approval goes to the manager with its record, on a task of the runtime's own. (Without a
  // record the manager reconciles with the relay's list; the App's relay tests show that.)
  HostEvent approval = event("approval.requested");
  approval.approval = CloudDeviceApproval{};
  approval.approval->id = "ap-1";
  approval.approval->status = "pending";
  rt.handleHostEvent(approval);
  HostEvent odd = event("something.else");
  odd.errorCode = "odd_code";
  rt.handleHostEvent(odd);
  ASSERT_TRUE(testing::waitUntil([&] { return manager->cachedApprovals() == 1; }));
  EXPECT_EQ(started, std::vector<std::string>{"req-1"});
  EXPECT_EQ(cancelled, std::vector<std::string>{"req-1"});
  const State s = manager->Snapshot();
  EXPECT_EQ(s.pendingApprovalCount, 1);
  EXPECT_EQ(s.lastEventType, "something.else");
  EXPECT_EQ(s.lastErrorCode, "odd_code");
  rt.close();
}

TEST_F(RuntimeTest, RecoverNowDropsTheConnectionOnlyWhenEligible) {
  FnRequests none;
  Runtime rt(*manager, none, quiet());
  rt.RecoverNow(Context::background());
  EXPECT_EQ(connector->disconnects.count(), 1);  // the evaluation's stop, nothing more

  std::latch release(1);
  connector->add([&](const ScriptedConnector::Handler& h, const Context& drop) {
    h(event("connected"));
    drop.wait();
    release.wait();
    return CallError(Error{"dropped"});
  });
  Start();
  ASSERT_TRUE(testing::waitUntil([&] { return manager->Snapshot().eventConnected; }));
  const int before = connector->disconnects.count();
  rt.RecoverNow(Context::background());
  const State s = manager->Snapshot();
  EXPECT_EQ(connector->disconnects.count(), before + 1);
  EXPECT_EQ(s.status, "Reconnecting");
  EXPECT_EQ(s.lastErrorCode, "network_changed");
  EXPECT_EQ(s.lastEventType, "network.changed");
  EXPECT_EQ(s.eventReconnectAttempt, 1);
  release.count_down();
  EXPECT_TRUE(connector->connects.waitFor(2));
}

}  // namespace
}  // namespace quobex::cloud
