/*
 * Restarts the host services on a separate task and reports through the host: a "restarting"
 * event, the restart itself, the outcome event, then the notice.
 */
#include "app/tray/restart.h"

namespace quobex::app {

trayServerRestartEvent restartOutcome(const Result<>& restarted, const LocalServerStatus& status) {
  trayServerRestartEvent e{"failed", status, ""};
  if (!restarted) {
    e.error = restarted.error().message;
  } else if (status.state == "started") {
    e.phase = "succeeded";
  } else {
    e.error = status.error.empty() ? std::string(kNotStartedText) : status.error;
  }
  return e;
}

bool trayServerRestartRunner::start(std::shared_ptr<Host> host, const TaskStarter& startTask) {
  bool expected = false;
  if (!running_.compare_exchange_strong(expected, true)) return false;
  // The task uses this, so the runner must outlive it.
  const bool started = startTask([this, host = std::move(host)] {
    // Cleared on every way out, the final notice included.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{running_};
    host->event({"restarting", {}, ""});
    const Result<> restarted = host->restart();
    const trayServerRestartEvent outcome = restartOutcome(restarted, host->status());
    host->event(outcome);
    host->notice(outcome.phase == "succeeded", outcome.error);
  });
  // Without a task no Clear resets the flag, and every later start would be refused.
  if (!started) running_.store(false);
  return started;
}

}  // namespace quobex::app
