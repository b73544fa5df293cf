#include "base/thread_owner.h"

#include <pthread.h>

#include <system_error>
#include <vector>

namespace quobex {

ThreadOwner::ThreadOwner(std::string name) : name_(std::move(name)) {}

ThreadOwner::~ThreadOwner() { close(); }

bool ThreadOwner::start(std::function<void()> work) {
  std::unique_lock lock(mu_);
  if (closed_) return false;
  joinFinished(lock);  // unlocks while it joins
  if (closed_) return false;
  auto worker = workers_.emplace(workers_.end());
  try {
    worker->thread = std::thread([this, worker, work = std::move(work)] {
      ::pthread_setname_np(::pthread_self(), name_.substr(0, 15).c_str());
      try {
        work();
      } catch (...) {
        // A failure of the work ends only its own thread.
      }
      std::lock_guard done(mu_);
      worker->done = true;
      changed_.notify_all();
    });
  } catch (const std::system_error&) {
    workers_.erase(worker);
    return false;
  }
  return true;
}

void ThreadOwner::joinFinished(std::unique_lock<std::mutex>& lock) {
  std::vector<std::thread> finished;
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done) {
      finished.push_back(std::move(it->thread));
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
  lock.unlock();
  for (auto& t : finished) t.join();
  lock.lock();
}

void ThreadOwner::close() {
  {
    std::lock_guard lock(mu_);
    if (closed_) return;
    closed_ = true;
  }
  // Nothing adds or removes workers once closed, so the list can be walked unlocked.
  for (auto& w : workers_) {
    if (!w.thread.joinable()) continue;
    if (w.thread.get_id() == std::this_thread::get_id()) {
      w.thread.detach();  // closed from its own work: it ends right after this call returns
    } else {
      w.thread.join();
    }
  }
}

std::size_t ThreadOwner::live() const {
  std::lock_guard lock(mu_);
  std::size_t n = 0;
  for (const auto& w : workers_) n += w.done ? 0 : 1;
  return n;
}

}  // namespace quobex
