/*
 * Keeps two separate records: counts of runs by task ID, which mark and unmark change and waitIdle
 * watches, and the threads that startRun launches, which close and finish join. startRun leaves
 * the counts alone. mu_ guards the counts and closing_ and is released before any join.
 */
#include "schedules/running_tasks.h"

#include <utility>

#include "base/text.h"

namespace quobex::schedules {

RunningTasks::RunningTasks() : cancel_(Context::withCancel(Context::background())) {}

RunningTasks::~RunningTasks() { finish(std::chrono::nanoseconds(0)); }

std::string RunningTasks::key(std::string_view taskID) { return text::toLower(taskID); }

bool RunningTasks::mark(std::string_view taskID, bool exclusive) {
  std::lock_guard lock(mu_);
  int& n = running_[key(taskID)];
  // A refusal leaves no zero entry behind, since n > 0 means the key was already there; waitIdle
  // counts on idle meaning an empty map.
  if (exclusive && n > 0) return false;
  ++n;
  return true;
}

void RunningTasks::unmark(std::string_view taskID) {
  std::lock_guard lock(mu_);
  auto it = running_.find(key(taskID));
  if (it != running_.end() && --it->second <= 0) running_.erase(it);
  idle_.notify_all();
}

bool RunningTasks::waitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(mu_);
  return idle_.wait_for(lock, limit, [&] { return running_.empty(); });
}

void RunningTasks::waitIdle() const {
  std::unique_lock lock(mu_);
  idle_.wait(lock, [&] { return running_.empty(); });
}

bool RunningTasks::startRun(std::function<void(const Context&)> run) {
  {
    std::lock_guard lock(mu_);
    if (closing_) return false;
  }
  // One that starts as the set closes is joined (or cancelled) with the others.
  return threads_.start([run = std::move(run), ctx = cancel_] { run(ctx); });
}

void RunningTasks::joinFinished() { threads_.joinFinished(); }

std::size_t RunningTasks::runThreads() const { return threads_.live(); }

void RunningTasks::close() {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  threads_.close();
}

bool RunningTasks::finish(std::chrono::nanoseconds limit) {
  {
    std::lock_guard lock(mu_);
    closing_ = true;
  }
  const bool inTime = threads_.waitIdle(limit);
  // Comes before close, which joins: a run still going after limit would otherwise hold finish up
  // until it ended by itself.
  cancel_.cancel("schedule runner stopped");
  threads_.close();
  return inTime;
}

}  // namespace quobex::schedules
