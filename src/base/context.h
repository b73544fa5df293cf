// Cancellation in the Go style: a Context fires once, by Cancel, by its deadline, or because its
// parent fired, and then stays done with the error that fired it. Handles are cheap copies of one
// shared state; children follow their parents, never the other way round.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/error.h"

namespace quobex {

namespace context_detail {
struct State;
}

// Keeps a cancel callback registered; destroying it (or Reset) unregisters the callback. When the
// callback is running on another thread at that moment, the destructor waits for it to return, so
// whatever it captured may be destroyed right after.
class [[nodiscard]] Registration {
 public:
  Registration() = default;
  Registration(Registration&& other) noexcept;
  Registration& operator=(Registration&& other) noexcept;
  Registration(const Registration&) = delete;
  Registration& operator=(const Registration&) = delete;
  ~Registration();

  void reset();

 private:
  friend class Context;
  Registration(std::shared_ptr<context_detail::State> state, std::uint64_t id);

  std::shared_ptr<context_detail::State> state_;
  std::uint64_t id_ = 0;
};

class Context {
 public:
  using Clock = std::chrono::steady_clock;

  // The same as background().
  Context() = default;

  // Never fires; cancelling it does nothing.
  static Context background();
  static Context withCancel(const Context& parent);
  static Context withTimeout(const Context& parent, std::chrono::nanoseconds d);
  static Context withDeadline(const Context& parent, Clock::time_point deadline);

  // Fires the context (and its children) with ErrorKind::Cancelled and the reason; a context
  // that is already done keeps its first error.
  void cancel(std::string reason = "context canceled") const;

  bool done() const;
  // Absent while not done; Cancelled with the reason, or Timeout with "context deadline exceeded".
  std::optional<Error> err() const;
  // The earliest deadline of this context and its ancestors.
  std::optional<Clock::time_point> deadline() const;

  // True when the context is done within d.
  bool waitFor(std::chrono::nanoseconds d) const;
  void wait() const;

  // cb runs once when the context fires, on the firing thread, with no lock held; at once on
  // this thread when the context is already done. Callbacks should be short: deadline callbacks
  // share one timer thread.
  Registration onCancel(std::function<void()> cb) const;

 private:
  explicit Context(std::shared_ptr<context_detail::State> s) : state_(std::move(s)) {}
  static Context derive(const Context& parent, std::optional<Clock::time_point> deadline);

  std::shared_ptr<context_detail::State> state_;  // null for Background
};

}  // namespace quobex
