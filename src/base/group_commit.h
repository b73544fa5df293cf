// Group commit for many small changes of one file: each caller queues its change, and whichever
// caller finds no write under way writes every change queued so far in one go, then releases each
// of their callers with that write's result. A caller still returns only once its change is on
// the disk, and N changes at once cost one or a few writes instead of N.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <vector>

#include "base/error.h"

namespace quobex {

template <class Change>
class GroupCommit {
 public:
  // Writes a batch, in queue order; runs on the writing caller's thread with no lock held, one
  // batch at a time.
  using Write = std::function<Result<>(const std::vector<const Change*>& batch)>;

  explicit GroupCommit(Write write) : write_(std::move(write)) {}
  GroupCommit(const GroupCommit&) = delete;
  GroupCommit& operator=(const GroupCommit&) = delete;

  // Gives the result of the write that carried `change`.
  Result<> commit(const Change& change) {
    Queued mine{.change = &change};
    std::unique_lock lock(mu_);
    queue_.push_back(&mine);
    cv_.wait(lock, [&] { return mine.done || !writing_; });
    if (mine.done) return mine.outcome;

    // This caller writes: every change queued so far, its own among them.
    writing_ = true;
    std::vector<Queued*> batch;
    batch.swap(queue_);
    lock.unlock();
    std::vector<const Change*> changes;
    changes.reserve(batch.size());
    for (const Queued* q : batch) changes.push_back(q->change);
    Result<> written = write_(changes);
    lock.lock();
    for (Queued* q : batch) {
      q->outcome = written;
      q->done = true;
    }
    writing_ = false;
    lock.unlock();
    // Wakes the released callers, and one of those still queued to write the next batch.
    cv_.notify_all();
    return written;
  }

  // Changes waiting for the next write (the one being written not counted).
  std::size_t queued() const {
    std::lock_guard lock(mu_);
    return queue_.size();
  }

 private:
  struct Queued {
    const Change* change;
    bool done = false;
    Result<> outcome;
  };

  const Write write_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Queued*> queue_;
  bool writing_ = false;  // a caller is writing a batch
};

}  // namespace quobex
