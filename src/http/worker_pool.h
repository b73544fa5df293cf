// The server's request workers: threads made on demand up to a cap, each running one job at a
// time. There is no queue: a job no worker can take at once is refused (the caller answers 503),
// since a queued request could wait behind commands that run for minutes. A job ends in two
// steps: its work, then the hand-off of its result (the reply posted to its connection). The
// worker's place is given back between the two, so a client that has its reply and asks again
// never finds its own last request still holding a place. The threads belong to a ThreadOwner;
// the workers keep the pool's shared state alive, so a job may drop the last reference to the
// pool's owner.
#pragma once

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
  // Runs on the job's worker once the job's place is free again; may be empty.
  using HandOff = std::function<void()>;
  using Job = std::function<HandOff()>;

  WorkerPool(int maxWorkers, std::chrono::milliseconds idleTimeout);
  // Stops taking jobs and joins every worker (a job that ended the pool hands its own join over).
  ~WorkerPool();

  // False when the cap's places are all taken, the pool is stopping, or no thread could be made.
  // A place is taken from here until the job's work returns.
  bool trySubmit(Job job);
  // Stops taking jobs and waits until every worker has ended or until passes; joins the workers
  // that ended. Gives how many are still running a job.
  std::size_t Stop(std::chrono::steady_clock::time_point until);

 private:
  struct State {
    std::mutex mu;
    std::condition_variable cv;       // a job for an idle worker, or stopping
    std::condition_variable endedCv;  // a worker ended
    std::deque<Job> pending;          // taken, each by a worker that is idle or handing off
    std::size_t live = 0;             // workers that have not ended
    std::size_t taken = 0;            // places: jobs pending or at work (not handing off)
    std::size_t max = 1;
    std::chrono::milliseconds idleTimeout{0};
    bool stopping = false;
  };
  static void run(const std::shared_ptr<State>& state, Job job);

  std::shared_ptr<State> state_;
  ThreadOwner threads_{"http-worker"};
};

}  // namespace quobex::http
