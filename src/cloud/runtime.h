// The relay's event runtime: while the manager is eligible it holds one event connection,
// reconnects after every drop with a back-off, claims relayed requests one at a time, and hands
// requests, approvals and the snapshot retry to their owners. Events are handled on the
// connection's reader, one at a time; anything slow runs on a thread of the runtime's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/thread_owner.h"
#include "cloud/api_error.h"
#include "cloud/host_event.h"
#include "cloud/manager.h"
#include "cloud/request.h"

namespace quobex::cloud {

// The wait after a failed connection attempt: 1 s for attempts 0 and 1, then doubling up to six
// times, never above 60 s.
std::chrono::milliseconds reconnectDelay(int64_t attempt);
// The code of a disconnect that is safe to show and log.
std::string safeHostEventErrorCode(const CallError* err);
// A refusal that ends the runtime (or, for 401, asks for a repair): 400, 401, 403, 404.
bool isTerminalHostEventError(const CallError& err);

class Runtime final : public ClaimSource {
 public:
  // The relay's other parts, to which the runtime hands what its events ask for; cloud::Relay
  // connects them.
  class Parts {
   public:
    virtual ~Parts() = default;
    // Registers the host again after its token was refused; success when the repair holds.
    virtual CallResult<> RepairRegistration(const Context& ctx) = 0;
    // Retries a snapshot upload that an earlier failure left required; runs on a runtime thread.
    virtual void RetrySnapshotIfRequired() = 0;
    // Handles one approval event, with its record or without one (absent or null); runs on a
    // runtime thread with a context that never ends.
    virtual void HandleApproval(const Context& ctx, const std::optional<CloudDeviceApproval>& approval) = 0;
    // Starts a claimed request without blocking.
    virtual void StartClaimedRequest(const ClaimedRequest& request) = 0;
    // Cancels the handling of a request ID; true when one was being handled.
    virtual bool CancelHandling(const std::string& requestId) = 0;
  };

  struct Options {
    // Waits d unless ctx fires first; gives true when ctx fired. Tests record the back-off here.
    std::function<bool(std::chrono::milliseconds, const Context&)> wait;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Receives each log entry; optional, the process log when empty.
    LogFn log;
  };

  Runtime(Manager& manager, Parts& parts, Options options = {});
  ~Runtime() override;
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Installs eventLoop as the manager's event loop.
  void attach();

  void eventLoop(const Context& ctx);
  void handleHostEvent(const HostEvent& event);
  void requestEventClaim() override;
  void setEventDisconnected(std::string_view message, std::string_view code);
  void sendStatisticsIfDue();
  bool repairHostRegistration(const Context& ctx);
  void RecoverNow(const Context& ctx);

  // Joins the runtime's own threads; the manager must be stopped first.
  void close();

 private:
  void log(std::string_view level, std::string_view category, std::string_view message,
           std::initializer_list<std::pair<std::string, std::string>> entries, bool withMetadata = true);

  Manager& manager_;
  Parts& parts_;
  Options options_;
  // The runtime's own state. Lock order: mu_, then the manager's lock.
  std::mutex mu_;
  bool claimInFlight_ = false;    // a claim was sent and its answer has not come
  bool repairAttempted_ = false;  // since the last "connected"
  bool recoveryRunning_ = false;
  std::chrono::seconds statisticsMinInterval_{300};
  std::optional<std::chrono::steady_clock::time_point> lastStatisticsSentAt_;
  ThreadOwner tasks_{"relay-tasks"};
};

}  // namespace quobex::cloud
