/*
 * Runs a restart on a started task through callbacks that may each be empty: a missing restart
 * counts as a failure, a missing event or notice is skipped.
 */
#include "app/tray_restart.h"

namespace quobex::app {

trayServerRestartEvent restartOutcome(const Result<>& restarted, const LocalServerStatus& status) {
  trayServerRestartEvent e{"failed", status, ""};
  // A failed restart outranks the status, even one that says "started".
  if (!restarted) {
    e.error = restarted.error().message;
  } else if (status.state == "started") {
    e.phase = "succeeded";
  } else {
    e.error = status.error.empty() ? std::string(kNotStartedText) : status.error;
  }
  return e;
}

bool trayServerRestartRunner::start(Operations ops, const TaskStarter& startTask) {
  bool expected = false;
  // The exchange tests and sets the flag in one step, so of two calls at once only one goes on.
  if (!running_.compare_exchange_strong(expected, true)) return false;
  const bool started = startTask([this, ops = std::move(ops)] {
    // Cleared on every way out, the final notice included.
    struct Clear {
      std::atomic<bool>& flag;
      ~Clear() { flag.store(false); }
    } clear{running_};
    if (ops.event) ops.event({"restarting", {}, ""});
    Result<> restarted = ops.restart ? ops.restart() : Result<>(Fail("no restart operation"));
    const trayServerRestartEvent outcome =
        restartOutcome(restarted, ops.status ? ops.status() : LocalServerStatus{});
    if (ops.event) ops.event(outcome);
    if (ops.notice) ops.notice(outcome.phase == "succeeded", outcome.error);
  });
  if (!started) running_.store(false);
  return started;
}

}  // namespace quobex::app
