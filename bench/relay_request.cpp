// A relayed `run_command` of `true` end to end on the services double, against the local API's
// "/run/true" of the same command in the same run (ratio <= 1.5 per request on loopback):
//   phone seals -> relay queues -> host claims on its event connection, marks running, opens,
//   runs, seals, uploads -> phone opens the result the relay holds.
// The phone's sealing and opening are done in process with the same AES-256-GCM (a Node phone
// per operation would measure Node's start-up). Then 100 queued requests drained, with the most
// claims ever outstanding at once (target 1).
//
//   bench_relay_request [requests, default 100] [data folder, default the temporary folder]
#include <unistd.h>

#include <boost/json.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "app/relay/requests.h"
#include "cloud/base64.h"
#include "cloud/crypto.h"
#include "cloud/host_event_client.h"
#include "cloud/manager.h"
#include "cloud/request.h"
#include "cloud/runtime.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_routes.h"
#include "support/local_api.h"

namespace {

using namespace quobex::bench;
namespace fs = std::filesystem;
namespace bj = boost::json;
namespace cloud = quobex::cloud;
using Clock = std::chrono::steady_clock;

// Fixed answers for what the cloud code asks of the program. The user here must match the one the
// relay host is added under and the one in the settings given to the manager.
class BenchHost : public cloud::Host {
 public:
  std::string AppVersion() override { return "1.0.2"; }
  std::string BuildNumber() override { return "1"; }
  std::string CurrentUserID() override { return "user-1"; }
  std::string DeviceName() override { return "bench"; }
  std::string HostName() override { return "Quobex Host"; }
  std::string InstallID() override { return "bench-install"; }
  bool IsSignedIn() override { return true; }
  std::string LocalTrustedDeviceStatus(std::string_view) override { return {}; }
  std::string PairingID() override { return "bench-install"; }
  cloud::CallResult<> PerformUserRequest(
      const quobex::Context&, const std::function<cloud::CallResult<>(const std::string&)>& c) override {
    // Runs the call once with a fixed token and hands back its result as it is, with no retry.
    return c("access-1");
  }
  int64_t UptimeSeconds() override { return 1; }
};

// The host's event connection, counting claims sent and not yet answered.
class CountingConnector : public cloud::HostEventConnector {
 public:
  explicit CountingConnector(std::string base) : inner_(base) {}
  cloud::CallError Connect(const quobex::Context& ctx, std::string_view hostId, std::string_view token,
                           const Handler& handler) override {
    return inner_.Connect(ctx, hostId, token, [&](const cloud::HostEvent& e) {
      // Counted down before the event is passed on: the handler may send the next claim straight
      // away, and the answered one would then still be counted, showing 2 where 1 is outstanding.
      if (e.type == "request.claimed" || e.type == "request.none") --outstanding;
      handler(e);
    });
  }
  void Disconnect() override { inner_.Disconnect(); }
  quobex::Result<> SendClaim() override {
    // Counted before sending, since the answer can arrive on another thread before SendClaim
    // returns.
    const int now = ++outstanding;
    int seen = most.load();
    // Raises the peak without a lock. A failed exchange reloads seen, so the loop ends once
    // another thread has stored a value at least as high: with most at 1, now = 2 stores 2 and now
    // = 1 skips the loop.
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    auto sent = inner_.SendClaim();
    // A claim that was not sent gets no answer to count it down, so it is taken back here.
    if (!sent) --outstanding;
    return sent;
  }
  quobex::Result<> SendStatistics(std::string_view s, int64_t u) override {
    return inner_.SendStatistics(s, u);
  }
  std::atomic<int> outstanding{0};
  std::atomic<int> most{0};

 private:
  cloud::HostEventClient inner_;
};

// The handlers, timed, so the figure shows what the relay path adds around the run itself.
class TimedHandler : public cloud::RequestHandler {
 public:
  explicit TimedHandler(cloud::RequestHandler& inner) : inner_(inner) {}
  cloud::HandledResult HandleCloudRequest(const quobex::Context& ctx, const cloud::ClaimedRequest& r,
                                          const cloud::RequestPayload& p) override {
    auto start = Clock::now();
    auto out = inner_.HandleCloudRequest(ctx, r, p);
    // The lock is taken only after the inner call, so handlers running at once do not hold each
    // other up.
    std::lock_guard lock(mu);
    micros.push_back(microsOf(Clock::now() - start));
    return out;
  }
  std::mutex mu;
  std::vector<double> micros;

 private:
  cloud::RequestHandler& inner_;
};

// Counts completions over the whole program and is not reset, so callers wait for a running total,
// not for a number of new ones.
struct Completed {
  std::mutex mu;
  std::condition_variable cv;
  int n = 0;
  void add() {
    std::lock_guard lock(mu);
    ++n;
    cv.notify_all();
  }
  void waitFor(int want) {
    std::unique_lock lock(mu);
    // A total already reached returns at once. After 60 seconds the exception ends the benchmark
    // through main's catch.
    if (!cv.wait_for(lock, std::chrono::seconds(60), [&] { return n >= want; }))
      throw std::runtime_error("relayed requests did not complete");
  }
};

std::string stringAt(const bj::object& o, const char* key) {
  const bj::value* v = o.if_contains(key);
  return v && v->is_string() ? std::string(v->get_string()) : std::string();
}

}  // namespace

int main(int argc, char** argv) {
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 100;
  fs::path base = argc > 2 ? fs::path(argv[2]) : fs::temp_directory_path();
  fs::path dir = base / ("quobex-bench-relay-" + std::to_string(getpid()));
  fs::create_directories(dir);
  // What works in dir is declared inside this block, so an exception destroys it before the catch
  // removes the folder.
  try {
    // The local API over the command `true`, as the local figure's baseline.
    LocalApi localApi(dir, 1);

    // The relay host on the double.
    auto svc = quobex::testing::ServicesDouble::Start();
    quobex::testing::RelayModel relay(*svc);
    const auto relayHost = relay.addHost("user-1", "h1");
    // AES-256 takes a 32-byte key. The phone side uses these bytes directly and the host reads
    // them from its store as base64, so each can open what the other seals.
    const std::string dataKey(32, '\x42');
    const auto phoneCrypto = *cloud::Crypto::fromKey(dataKey);
    auto tokens = std::make_shared<quobex::testing::MemorySecretStore>(relayHost.hostToken);
    auto keys = std::make_shared<quobex::testing::MemorySecretStore>(cloud::base64Encode(dataKey));
    auto connector = std::make_shared<CountingConnector>(svc->baseURL());
    BenchHost host;
    cloud::Manager::Options mo;
    mo.client = std::make_shared<cloud::Client>(svc->baseURL());
    mo.connector = connector;
    auto manager = std::make_unique<cloud::Manager>(host, tokens, keys, "cloudflare", cloud::Settings{}, mo);

    // Uses the folder LocalApi was given, so both paths work from the same data. The handler keeps
    // a pointer to this object, which must therefore outlive it.
    quobex::app::SettingsCopy settings(quobex::app::dataPathsIn(dir));
    quobex::app::RelayRequestHandler::Services hs;
    hs.settings = &settings;
    hs.executor = std::make_shared<quobex::runner::Executor>(
        std::make_shared<quobex::runner::UnavailableTerminalLauncher>());
    hs.schedulesPath = dir / "schedules.json";
    quobex::app::RelayRequestHandler appHandlers(hs);
    TimedHandler handlers(appHandlers);

    // The request execution and the runtime connected as the relay connects them, without the
    // registration repair this measurement has no use for.
    Completed completed;
    cloud::RequestExecution::Options eo;
    eo.log = [&](std::string_view, std::string_view, std::string_view message, const auto&) {
      // Completion is recognised by this exact log text. If the wording changes in the request
      // execution, nothing is counted and waitFor times out.
      if (message == "Cloud remote request completed") completed.add();
    };
    auto execution = std::make_unique<cloud::RequestExecution>(*manager, handlers, eo);
    cloud::Runtime runtime(*manager, *execution, {.log = [](auto, auto, auto, const auto&) {}});
    runtime.attach();
    manager->UpdateSettings({true, relayHost.id, "user-1", 0, 2, 30});
    while (!manager->Snapshot().eventConnected) std::this_thread::sleep_for(std::chrono::milliseconds(5));

    // Serves both as the id of the latest relayed request and as the total of completions to wait
    // for, warm-up included.
    int next = 0;
    // Only seals and queues; the host is told separately by a pushed event, so many requests can
    // wait behind one event.
    auto queue = [&](const std::string& id) {
      auto sealed = phoneCrypto.Encrypt(R"({"commandId":"true"})");
      if (!sealed) throw std::runtime_error(sealed.error().message);
      relay.queueRequest(relayHost.id, quobex::testing::sealedRequest(id, "run_command", *sealed));
    };
    // Proves the round trip: a missing result, a failed decryption or a success other than true
    // throws, so a failed request cannot pass as a fast one.
    auto open = [&](const std::string& id) {
      auto record = relay.Result(id);
      if (!record) throw std::runtime_error("no result for " + id);
      cloud::Envelope e{stringAt(*record, "encryptedResultBlob"), stringAt(*record, "resultNonce"),
                        stringAt(*record, "resultAuthTag"), stringAt(*record, "resultAlgorithm"),
                        record->at("resultEncryptionVersion").as_int64()};
      auto text = phoneCrypto.Decrypt(e);
      if (!text || bj::parse(*text).as_object().at("success") != true)
        throw std::runtime_error("result of " + id + " did not open as a success");
    };
    auto relayed = [&] {
      const std::string id = "r" + std::to_string(++next);
      auto start = Clock::now();
      queue(id);
      if (!relay.push(R"({"type":"request.available"})")) throw std::runtime_error("no event connection");
      // The result is looked up only after completion is logged. Sealing, queueing and opening all
      // lie inside the timed span.
      completed.waitFor(next);
      open(id);
      return microsOf(Clock::now() - start);
    };

    Phone phone(localApi.port());
    // Five warm-up rounds on both paths, left out of local and relayPath. The handler's own
    // timings do keep them, so its median covers n + 5 samples.
    for (int i = 0; i < 5; ++i) {
      phone.Get("/run/true");
      relayed();
    }
    std::vector<double> local, relayPath;
    // The two paths alternate, so a change in the machine's load during the run touches both.
    for (int i = 0; i < n; ++i) {
      local.push_back(phone.Get("/run/true"));
      relayPath.push_back(relayed());
    }
    double handlerMedian = 0;
    {
      std::lock_guard lock(handlers.mu);
      handlerMedian = median(handlers.micros);
    }
    // A ratio of medians, not a median of ratios: 1,500 us against 1,000 us gives 1.50, which
    // still meets the target.
    const double ratio = median(relayPath) / median(local);
    std::printf(
        "(a) relayed run_command of true median %.0f us | local /run/true median %.0f us | ratio %.2f "
        "(target <= 1.5): %s; of the relayed median, the handler (load settings, run, record) %.0f us\n",
        median(relayPath), median(local), ratio, ratio <= 1.5 ? "met" : "NOT met", handlerMedian);

    // (b) 100 queued at once, drained.
    connector->most = connector->outstanding.load();
    const int before = next;
    // These ids start with q, apart from the r ids, and do not advance next. After 100 measured
    // rounds and 5 warm-ups, before is 105 and the wait below is for 205.
    for (int i = 0; i < 100; ++i) queue("q" + std::to_string(i));
    auto start = Clock::now();
    // One event for all 100 requests, so the host has to go on claiming by itself until the queue
    // is empty. Sealing comes before the clock starts and opening after it stops.
    if (!relay.push(R"({"type":"request.available"})")) throw std::runtime_error("no event connection");
    completed.waitFor(before + 100);
    const double ms = microsOf(Clock::now() - start) / 1000;
    for (int i = 0; i < 100; ++i) open("q" + std::to_string(i));
    std::printf(
        "(b) 100 queued requests drained in %.0f ms (%.1f ms each); most claims outstanding %d "
        "(target 1): %s\n",
        ms, ms / 100, connector->most.load(), connector->most.load() <= 1 ? "met" : "NOT met");

    // The execution and the runtime were built on *manager, so both are closed before reset
    // destroys it.
    manager->Stop();
    execution->close();
    runtime.close();
    manager.reset();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_relay_request: %s\n", e.what());
    fs::remove_all(dir);
    return 1;
  }
  fs::remove_all(dir);
  return 0;
}
