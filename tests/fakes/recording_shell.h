// A shell that records what the application asks of it: events pushed, window operations, URLs
// opened and quits; dialogs answer with what the test set.
#pragma once

#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "app/shell.h"

namespace quobex::testing {

class RecordingShell : public app::Shell {
 public:
  struct Event {
    std::string name;
    std::string payload;
  };

  void emitEvent(std::string_view name, std::string payloadJSON) override;
  // Blocks while the window is held (holdShowWindow).
  void ShowWindow() override;
  void hideWindow() override { record("hide"); }
  void unminimiseWindow() override { record("unminimise"); }
  void minimiseWindow() override { record("minimise"); }
  void setAlwaysOnTop(bool on) override { record(on ? "top:on" : "top:off"); }
  void quit() override { record("quit"); }
  Result<> openURL(std::string_view url) override;
  Result<std::string> openFileDialog(const app::FileDialogOptions& options) override;
  Result<std::string> saveFileDialog(const app::FileDialogOptions& options) override;
  Result<std::string> messageDialog(const app::MessageDialogOptions& options) override;
  Result<> setClipboardText(std::string_view text) override;

  std::vector<Event> events() const;
  std::vector<Event> eventsNamed(std::string_view name) const;
  std::vector<std::string> actions() const;
  std::vector<std::string> openedURLs() const;
  // Waits until an event of that name has been pushed (true) or the timeout passes.
  bool waitForEvent(std::string_view name, std::chrono::milliseconds timeout) const;

  // Makes every ShowWindow wait until releaseShowWindow, so a test can hold a caller inside it.
  void holdShowWindow();
  void releaseShowWindow();
  // Waits until a ShowWindow call is being held (true) or the timeout passes.
  bool waitForHeldShowWindow(std::chrono::milliseconds timeout) const;

  // What the dialogs answer; an error set here is a file dialog's answer instead.
  std::string openFileAnswer, saveFileAnswer, messageAnswer;
  std::optional<Error> fileDialogError;

  struct FileDialog {
    std::string kind;  // "open" or "save"
    app::FileDialogOptions options;
  };
  // Every file dialog shown, in order.
  std::vector<FileDialog> fileDialogs() const;
  std::string clipboard;
  // When set, the clipboard write fails with it and leaves the clipboard as it was.
  std::optional<Error> clipboardError;

 private:
  void record(std::string action);

  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> actions_;
  std::vector<std::string> urls_;
  std::vector<FileDialog> fileDialogs_;
  bool holdShow_ = false;
  int heldShows_ = 0;
};

}  // namespace quobex::testing
