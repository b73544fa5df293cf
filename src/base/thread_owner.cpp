#include "base/thread_owner.h"

#include <pthread.h>

#include <atomic>
#include <condition_variable>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <utility>
#include <vector>

namespace quobex {

namespace {

// Set as a thread's very last step: joining it then waits for no work.
using Exited = std::shared_ptr<std::atomic<bool>>;

// The joins that threads handed over for themselves. A handed-over thread is past its work when
// it gets here, so joining it never waits for long.
class Reaper {
 public:
  ~Reaper() {
    std::vector<Held> all;
    {
      std::lock_guard lock(mu_);
      all.swap(held_);
    }
    for (auto& h : all) h.thread.join();
  }

  void take(std::thread thread, Exited exited) {
    std::vector<Held> done;
    {
      std::lock_guard lock(mu_);
      takeExited(done);
      held_.push_back({std::move(thread), std::move(exited)});
    }
    for (auto& h : done) h.thread.join();
  }

  void joinExited() {
    std::vector<Held> done;
    {
      std::lock_guard lock(mu_);
      if (held_.empty()) return;
      takeExited(done);
    }
    for (auto& h : done) h.thread.join();
  }

 private:
  struct Held {
    std::thread thread;
    Exited exited;
  };
  void takeExited(std::vector<Held>& out) {
    std::erase_if(held_, [&](Held& h) {
      if (!h.exited->load()) return false;
      out.push_back(std::move(h));
      return true;
    });
  }

  std::mutex mu_;
  std::vector<Held> held_;
};

Reaper& theReaper() {
  static Reaper reaper;
  return reaper;
}

}  // namespace

struct ThreadOwner::State {
  struct Worker {
    std::thread thread;
    bool done = false;
    Exited exited = std::make_shared<std::atomic<bool>>(false);
  };

  explicit State(std::string n) : name(std::move(n)) {}

  // Moves the finished workers out, to be joined outside the lock.
  std::vector<std::thread> takeFinished() {
    std::vector<std::thread> out;
    for (auto it = workers.begin(); it != workers.end();) {
      if (it->done) {
        if (it->thread.joinable()) out.push_back(std::move(it->thread));
        it = workers.erase(it);
      } else {
        ++it;
      }
    }
    return out;
  }

  const std::string name;
  std::mutex mu;
  std::condition_variable changed;
  std::list<Worker> workers;
  std::size_t live = 0;
  bool closed = false;
};

ThreadOwner::ThreadOwner(std::string name) : state_(std::make_shared<State>(std::move(name))) {
  theReaper();  // made before any owner, so it goes after every one of them at exit
}

ThreadOwner::~ThreadOwner() { close(); }

bool ThreadOwner::start(std::function<void()> work) {
  theReaper().joinExited();
  std::vector<std::thread> finished;
  bool started = false;
  {
    std::lock_guard lock(state_->mu);
    State& s = *state_;
    if (s.closed) return false;
    finished = s.takeFinished();
    auto worker = s.workers.emplace(s.workers.end());
    try {
      worker->thread = std::thread([state = state_, worker, exited = worker->exited, work = std::move(work)]() mutable {
        ::pthread_setname_np(::pthread_self(), state->name.substr(0, 15).c_str());
        try {
          work();
        } catch (...) {
          // A failure of the work ends only its own thread.
        }
        try {
          work = nullptr;  // its captures may close this owner: that happens while the thread counts
        } catch (...) {
        }
        {
          std::lock_guard done(state->mu);
          worker->done = true;
          --state->live;
          state->changed.notify_all();
        }
        exited->store(true);
      });
      ++s.live;
      started = true;
    } catch (const std::system_error&) {
      s.workers.erase(worker);
    }
  }
  for (auto& t : finished) t.join();
  return started;
}

void ThreadOwner::joinFinished() {
  std::vector<std::thread> finished;
  {
    std::lock_guard lock(state_->mu);
    finished = state_->takeFinished();
  }
  for (auto& t : finished) t.join();
}

bool ThreadOwner::waitIdle(std::chrono::nanoseconds limit) const {
  std::unique_lock lock(state_->mu);
  return state_->changed.wait_for(lock, limit, [&] { return state_->live == 0; });
}

void ThreadOwner::close() {
  std::vector<std::pair<std::thread, Exited>> all;
  {
    std::lock_guard lock(state_->mu);
    if (state_->closed) return;
    state_->closed = true;
    // Nothing is started once closed. The threads leave their entries, which their last step
    // still marks, so that they can be joined outside the lock.
    for (auto& w : state_->workers) {
      if (w.thread.joinable()) all.emplace_back(std::move(w.thread), w.exited);
    }
  }
  for (auto& [thread, exited] : all) {
    if (thread.get_id() == std::this_thread::get_id()) {
      theReaper().take(std::move(thread), exited);  // closed from its own work
    } else {
      thread.join();
    }
  }
}

std::size_t ThreadOwner::live() const {
  std::lock_guard lock(state_->mu);
  return state_->live;
}

}  // namespace quobex
