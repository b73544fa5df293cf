/*
 * Keeps the calls a test wants to check in lists guarded by one mutex, and hands copies of them
 * back. One condition variable wakes both kinds of waiter: those looking for a pushed event and
 * those watching for a held ShowWindow. File dialogs and clipboard writes answer from public
 * fields that the test fills in first.
 */
#include "fakes/recording_shell.h"

namespace quobex::testing {

void RecordingShell::emitEvent(std::string_view name, std::string payloadJSON) {
  std::lock_guard lock(mu_);
  events_.push_back({std::string(name), std::move(payloadJSON)});
  cv_.notify_all();
}

void RecordingShell::ShowWindow() {
  {
    // The inner scope releases the mutex before record takes it again; std::mutex is not
    // recursive, so calling record inside it would deadlock. A held call therefore appears in
    // actions only after its release.
    std::unique_lock lock(mu_);
    ++heldShows_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return !holdShow_; });
    --heldShows_;
  }
  record("show");
}

void RecordingShell::holdShowWindow() {
  std::lock_guard lock(mu_);
  holdShow_ = true;
}

void RecordingShell::releaseShowWindow() {
  std::lock_guard lock(mu_);
  holdShow_ = false;
  cv_.notify_all();
}

bool RecordingShell::waitForHeldShowWindow(std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // heldShows_ also counts a call that is just passing through, so holdShow_ must be set as well.
  return cv_.wait_for(lock, timeout, [&] { return holdShow_ && heldShows_ > 0; });
}

void RecordingShell::record(std::string action) {
  std::lock_guard lock(mu_);
  actions_.push_back(std::move(action));
}

Result<> RecordingShell::openURL(std::string_view url) {
  std::lock_guard lock(mu_);
  urls_.emplace_back(url);
  return {};
}

Result<std::string> RecordingShell::openFileDialog(const app::FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  // The dialog is recorded before the error is looked at, so a failed one is listed too.
  fileDialogs_.push_back({"open", options});
  if (fileDialogError) return std::unexpected(*fileDialogError);
  return openFileAnswer;
}

Result<std::string> RecordingShell::saveFileDialog(const app::FileDialogOptions& options) {
  std::lock_guard lock(mu_);
  fileDialogs_.push_back({"save", options});
  if (fileDialogError) return std::unexpected(*fileDialogError);
  return saveFileAnswer;
}

std::vector<RecordingShell::FileDialog> RecordingShell::fileDialogs() const {
  std::lock_guard lock(mu_);
  return fileDialogs_;
}
Result<std::string> RecordingShell::messageDialog(const app::MessageDialogOptions&) { return messageAnswer; }

Result<> RecordingShell::setClipboardText(std::string_view text) {
  std::lock_guard lock(mu_);
  if (clipboardError) return fail(*clipboardError);
  clipboard = text;
  return {};
}

std::vector<RecordingShell::Event> RecordingShell::events() const {
  std::lock_guard lock(mu_);
  return events_;
}

std::vector<RecordingShell::Event> RecordingShell::eventsNamed(std::string_view name) const {
  std::lock_guard lock(mu_);
  std::vector<Event> out;
  for (const auto& e : events_) {
    if (e.name == name) out.push_back(e);
  }
  return out;
}

std::vector<std::string> RecordingShell::actions() const {
  std::lock_guard lock(mu_);
  return actions_;
}

std::vector<std::string> RecordingShell::openedURLs() const {
  std::lock_guard lock(mu_);
  return urls_;
}

bool RecordingShell::waitForEvent(std::string_view name, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  // The search starts at the oldest event, so one pushed before the wait began satisfies it at
  // once.
  return cv_.wait_for(lock, timeout, [&] {
    for (const auto& e : events_) {
      if (e.name == name) return true;
    }
    return false;
  });
}

}  // namespace quobex::testing
