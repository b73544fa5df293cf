// A restart of the host services from the tray: one at a time (an atomic flag is the whole
// guard), its phases pushed to the page as "tray-server-restart", ending with a desktop notice.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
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

constexpr auto jsonFields(std::type_identity<trayServerRestartEvent>) {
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
  // What a restart does through the App.
  class Host {
   public:
    virtual ~Host() = default;
    virtual Result<> restart() = 0;  // RestartHostServices, its dashboard unused
    virtual LocalServerStatus status() = 0;
    virtual void event(const trayServerRestartEvent& e) = 0;
    virtual void notice(bool success, const std::string& error) = 0;
  };
  // Runs `work` on a task of its own; false when none could be started.
  using TaskStarter = std::function<bool(std::function<void()> work)>;

  // True when it started a restart, which holds the host until it ends; false (nothing pushed,
  // nothing shown) when one is running or no task could be started for it.
  bool start(std::shared_ptr<Host> host, const TaskStarter& startTask);
  bool running() const { return running_.load(); }

 private:
  std::atomic<bool> running_{false};
};

}  // namespace quobex::app
