// The host's relay, built and connected in one place: the Manager (settings, state, registration,
// snapshot uploads, approvals), its event runtime and the execution of relayed requests. The
// runtime hands claimed requests straight to the execution, approvals and snapshot retries to the
// manager; the relay adds only the repair of a refused registration. The application gives it a
// Host for the facts it needs and a RequestHandler for the requests' work; everything else it asks
// of the manager.
//
// The relay owns all three; they are built manager first, then the execution, then the runtime
// (which holds both), and stopped in the same order (see close).
#pragma once

#include <atomic>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "cloud/approval_pending_revocations.h"
#include "cloud/manager.h"
#include "cloud/relay_key_pins.h"
#include "cloud/request_nonces.h"
#include "cloud/request.h"
#include "cloud/runtime.h"

namespace quobex::cloud {

class Relay final {
 public:
  struct Options {
    std::string backendMode;
    // The relay's address.
    std::string baseURL;
    // The host-token and data-key stores; both required.
    std::shared_ptr<SecretStore> tokenStore;
    std::shared_ptr<SecretStore> keyStore;
    // Where phones deleted while the relay could not be told are kept; in memory only when empty.
    std::optional<std::filesystem::path> pendingRevocationsFile;
    // Each phone's first provisioned public key; in memory only when null.
    std::shared_ptr<RelayKeyPins> relayKeyPins;
    // The nonces of the sealed requests opened so far; in memory only when null.
    std::shared_ptr<SeenRequestNonces> seenRequestNonces;
    // The delayed approval reconciliation's delays; the manager's own when empty.
    std::vector<std::chrono::milliseconds> approvalRetryDelays;
    // The runtime's back-off and the result uploads' retry waits: waits d unless ctx fires first,
    // true when it fired; ctx.WaitFor when empty.
    std::function<bool(std::chrono::milliseconds, const Context&)> wait;
    // Receives each log entry; optional, the process log when empty.
    LogFn log;
  };

  Relay(Host& host, RequestHandler& handler, Options options);
  ~Relay();
  Relay(const Relay&) = delete;
  Relay& operator=(const Relay&) = delete;

  Manager& manager() { return *manager_; }

  // Registers the host (see Manager::RegisterHost) and notes the host ID it leaves.
  std::pair<State, Result<>> RegisterHost(const Context& ctx);
  // The host ID the settings now carry: a change forgets every cached result, which must never
  // answer another registration's requests.
  void noteHostId(const std::string& hostId);
  // Forgets every cached result (binding cleared, disconnected, host removed).
  void clearResultCache();
  // Drops and restores the event connection after a network change, when eligible.
  void RecoverNow(const Context& ctx);

  // From the first call on, no repair registers the host again; false when closing had begun.
  bool beginClose();
  bool closing() const { return closing_; }
  // Begins closing, stops the manager and joins the runtime's and the requests' threads; once.
  void close();

 private:
  // The runtime's repair after a refused host token; never once closing has begun.
  CallResult<> repairRegistration(const Context& ctx);

  std::atomic<bool> closing_{false};
  std::atomic<bool> closed_{false};
  std::mutex hostIdMu_;
  std::string lastHostId_;  // under hostIdMu_
  std::unique_ptr<Manager> manager_;
  std::unique_ptr<RequestExecution> execution_;
  std::unique_ptr<Runtime> runtime_;
};

}  // namespace quobex::cloud
