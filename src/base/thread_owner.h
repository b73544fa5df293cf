// Threads that end with their owner: each one is counted while it runs, and close joins every one
// of them, so nothing started here outlives the object that started it.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <list>
#include <mutex>
#include <string>
#include <thread>

namespace quobex {

class ThreadOwner {
 public:
  // name: the threads' name as the system shows it (at most 15 bytes), so that a test can tell
  // them apart from everyone else's.
  explicit ThreadOwner(std::string name);
  ~ThreadOwner();
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Runs work on a new thread of this owner. After close nothing is started and false is given;
  // a thread that cannot be created gives false too.
  bool start(std::function<void()> work);
  // Refuses new threads and joins every thread started, finished or not.
  void close();
  // Threads started and not yet finished.
  std::size_t live() const;

 private:
  struct Worker {
    std::thread thread;
    bool done = false;
  };
  void joinFinished(std::unique_lock<std::mutex>& lock);

  const std::string name_;
  mutable std::mutex mu_;
  std::condition_variable changed_;
  std::list<Worker> workers_;
  bool closed_ = false;
};

}  // namespace quobex
