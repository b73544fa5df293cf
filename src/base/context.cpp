#include "base/context.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace quobex {

namespace context_detail {

using Clock = std::chrono::steady_clock;
using TimerKey = std::pair<Clock::time_point, std::uint64_t>;

struct State {
  std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  std::optional<Error> err;
  std::map<std::uint64_t, std::function<void()>> callbacks;
  std::uint64_t nextId = 1;
  // The callback being run by the firing thread, so that unregistering it can wait.
  std::uint64_t runningId = 0;
  std::thread::id runningThread;
  Registration parentReg;

  // Set before the state is shared, never changed after.
  std::optional<Clock::time_point> deadline;
  std::optional<TimerKey> timerKey;

  ~State();
};

// Set once the timer is destroyed at exit; plain data, so it outlives every static object.
std::atomic<bool> timerGone{false};

// One thread serves every deadline of the process, started by the first one. The queue is ordered
// by time; an entry goes when it fires, when its context fires otherwise, or when the context goes.
// The process's timer is a function-local static: at exit its destructor stops and joins the
// thread, and contexts released after that (from later static destructors) find it gone.
class Timer {
 public:
  Timer() = default;
  ~Timer() {
    {
      std::lock_guard lk(mu_);
      timerGone = true;
      stopping_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
  }
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // The key is made before the entry is queued so that the state can hold it before the timer
  // thread can see the state.
  TimerKey makeKey(Clock::time_point when) {
    std::lock_guard lk(mu_);
    return TimerKey{when, next_++};
  }

  void add(const TimerKey& key, std::weak_ptr<State> state) {
    std::lock_guard lk(mu_);
    queue_.emplace(key, std::move(state));
    if (!thread_.joinable()) thread_ = std::thread([this] { loop(); });
    cv_.notify_one();
  }

  void remove(const TimerKey& key) {
    std::weak_ptr<State> dropped;
    std::lock_guard lk(mu_);
    auto it = queue_.find(key);
    if (it != queue_.end()) {
      dropped = std::move(it->second);
      queue_.erase(it);
    }
  }

 private:
  void loop();

  std::mutex mu_;
  std::condition_variable cv_;
  std::map<TimerKey, std::weak_ptr<State>> queue_;
  std::uint64_t next_ = 1;
  bool stopping_ = false;
  std::thread thread_;
};

// The process's timer; null once it has been destroyed at exit.
Timer* sharedTimer() {
  static Timer timer;
  return timerGone ? nullptr : &timer;
}

void fire(const std::shared_ptr<State>& s, const Error& e) {
  Registration parentReg;
  {
    std::lock_guard lk(s->mu);
    if (s->done) return;
    s->done = true;
    s->err = e;
    parentReg = std::move(s->parentReg);
    s->cv.notify_all();
  }
  // A fired child no longer needs its parent.
  parentReg.reset();
  if (s->timerKey) {
    if (Timer* timer = sharedTimer()) timer->remove(*s->timerKey);
  }

  std::unique_lock lk(s->mu);
  while (!s->callbacks.empty()) {
    auto it = s->callbacks.begin();
    std::function<void()> cb = std::move(it->second);
    s->runningId = it->first;
    s->runningThread = std::this_thread::get_id();
    s->callbacks.erase(it);
    lk.unlock();
    cb();
    cb = nullptr;
    lk.lock();
    s->runningId = 0;
    s->cv.notify_all();
  }
}

void Timer::loop() {
  std::unique_lock lk(mu_);
  while (!stopping_) {
    if (queue_.empty()) {
      cv_.wait(lk);
      continue;
    }
    auto it = queue_.begin();
    // A copy: the entry may be removed while this thread waits.
    Clock::time_point when = it->first.first;
    if (when > Clock::now()) {
      cv_.wait_until(lk, when);
      continue;
    }
    std::weak_ptr<State> w = std::move(it->second);
    queue_.erase(it);
    lk.unlock();
    if (auto s = w.lock()) fire(s, Error("context deadline exceeded", ErrorKind::Timeout));
    lk.lock();
  }
}

State::~State() {
  if (!timerKey) return;
  if (Timer* timer = sharedTimer()) timer->remove(*timerKey);
}

}  // namespace context_detail

using context_detail::State;

Registration::Registration(std::shared_ptr<State> state, std::uint64_t id)
    : state_(std::move(state)), id_(id) {}

Registration::Registration(Registration&& other) noexcept
    : state_(std::move(other.state_)), id_(std::exchange(other.id_, 0)) {}

Registration& Registration::operator=(Registration&& other) noexcept {
  if (this != &other) {
    reset();
    state_ = std::move(other.state_);
    id_ = std::exchange(other.id_, 0);
  }
  return *this;
}

Registration::~Registration() { reset(); }

void Registration::reset() {
  if (!state_) return;
  std::function<void()> dropped;  // destroyed after the lock is released
  {
    std::unique_lock lk(state_->mu);
    auto it = state_->callbacks.find(id_);
    if (it != state_->callbacks.end()) {
      dropped = std::move(it->second);
      state_->callbacks.erase(it);
    } else {
      state_->cv.wait(lk, [&] {
        return state_->runningId != id_ || state_->runningThread == std::this_thread::get_id();
      });
    }
  }
  state_.reset();
  id_ = 0;
}

Context Context::background() { return Context(); }

Context Context::withCancel(const Context& parent) { return derive(parent, std::nullopt); }

Context Context::withTimeout(const Context& parent, std::chrono::nanoseconds d) {
  return derive(parent, Clock::now() + d);
}

Context Context::withDeadline(const Context& parent, Clock::time_point deadline) {
  return derive(parent, deadline);
}

Context Context::derive(const Context& parent, std::optional<Clock::time_point> deadline) {
  auto s = std::make_shared<State>();
  std::optional<Clock::time_point> inherited = parent.deadline();
  bool ownTimer = deadline && (!inherited || *deadline < *inherited);
  s->deadline = ownTimer ? deadline : inherited;
  // After the timer has gone at exit, a deadline fires at once, so no wait can hang the exit.
  context_detail::Timer* timer = ownTimer ? context_detail::sharedTimer() : nullptr;
  if (timer && *deadline > Clock::now()) {
    s->timerKey = timer->makeKey(*deadline);
    timer->add(*s->timerKey, s);
  }

  if (parent.state_) {
    std::weak_ptr<State> child = s;
    std::weak_ptr<State> up = parent.state_;
    Registration reg = parent.onCancel([child, up] {
      auto c = child.lock();
      auto p = up.lock();
      if (!c || !p) return;
      Error e;
      {
        std::lock_guard lk(p->mu);
        e = *p->err;
      }
      context_detail::fire(c, e);
    });
    std::lock_guard lk(s->mu);
    if (!s->done) s->parentReg = std::move(reg);
  }
  if (ownTimer && !s->timerKey) {
    context_detail::fire(s, Error("context deadline exceeded", ErrorKind::Timeout));
  }
  return Context(std::move(s));
}

void Context::cancel(std::string reason) const {
  if (!state_) return;
  context_detail::fire(state_, Error(std::move(reason), ErrorKind::Cancelled));
}

bool Context::done() const {
  if (!state_) return false;
  std::lock_guard lk(state_->mu);
  return state_->done;
}

std::optional<Error> Context::err() const {
  if (!state_) return std::nullopt;
  std::lock_guard lk(state_->mu);
  return state_->err;
}

std::optional<Context::Clock::time_point> Context::deadline() const {
  if (!state_) return std::nullopt;
  return state_->deadline;
}

bool Context::waitFor(std::chrono::nanoseconds d) const {
  if (!state_) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lk(state_->mu);
  return state_->cv.wait_for(lk, d, [&] { return state_->done; });
}

void Context::wait() const {
  if (!state_) {
    // Background never fires.
    for (;;) std::this_thread::sleep_for(std::chrono::hours(24));
  }
  std::unique_lock lk(state_->mu);
  state_->cv.wait(lk, [&] { return state_->done; });
}

Registration Context::onCancel(std::function<void()> cb) const {
  if (!state_ || !cb) return {};
  std::unique_lock lk(state_->mu);
  if (state_->done) {
    lk.unlock();
    cb();
    return {};
  }
  std::uint64_t id = state_->nextId++;
  state_->callbacks.emplace(id, std::move(cb));
  return Registration(state_, id);
}

}  // namespace quobex
