// The relay's event runtime: while the manager is eligible it holds one event connection,
// reconnects after every drop with a back-off, claims relayed requests one at a time, and hands
// the claimed requests to the request execution, approvals and the snapshot retry to the manager.
// Events are handled on the connection's reader, one at a time; anything slow runs on a thread of
// the runtime's own.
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

class Runtime final {
 public:
  struct Options {
    // Registers the host again after its token was refused; success when the repair holds. Without
    // one a refused token stops the runtime.
    std::function<CallResult<>(const Context&)> repairRegistration;
    // Waits d unless ctx fires first; gives true when ctx fired. Tests record the back-off here.
    std::function<bool(std::chrono::milliseconds, const Context&)> wait;
    std::function<std::chrono::steady_clock::time_point()> now;
    // Receives each log entry; optional, the process log when empty.
    LogFn log;
  };

  // requests outlives the runtime.
  Runtime(Manager& manager, ClaimedRequestSink& requests, Options options = {});
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // Installs eventLoop as the manager's event loop.
  void attach();

  void eventLoop(const Context& ctx);
  void handleHostEvent(const HostEvent& event);
  // Sends a claim unless one is outstanding or the connection cannot take one.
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
  ClaimedRequestSink& requests_;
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
