/*
 * Answers prompt calls from values the test stored and counts them under one mutex. A held notice
 * blocks its calling thread until the end count rises, so endOpenPrompts has to come from another
 * thread.
 */
#include "fakes/scripted_prompts.h"

namespace quobex::testing {

int ScriptedPrompts::chooseSecondInstanceLaunch() {
  std::lock_guard lock(mu_);
  return choice_;
}

app::prompts::TrayNoticeAnswer ScriptedPrompts::showTrayCloseNotice(app::Shell*, bool trayShown) {
  std::unique_lock lock(mu_);
  ++shown_;
  lastTrayShown_ = trayShown;
  if (hold_) {
    open_ = true;
    // Only an end that comes after the notice opened releases it: with ends_ at 2 on entry, the
    // wait lasts until it reaches 3.
    const int endsBefore = ends_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return ends_ > endsBefore; });
    open_ = false;
  }
  return answer_;
}

bool ScriptedPrompts::trayCloseNoticeActive() {
  std::lock_guard lock(mu_);
  // A check made while a notice is up counts as one raise, whether setNoticeActive says so or a
  // held notice is open.
  if (active_ || open_) ++raises_;
  return active_ || open_;
}

void ScriptedPrompts::endOpenPrompts() {
  std::lock_guard lock(mu_);
  ++ends_;
  cv_.notify_all();
}

void ScriptedPrompts::setChoice(int choice) {
  std::lock_guard lock(mu_);
  choice_ = choice;
}

void ScriptedPrompts::setNoticeAnswer(app::prompts::TrayNoticeAnswer answer) {
  std::lock_guard lock(mu_);
  answer_ = answer;
}

void ScriptedPrompts::setNoticeActive(bool active) {
  std::lock_guard lock(mu_);
  active_ = active;
}

void ScriptedPrompts::holdNotice() {
  std::lock_guard lock(mu_);
  hold_ = true;
}

bool ScriptedPrompts::waitForOpenNotice(std::chrono::milliseconds limit) {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return open_; });
}

int ScriptedPrompts::noticesShown() const {
  std::lock_guard lock(mu_);
  return shown_;
}

int ScriptedPrompts::raises() const {
  std::lock_guard lock(mu_);
  return raises_;
}

int ScriptedPrompts::ends() const {
  std::lock_guard lock(mu_);
  return ends_;
}

bool ScriptedPrompts::lastNoticeTrayShown() const {
  std::lock_guard lock(mu_);
  return lastTrayShown_;
}

}  // namespace quobex::testing
