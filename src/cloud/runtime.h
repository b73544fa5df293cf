// The relay's event runtime: while the manager is eligible it holds one event connection,
// reconnects after every drop with a back-off, claims relayed requests one at a time, and hands
// requests, approvals and the snapshot retry to their owners. Events are handled on the
// connection's reader, one at a time; anything slow runs on a thread of the runtime's own.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/thread_owner.h"
#include "cloud/api_error.h"
#include "cloud/host_event.h"
#include "cloud/manager.h"

namespace quobex::cloud {

// What the runtime hands to the relay's other parts. Every hook may be empty (then the step is
// skipped; an empty registerHost counts as a failed repair).
struct RuntimeHooks {
  // Registers the host again after its token was refused; success when the repair holds.
  std::function<CallResult<>(const Context&)> registerHost;
  // Retries a snapshot upload that an earlier failure left required; runs on a runtime thread.
  std::function<void()> retrySnapshotIfRequired;
  // Handles one approval event, with its record or without one (absent or null); runs on a
  // runtime thread with a context that never ends.
  std::function<void(const Context&, const std::optional<CloudDeviceApproval>&)> handleApproval;
  // Starts a claimed request without blocking.
  std::function<void(const ClaimedRequest&)> startClaimedRequest;
  // Cancels the handling of a request ID; true when one was being handled.
  std::function<bool(const std::string&)> cancelHandling;
  // Receives each log entry (level, category, message, metadata); the process log when empty.
  std::function<void(std::string_view, std::string_view, std::string_view,
                     const std::map<std::string, std::string>&)>
      log;
};

// The wait after a failed connection attempt: 1 s for attempts 0 and 1, then doubling up to six
// times, never above 60 s.
std::chrono::milliseconds reconnectDelay(int64_t attempt);
// The code of a disconnect that is safe to show and log.
std::string safeHostEventErrorCode(const CallError* err);
// A refusal that ends the runtime (or, for 401, asks for a repair): 400, 401, 403, 404.
bool isTerminalHostEventError(const CallError& err);

class Runtime {
 public:
  struct Options {
    // Waits d unless ctx fires first; gives true when ctx fired. Tests record the back-off here.
    std::function<bool(std::chrono::milliseconds, const Context&)> wait;
    std::function<std::chrono::steady_clock::time_point()> now;
  };

  Runtime(Manager& manager, RuntimeHooks hooks) : Runtime(manager, std::move(hooks), Options{}) {}
  Runtime(Manager& manager, RuntimeHooks hooks, Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Installs eventLoop as the manager's event loop.
  void attach();

  void eventLoop(const Context& ctx);
  void handleHostEvent(const HostEvent& event);
  void requestEventClaim();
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
  RuntimeHooks hooks_;
  Options options_;
  ThreadOwner tasks_{"relay-tasks"};
};

}  // namespace quobex::cloud
