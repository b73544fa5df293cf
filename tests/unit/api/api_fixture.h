// An in-process local API over a temporary data folder: settings with two keys and a few commands,
// a trusted-device store, a recording notifier, fixed network diagnostics, a terminal launcher
// that records instead of opening windows and a record of the schedule runs' completions. Requests
// go straight to the server's Handler.
#pragma once

#include <gtest/gtest.h>

#include <boost/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "api/server.h"
#include "backend/mode.h"
#include "config/config.h"
#include "devices/store.h"
#include "diagnostics/logger.h"
#include "fakes/recording_notifier.h"
#include "fakes/test_support.h"
#include "http/message.h"
#include "runner/executor.h"

namespace quobex::api::testing {

using namespace std::chrono_literals;
using Headers = std::vector<std::pair<std::string, std::string>>;

inline constexpr const char* kKey = "key-one-0123456789";
inline constexpr const char* kSecondKey = "key-two-abcdefghij";
inline constexpr const char* kPhone = "phone-1";

inline models::Command makeCommand(std::string id, std::string name, std::string command,
                                   std::string kind = "command", bool enabled = true) {
  models::Command c;
  c.id = std::move(id);
  c.name = std::move(name);
  c.command = std::move(command);
  c.kind = std::move(kind);
  c.isEnabled = enabled;
  // Parameters are allowed on every command made here; a test that wants them refused has to clear
  // the flag itself.
  c.allowParameters = true;
  return c;
}

// Stands in for the terminal window: says "launched" at once and remembers what it was given.
class FakeLauncher : public runner::TerminalLauncher {
 public:
  runner::ExecutionResult Launch(const Context&, const runner::TerminalLaunchRequest& request) override {
    // Launches may come from another thread than the test's, so a test should hold mu as well when
    // it reads launched.
    std::lock_guard lock(mu);
    launched.push_back(request);
    // The run ID is the same for each launch, so two launches can be told apart only by their
    // entries in launched.
    return runner::ExecutionResult{.Success = true,
                              .ExecutionState = std::string(runner::kExecutionLaunched),
                              .RunID = "run-42",
                              .Output = "Launched in Terminal.",
                              .FailureKind = std::string(runner::kFailureNone)};
  }
  std::mutex mu;
  std::vector<runner::TerminalLaunchRequest> launched;
};

// Counts the approval callbacks and how many ran at once; a callback can be held until released.
struct ApprovalProbe {
  // Guards all the fields below; cv is signalled whenever one that a waiter looks at changes.
  std::mutex mu;
  std::condition_variable cv;
  int calls = 0;
  int running = 0;
  int maxRunning = 0;
  // Set before the approval that should block. The callback then stays inside until release() is
  // called.
  bool hold = false;
  std::vector<std::string> devices;

  // Counts itself in, waits while hold is set, then counts itself out. The wait gives up the lock,
  // so a second callback can enter meanwhile: with two held, running goes 1, 2 and maxRunning
  // stays at 2 after both have left. If approvals run one at a time, it stays at 1.
  void operator()(const models::TrustedDevice& d) {
    std::unique_lock lock(mu);
    ++calls;
    devices.push_back(d.deviceID);
    maxRunning = std::max(maxRunning, ++running);
    // Signals before the wait, so waitCalls can return while this callback is still held.
    cv.notify_all();
    cv.wait(lock, [&] { return !hold; });
    --running;
    cv.notify_all();
  }
  void release() {
    std::lock_guard lock(mu);
    hold = false;
    cv.notify_all();
  }
  // Gives false on timeout. The count is never reset: after two callbacks waitCalls(2) returns at
  // once, and the next one needs waitCalls(3).
  bool waitCalls(int n, std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return calls >= n; });
  }
  // Also true when no callback has started yet, so use waitCalls first to be sure there was
  // something to wait for.
  bool waitIdle(std::chrono::milliseconds limit = 2s) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, limit, [&] { return running == 0; });
  }
  int callCount() {
    std::lock_guard lock(mu);
    return calls;
  }
};

struct FakeNetwork {
  std::mutex mu;
  std::vector<std::string> ips;
  std::vector<diagnostics::NetworkInterface> interfaces;
  diagnostics::WindowsDiagnostics windows{.firewall = diagnostics::defaultWindowsFirewallStatus(8080)};
  std::vector<int> portsAsked;

  // The functions refer back to this object, which must outlive the server they are given to. They
  // read the fields under the lock at each call, so a test can change the addresses between two
  // requests.
  NetworkDiagnostics diagnostics() {
    return NetworkDiagnostics{
        .localIPv4s =
            [this] {
              std::lock_guard l(mu);
              return ips;
            },
        .networkInterfaces =
            [this] {
              std::lock_guard l(mu);
              return interfaces;
            },
        .windowsDiagnostics =
            [this](int port) {
              std::lock_guard l(mu);
              // Kept so that a test can check which port the server asked about.
              portsAsked.push_back(port);
              return windows;
            },
    };
  }
};

class ApiTest : public ::testing::Test {
 protected:
  // Fills in the settings but starts nothing, so that a test can change cfg or the host IDs before
  // it calls Start().
  void SetUp() override {
    cfg.name = "Test Host";
    cfg.port = 8080;
    cfg.apiKeys = {kKey, kSecondKey};
    cfg.advertiseForIOS = true;
    cfg.bonjourType = "_quobex._tcp";
    cfg.bonjourDomain = "local.";
    cfg.commandTimeoutSeconds = 5;
    // One command for each path: plain output, a bare echo for parameters, output followed by exit
    // code 3, a disabled command, and a sensor.
    cfg.commands = {
        makeCommand("hello", "Say Hello", "echo hello"),
        makeCommand("echo", "Echo", "echo"),
        makeCommand("fail", "Fail", "echo broken; exit 3"),
        makeCommand("off", "Disabled", "echo no", "command", false),
        makeCommand("temp", "Temperature", "echo 21", "sensor"),
    };
  }

  void TearDown() override {
    // Stops the server while the fixture's fields, which its callbacks use, still exist. There is
    // no server if the test never called Start().
    if (server) server->Stop();
  }

  // Writes the settings and builds the server over them.
  void Start() {
    // The server is given the path as well as cfg, so the file has to be there first.
    writeConfig();
    devices = devices::NewStore(dir / "trusted-devices.json");
    ServerOptions opts;
    opts.notifier = notifier;
    opts.network = network.diagnostics();
    // A plain pointer: log stays owned by the fixture and must outlive the server.
    opts.logger = &log;
    // Read at each call, so a test can rename the system after Start().
    opts.systemHostName = [this] { return systemName; };
    // An hour is far longer than a test runs, which keeps the periodic tick out of the way.
    opts.runner.tickInterval = 1h;
    // Asked afresh each time; the flag is atomic because the test may flip it while the runner
    // reads it.
    opts.runner.writesSuspended = [this] { return writesSuspended.load(); };
    opts.runner.completed = [this](const schedules::RunCompletion& c) {
      std::lock_guard lock(completionsMu);
      completions.push_back(c);
    };
    opts.executor = std::make_shared<runner::Executor>(launcher);
    // The approval callback captures its own shared pointer to the probe, so the probe lives as
    // long as the callback does.
    server = NewWithTrustedDevicesForBackendRuntime(
        cfg, dir / "config.json", dir / "schedules.json", devices,
        [probe = probe](const models::TrustedDevice& d) { (*probe)(d); }, backend::kCloudflare, remoteHostID,
        cloudHostID, opts);
    handler = server->Handler();
  }

  void writeConfig() {
    // Saves a copy, so cfg stays as the test left it.
    config::Config copy = cfg;
    auto r = config::Save(dir / "config.json", copy);
    ASSERT_TRUE(r) << r.error().message;
  }

  // The file as a phone's next request would see it.
  config::Config savedConfig() {
    // The reload result is dropped on purpose: what counts is the file, and Load reports any
    // trouble with it.
    if (server) (void)server->reloadConfig();
    auto c = config::Load(dir / "config.json");
    EXPECT_TRUE(c) << (c ? "" : c.error().message);
    return c ? *c : config::Config{};
  }

  // A phone that has checked in and been approved on the host.
  void approve(const std::string& id = kPhone) {
    // Works on the store directly and needs Start() first, since devices is null until then. The
    // check-in comes before the approval so that there is a device to approve.
    auto checked =
        devices->CheckIn({.deviceID = id, .name = "Phone"}, "127.0.0.1", "API Key 1", false, Time::now());
    ASSERT_TRUE(checked) << checked.error().message;
    auto set = devices->SetStatus(id, "approved");
    // Two checks in one: the call must succeed, and the value it returns must be true.
    ASSERT_TRUE(set && *set);
  }

  // Runs the handler on the caller's thread and returns when it does. It adds no key or device
  // header, which suits tests of refused requests.
  http::Reply call(std::string_view method, std::string_view target, const Headers& headers = {},
                   std::string body = {}) {
    http::Request req = http::makeRequest(method, target, std::move(body));
    for (const auto& [k, v] : headers) req.headers.add(k, v);
    http::Reply reply;
    handler(req, reply);
    return reply;
  }

  // A request of the approved phone.
  http::Reply authed(std::string_view method, std::string_view target, Headers extra = {},
                     std::string body = {}) {
    Headers h{{"X-API-Key", kKey}, {"X-Device-ID", kPhone}};
    // Extra headers are appended and replace nothing: passing X-API-Key here leaves two entries of
    // that name. Use call() to send another key or device.
    h.insert(h.end(), extra.begin(), extra.end());
    return call(method, target, h, std::move(body));
  }

  // Throws when the body is not JSON or not an object, which fails the test.
  static boost::json::object json(const http::Reply& r) {
    auto v = boost::json::parse(r.bodyText());
    return v.as_object();
  }

  // The reply's top-level keys in the order written.
  static std::vector<std::string> keys(const http::Reply& r) {
    std::vector<std::string> out;
    // Boost's object iterates in insertion order, which makes the order checkable. The keys are
    // copied into strings because the parsed object is gone after the loop.
    for (const auto& kv : json(r)) out.emplace_back(kv.key());
    return out;
  }

  // Declared first and so destroyed last, after the store and the server that keep files in it.
  quobex::testing::TempDir dir;
  config::Config cfg;
  std::shared_ptr<devices::Store> devices;
  std::shared_ptr<quobex::testing::RecordingNotifier> notifier =
      std::make_shared<quobex::testing::RecordingNotifier>();
  std::shared_ptr<FakeLauncher> launcher = std::make_shared<FakeLauncher>();
  std::shared_ptr<ApprovalProbe> probe = std::make_shared<ApprovalProbe>();
  // This and log come before server, so they are still there when the server is destroyed.
  FakeNetwork network;
  diagnostics::Logger log;
  // A local data erase in progress: nothing may be written.
  std::atomic<bool> writesSuspended{false};
  std::string systemName = "test-host";
  std::string remoteHostID = "install-1";
  // Empty unless a test sets it, which must happen before Start() hands it to the server.
  HostIDProvider cloudHostID;
  // Guards completions, which the runner's callback fills; hold it when reading them.
  std::mutex completionsMu;
  std::vector<schedules::RunCompletion> completions;
  std::shared_ptr<Server> server;
  http::Handler handler;
};

}  // namespace quobex::api::testing
