// What the application needs from its desktop shell: the window, events pushed to the page,
// dialogs, the clipboard, opening addresses, and quitting. The Linux shell is a GTK window with a
// WebKit view (src/platform/linux/shell/); tests use a recording fake.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace quobex::app {

struct RGBA {
  int r = 0, g = 0, b = 0;
  double a = 1;
};

struct WindowOptions {
  std::string title;
  int width = 0, height = 0;
  int minWidth = 0, minHeight = 0;
  RGBA background;
  // The title bar's colours, active and inactive (applied where the shell draws its own bar).
  RGBA titleBarActive, titleBarInactive;
  RGBA titleTextActive, titleTextInactive;
  RGBA borderActive, borderInactive;
};

struct FileFilter {
  std::string displayName;  // "Quobex export (*.json)"
  std::string pattern;      // "*.json"
};

struct FileDialogOptions {
  std::string title;
  std::string defaultFilename;
  std::vector<FileFilter> filters;
};

struct MessageDialogOptions {
  std::string type;  // "info", "warning", "error" or "question"
  std::string title;
  std::string message;
  std::vector<std::string> buttons;
  std::string defaultButton;
  std::string cancelButton;
};

class Shell {
 public:
  virtual ~Shell() = default;

  // Pushes a named event with a JSON payload (empty for none) to the page. Never blocks; may be
  // called from any thread.
  virtual void emitEvent(std::string_view name, std::string payloadJSON) = 0;

  virtual void ShowWindow() = 0;
  virtual void hideWindow() = 0;
  virtual void unminimiseWindow() = 0;
  // Iconifies the window (to the taskbar); unminimiseWindow brings it back.
  virtual void minimiseWindow() = 0;
  virtual void setAlwaysOnTop(bool on) = 0;

  // Quits from any thread: asks the before-close hook on the calling thread first.
  virtual void quit() = 0;

  // Opens an address in the default browser; "mailto:" goes to the system's URL handler.
  virtual Result<> openURL(std::string_view url) = 0;

  // The chosen path, or "" when the user cancelled.
  virtual Result<std::string> openFileDialog(const FileDialogOptions& options) = 0;
  virtual Result<std::string> saveFileDialog(const FileDialogOptions& options) = 0;
  // The label of the button pressed.
  virtual Result<std::string> messageDialog(const MessageDialogOptions& options) = 0;

  virtual Result<> setClipboardText(std::string_view text) = 0;
};

// What the shell calls back into; the application implements it.
class ShellClient {
 public:
  virtual ~ShellClient() = default;
  // On a thread of its own while the window is being shown; the page may already call.
  virtual void attachShell(Shell& shell) = 0;
  // On the main thread when the message loop has ended.
  virtual void shutdown() = 0;
  // Before the window closes: true keeps it open.
  virtual bool beforeClose() = 0;
  // On the main thread each time the window gains the focus; returns at once.
  virtual void windowFocused() = 0;
};

// One call from the page: the operation's name and its JSON arguments in order.
// Gives the JSON result ("" for none), or the error whose text rejects the page's promise.
using CallHandler = std::function<Result<std::string>(std::string_view name, std::string_view argsJSON)>;

}  // namespace quobex::app
