/*
 * Scans and the test meet on one mutex and one condition variable: a scan announces itself to
 * waitForCalls, then sleeps until open or answerAfterDeadline wakes it.
 */
#include "fakes/scripted_app_source.h"

namespace quobex::testing {

Result<std::vector<app::CommandLibraryItem>> ScriptedAppSource::scan(const Context& ctx) {
  std::unique_lock lock(mu_);
  ++calls_;
  cv_.notify_all();
  cv_.wait(lock, [&] { return open_ || afterDeadline_; });
  if (afterDeadline_) {
    // The lock is dropped while the context is awaited, or calls, setAnswer and further scans
    // would block until it fires.
    lock.unlock();
    ctx.wait();
    lock.lock();
  }
  return answer_;
}

void ScriptedAppSource::open() {
  std::lock_guard lock(mu_);
  open_ = true;
  cv_.notify_all();
}

void ScriptedAppSource::answerAfterDeadline() {
  std::lock_guard lock(mu_);
  afterDeadline_ = true;
  cv_.notify_all();
}

bool ScriptedAppSource::waitForCalls(int n, std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return calls_ >= n; });
}

int ScriptedAppSource::calls() {
  std::lock_guard lock(mu_);
  return calls_;
}

void ScriptedAppSource::setAnswer(Result<std::vector<app::CommandLibraryItem>> answer) {
  std::lock_guard lock(mu_);
  answer_ = std::move(answer);
}

}  // namespace quobex::testing
