// The page calls' threads: one each (a call may block for a run's whole time-out), counted by
// their owner and joined, none detached.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quobex::platform {

class CallThreads {
 public:
  CallThreads() = default;
  CallThreads(const CallThreads&) = delete;
  CallThreads& operator=(const CallThreads&) = delete;
  ~CallThreads() { JoinAll(); }

  // Runs fn on a thread of its own; throws std::system_error when no thread can be made.
  void Start(std::function<void()> fn) {
    std::vector<std::thread> ended;
    {
      std::lock_guard lock(mu_);
      ended.swap(ended_);
      const std::uint64_t key = next_++;
      // Made under the lock, so the thread's own hand-over below finds its entry.
      running_.emplace(key, std::thread([this, key, fn = std::move(fn)] {
                         fn();
                         std::lock_guard done(mu_);
                         auto it = running_.find(key);
                         ended_.push_back(std::move(it->second));
                         running_.erase(it);
                         idle_.notify_all();
                       }));
    }
    for (std::thread& t : ended) t.join();
  }

  // Waits for every call started so far (and any started meanwhile) to end.
  void JoinAll() {
    std::vector<std::thread> ended;
    {
      std::unique_lock lock(mu_);
      idle_.wait(lock, [this] { return running_.empty(); });
      ended.swap(ended_);
    }
    for (std::thread& t : ended) t.join();
  }

  std::size_t Running() const {
    std::lock_guard lock(mu_);
    return running_.size();
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable idle_;
  std::map<std::uint64_t, std::thread> running_;
  std::vector<std::thread> ended_;  // finished, still to be joined
  std::uint64_t next_ = 0;
};

}  // namespace quobex::platform
