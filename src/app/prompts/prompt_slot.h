// One process-wide slot per prompt kind, holding the state of the prompt now open. The prompt puts
// its state in before its window exists and clears the slot only if it still holds that state, so
// an older prompt's end never clears a newer one. The window's handlers find the state here and do
// nothing when the slot is empty.
#pragma once

#include <memory>
#include <mutex>
#include <utility>

#include "app/prompts/input.h"

namespace quobex::app::prompts {

template <class State>
class PromptSlot {
 public:
  void put(std::shared_ptr<State> state) {
    std::lock_guard lock(mu_);
    state_ = std::move(state);
  }
  std::shared_ptr<State> get() const {
    std::lock_guard lock(mu_);
    return state_;
  }
  // Gives whether it was still this state's.
  bool clearIf(const State* state) {
    std::lock_guard lock(mu_);
    if (state_.get() != state) return false;
    state_.reset();
    return true;
  }

  // The window procedure: the state's handler for the input, or the default when the slot is empty.
  template <class Handler>
  Reaction dispatch(const Input& in, Handler handle) const {
    std::shared_ptr<State> s = get();
    if (!s) return Reaction::kDefault;
    return handle(*s, in);
  }

 private:
  mutable std::mutex mu_;
  std::shared_ptr<State> state_;
};

}  // namespace quobex::app::prompts
