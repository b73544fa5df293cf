// A relay host on the services double: the manager with its REST client and event connection,
// the event runtime and the request execution, wired the way the application wires them, over a
// handler the test supplies. The data key is one the Node phone shares.
#pragma once

#include <boost/json.hpp>

#include <gtest/gtest.h>

#include <memory>
#include <mutex>

#include "cloud/base64.h"
#include "cloud/crypto.h"
#include "cloud/host_event_client.h"
#include "cloud/manager.h"
#include "cloud/request.h"
#include "cloud/runtime.h"
#include "fakes/relay_memory_store.h"
#include "fakes/relay_phone.h"
#include "fakes/relay_routes.h"
#include "fakes/relay_stub_host.h"
#include "fakes/test_support.h"

namespace quobex::cloud::rig {

namespace bj = boost::json;

class FunctionHandler : public RequestHandler {
 public:
  using Fn = std::function<HandledResult(const Context&, const ClaimedRequest&, const RequestPayload&)>;
  explicit FunctionHandler(Fn fn) : fn_(std::move(fn)) {}
  HandledResult HandleCloudRequest(const Context& ctx, const ClaimedRequest& request,
                                   const RequestPayload& payload) override {
    {
      std::lock_guard lock(mu);
      payloads.push_back(payload);
    }
    calls.add();
    return fn_(ctx, request, payload);
  }
  std::mutex mu;
  std::vector<RequestPayload> payloads;
  testing::Arrivals calls;

 private:
  Fn fn_;
};

struct Rig : ClaimedRequestSink {
  explicit Rig(RequestHandler& handler) {
    svc = testing::ServicesDouble::Start();
    relay = std::make_unique<testing::RelayModel>(*svc);
    host = relay->addHost("user-1", "h1");
    auto made = testing::SimulatedPhone::create();
    EXPECT_TRUE(made) << made.error().message;
    phone = std::make_unique<testing::SimulatedPhone>(*made);
    EXPECT_TRUE(tokens->Save(host.hostToken));
    EXPECT_TRUE(keys->Save(base64Encode(dataKey)));
    Manager::Options options;
    options.client = std::make_shared<Client>(svc->baseURL());
    options.connector = std::make_shared<HostEventClient>(svc->baseURL());
    manager = std::make_unique<Manager>(hostFacts, tokens, keys, "cloudflare", Settings{}, options);
    Runtime::Options ro;
    ro.log = [](auto, auto, auto, const auto&) {};
    // The back-off is recorded, and waited only briefly.
    ro.wait = [this](std::chrono::milliseconds d, const Context& ctx) {
      {
        std::lock_guard lock(mu);
        backoff.push_back(d);
      }
      return ctx.waitFor(std::chrono::milliseconds(1));
    };
    // No repair: a refused host token stops the runtime.
    runtime = std::make_unique<Runtime>(*manager, *this, ro);
    runtime->attach();
    RequestExecution::Options eo;
    eo.wait = [this](std::chrono::milliseconds d, const Context& ctx) {
      {
        std::lock_guard lock(mu);
        waits.push_back(d);
      }
      return ctx.done();
    };
    eo.log = [this](std::string_view, std::string_view, std::string_view message, const auto&) {
      if (message == "Cloud remote request completed") completed.add();
    };
    execution = std::make_unique<RequestExecution>(*manager, handler, eo);
  }
  ~Rig() override {
    manager->Stop();
    execution->close();
    runtime->close();
    manager.reset();
  }

  // The runtime's requests go to the execution, counted: claimed when handed over, ended when a
  // request's task ended (before the runtime claims the next one).
  void startClaimedRequest(const ClaimedRequest& r, std::function<void()> onEnded) override {
    execution->startClaimedRequest(r, [this, onEnded = std::move(onEnded)] {
      ended.add();
      onEnded();
    });
    claimed.add();
  }
  bool cancelHandling(const std::string& id) override { return execution->cancelHandling(id); }

  void Start() { manager->UpdateSettings({true, host.id, "user-1", 0, 2, 30}); }

  // Queues a request whose payload the phone sealed (or that mangle changed afterwards).
  void queue(const std::string& id, const std::string& type, const std::string& payload,
             const std::function<void(bj::object&)>& mangle = {}) {
    auto sealed = phone->seal(dataKey, payload);
    ASSERT_TRUE(sealed) << sealed.error().message;
    bj::object o = testing::sealedRequest(id, type, *sealed);
    if (mangle) mangle(o);
    relay->queueRequest(host.id, o);
  }

  // The result the relay holds for id, opened by the phone.
  bj::object openResult(const std::string& id) {
    auto record = relay->Result(id);
    EXPECT_TRUE(record) << id;
    if (!record) return {};
    Envelope e;
    e.blob = testing::stringField(*record, "encryptedResultBlob");
    e.nonce = testing::stringField(*record, "resultNonce");
    e.authTag = testing::stringField(*record, "resultAuthTag");
    e.algorithm = testing::stringField(*record, "resultAlgorithm");
    e.encryptionVersion = record->at("resultEncryptionVersion").as_int64();
    auto text = phone->open(dataKey, e);
    EXPECT_TRUE(text) << text.error().message;
    if (!text) return {};
    return bj::parse(*text).as_object();
  }

  std::vector<testing::RecordedRequest> calls(const std::string& path) {
    std::vector<testing::RecordedRequest> out;
    for (auto& r : svc->journal()) {
      if (r.path == path) out.push_back(r);
    }
    return out;
  }
  std::vector<std::chrono::milliseconds> backoffDelays() {
    std::lock_guard lock(mu);
    return backoff;
  }
  std::vector<std::chrono::milliseconds> recordedWaits() {
    std::lock_guard lock(mu);
    return waits;
  }

  const std::string dataKey = std::string(32, '\x3c');
  std::unique_ptr<testing::ServicesDouble> svc;
  std::unique_ptr<testing::RelayModel> relay;
  testing::RelayModel::Host host;
  std::unique_ptr<testing::SimulatedPhone> phone;
  testing::StubHost hostFacts{7};
  std::shared_ptr<testing::MemorySecretStore> tokens = std::make_shared<testing::MemorySecretStore>();
  std::shared_ptr<testing::MemorySecretStore> keys = std::make_shared<testing::MemorySecretStore>();
  std::unique_ptr<Manager> manager;
  std::unique_ptr<Runtime> runtime;
  std::unique_ptr<RequestExecution> execution;
  // claimed: handed to the execution (started or refused); ended: a request's task ended.
  testing::Arrivals claimed, ended, completed;
  std::mutex mu;
  std::vector<std::chrono::milliseconds> waits;    // the result retries'
  std::vector<std::chrono::milliseconds> backoff;  // the event loop's
};

}  // namespace quobex::cloud::rig
