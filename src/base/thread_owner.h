// Threads that end with their owner: each one is counted while it runs, and close joins every one
// of them, so nothing started here outlives the object that started it. No thread is detached: a
// thread that closes its own owner (its work dropped the owner's last reference) cannot wait for
// itself, so its join is handed to the process's reaper, which joins it once the thread returns
// (at the next hand-over, or when the process exits).
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace quobex {

class ThreadOwner {
 public:
  // name: the threads' name as the system shows it (at most 15 bytes), so that a test can tell
  // them apart from everyone else's.
  explicit ThreadOwner(std::string name);
  ~ThreadOwner();  // close()
  ThreadOwner(const ThreadOwner&) = delete;
  ThreadOwner& operator=(const ThreadOwner&) = delete;

  // Runs work on a new thread of this owner; the work's captures go before the thread counts as
  // finished. After close nothing is started and false is given; a thread that cannot be created
  // gives false too. Joins the threads that have finished first.
  bool start(std::function<void()> work);
  // Joins the threads whose work has returned.
  void joinFinished();
  // Waits until no thread of this owner runs, at most limit; true when none runs.
  bool waitIdle(std::chrono::nanoseconds limit) const;
  // Refuses new threads and joins every thread started, finished or not (the calling thread, when
  // it is one of them, through the reaper). A second call does nothing.
  void close();
  // Threads started and not yet finished.
  std::size_t live() const;

  struct State;

 private:
  std::shared_ptr<State> state_;  // shared with the threads, which may outlive this object by their last step
};

}  // namespace quobex
