#include "http/worker_pool.h"

#include <algorithm>

namespace quobex::http {

WorkerPool::WorkerPool(int maxWorkers, std::chrono::milliseconds idleTimeout) : state_(std::make_shared<State>()) {
  state_->max = static_cast<std::size_t>(std::max(1, maxWorkers));
  state_->idleTimeout = idleTimeout;
}

WorkerPool::~WorkerPool() {
  {
    std::lock_guard lock(state_->mu);
    state_->stopping = true;
    state_->cv.notify_all();
  }
  threads_.close();
}

bool WorkerPool::trySubmit(Job job) {
  std::lock_guard lock(state_->mu);
  State& s = *state_;
  if (s.stopping) return false;
  // Every worker without a place of its own (idle, or handing off and about to look for work)
  // takes one pending job, so a place is free while the taken ones are fewer than the workers.
  if (s.taken < s.live) {
    s.pending.push_back(std::move(job));
    ++s.taken;
    s.cv.notify_one();
    return true;
  }
  if (s.live >= s.max) return false;
  // Thread limit reached: this request is refused, the pool goes on.
  if (!threads_.start([state = state_, job = std::move(job)]() mutable { run(state, std::move(job)); })) {
    return false;
  }
  ++s.taken;
  ++s.live;
  return true;
}

std::size_t WorkerPool::Stop(std::chrono::steady_clock::time_point until) {
  std::size_t left;
  {
    std::unique_lock lock(state_->mu);
    State& s = *state_;
    s.stopping = true;
    s.cv.notify_all();
    s.endedCv.wait_until(lock, until, [&] { return s.live == 0; });
    left = s.live;
  }
  threads_.joinFinished();
  return left;
}

void WorkerPool::run(const std::shared_ptr<State>& state, Job job) {
  State& s = *state;
  for (;;) {
    HandOff handOff = job();
    job = nullptr;  // its captures go before the worker waits
    {
      std::lock_guard lock(s.mu);
      --s.taken;
    }
    if (handOff) handOff();
    handOff = nullptr;
    std::unique_lock lock(s.mu);
    bool woken = s.cv.wait_for(lock, s.idleTimeout, [&] { return !s.pending.empty() || s.stopping; });
    if (!woken || s.pending.empty()) {
      --s.live;
      s.endedCv.notify_all();
      return;
    }
    job = std::move(s.pending.front());
    s.pending.pop_front();
  }
}

}  // namespace quobex::http
