// The server's request workers: threads made on demand up to a cap, each running one job at a
// time. There is no queue: a job no worker can take at once is refused (the caller answers 503),
// since a queued request could wait behind commands that run for minutes. The threads belong to
// a ThreadOwner; the workers keep the pool's shared state alive, so a job may drop the last
// reference to the pool's owner.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>

#include "base/thread_owner.h"

namespace quobex::http {

class WorkerPool {
 public:
  WorkerPool(int maxWorkers, std::chrono::milliseconds idleTimeout);
  // Stops taking jobs and joins every worker (a job that ended the pool hands its own join over).
  ~WorkerPool();

  // False when every worker is busy at the cap, the pool is stopping, or no thread could be made.
  bool TrySubmit(std::function<void()> job);
  // Stops taking jobs and waits until every worker has ended or until passes; joins the workers
  // that ended. Gives how many are still running a job.
  std::size_t Stop(std::chrono::steady_clock::time_point until);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // a job for an idle worker, or stopping
    std::condition_variable endedCv;  // a worker ended
    std::deque<std::function<void()>> pending;
    std::size_t live = 0;              // workers that have not ended
    std::atomic<std::size_t> busy{0};  // jobs handed out and not yet returned
    std::size_t max = 1;
    std::chrono::milliseconds idleTimeout{0};
    bool stopping = false;
  };
  static void Run(const std::shared_ptr<State>& state, std::function<void()> job);

  std::shared_ptr<State> state_;
  ThreadOwner threads_{"http-worker"};
};

}  // namespace quobex::http
