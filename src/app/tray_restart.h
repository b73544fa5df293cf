// A restart of the host services from the tray: one at a time (an atomic flag is the whole
// guard), its phases pushed to the page as "tray-server-restart", ending with a desktop notice.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <tuple>
#include <type_traits>

#include "app/server_status.h"
#include "base/error.h"
#include "base/json.h"

namespace quobex::app {

inline constexpr std::string_view kTrayRestartEvent = "tray-server-restart";
inline constexpr std::string_view kNotStartedText = "server did not reach the started state";

struct trayServerRestartEvent {
  std::string phase;  // "restarting", "succeeded" or "failed"
  LocalServerStatus status;
  std::string error;
};

constexpr auto json_fields(std::type_identity<trayServerRestartEvent>) {
  using json::field;
  return std::tuple{
      field("phase", &trayServerRestartEvent::phase),
      field("status", &trayServerRestartEvent::status),
      field("error", &trayServerRestartEvent::error, json::Emit::NotEmpty),
  };
}

// The final event of a restart from its result and the status taken after it.
trayServerRestartEvent restartOutcome(const Result<>& restarted, const LocalServerStatus& status);

class trayServerRestartRunner {
 public:
  struct Operations {
    std::function<Result<>()> restart;  // RestartHostServices, its dashboard unused
    std::function<LocalServerStatus()> status;
    std::function<void(const trayServerRestartEvent&)> event;
    std::function<void(bool success, const std::string& error)> notice;
  };
  // Runs `work` on a task of its own; false when none could be started.
  using TaskStarter = std::function<bool(std::function<void()> work)>;

  // True when it started a restart; false (nothing pushed, nothing shown) when one is running or
  // no task could be started for it.
  bool start(Operations ops, const TaskStarter& startTask);
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace quobex::app
