// Desktop notices: the texts of the host's notices (a scheduled task finished or launched in a
// terminal, the server restarted from the tray, the self-test) and the Notifier that shows them.
// Every notice carries the application name "Quobex" and no icon.
#pragma once

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace quobex::notify {

inline constexpr std::string_view kAppName = "Quobex";

// Longest second line of a task notice, in bytes, and longest tray body, in characters, before
// they are cut and "…" appended.
inline constexpr std::size_t kTaskLineMaxBytes = 220;
inline constexpr std::size_t kTrayBodyMaxChars = 220;

struct Notice {
  std::string title;
  std::string body;

  friend bool operator==(const Notice&, const Notice&) = default;
};

class Notifier {
 public:
  virtual ~Notifier() = default;
  // Shows one notice; the error says why it could not be shown.
  virtual Result<> show(const Notice& notice) = 0;
};

// What a notice fails with when no notifier was given.
inline constexpr std::string_view kNoNotifierText = "no desktop notifier is set";

// The notifier of the process: one that shows nothing (each notice fails with kNoNotifierText)
// unless replaced. Callers that keep no notifier of their own read it at the moment they show a
// notice.
std::shared_ptr<Notifier> defaultNotifier();
// Replaces the process's notifier; null restores the one that shows nothing.
void setDefaultNotifier(std::shared_ptr<Notifier> notifier);

// A notice's body as a notification server that reads markup in it must be sent it: "&", "<" and
// ">" written as "&amp;", "&lt;" and "&gt;", so that what a task's name or a command's output holds
// is shown as text, never as a link, an image or styling. Titles are plain text on every server.
std::string bodyMarkupEscaped(std::string_view body);

// The notices' texts, plain.
Notice scheduledTaskFinishedNotice(std::string_view name, bool success, std::string_view output);
Notice scheduledTaskLaunchedNotice(std::string_view name, std::string_view output);
Notice trayServerRestartNotice(bool success, std::string_view error_text);
Notice testNotificationNotice();

// Show a notice. A failure of the task and tray notices is only written to standard error; the
// self-test's is returned, as the self-test reports it.
void ScheduledTaskFinished(Notifier& notifier, std::string_view name, bool success, std::string_view output);
void ScheduledTaskFinished(std::string_view name, bool success, std::string_view output);
void ScheduledTaskLaunched(Notifier& notifier, std::string_view name, std::string_view output);
void ScheduledTaskLaunched(std::string_view name, std::string_view output);
void TrayServerRestart(Notifier& notifier, bool success, std::string_view error_text);
void TrayServerRestart(bool success, std::string_view error_text);
Result<> TestNotification(Notifier& notifier);
Result<> TestNotification();

}  // namespace quobex::notify
