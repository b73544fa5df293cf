/*
 * Builds the text of each notice and hands it to a Notifier. The builders are pure functions
 * returning a plain Notice; the functions that show them either report a failure to standard error
 * or, for the self-test, return it. Overloads without a Notifier argument fetch the process-wide
 * one on each call, and that pointer is the only shared state here. The builders don't escape
 * markup: bodyMarkupEscaped is a separate step.
 */
#include "notify/notify.h"

#include <mutex>
#include <string>
#include <utility>

#include "base/stdio.h"
#include "base/text.h"

namespace quobex::notify {
namespace {

// Three bytes in UTF-8 but one character, which is why the byte cut and the character cut below
// account for it differently.
constexpr std::string_view kEllipsis = "\u2026";

std::mutex g_default_mu;
std::shared_ptr<Notifier> g_default;  // guarded by g_default_mu; null until first asked for

// The core knows no desktop: the program hands in the real notifier, so without one a notice is
// not shown, and the self-test says so.
class AbsentNotifier final : public Notifier {
 public:
  Result<> show(const Notice&) override { return fail(std::string(kNoNotifierText)); }
};

std::string taskFirstLine(std::string_view name) {
  std::string_view trimmed = text::trimSpace(name);
  return trimmed.empty() ? std::string("Scheduled task") : std::string(trimmed);
}

// The output trimmed, or the fallback when it is empty; cut on a character boundary at the byte
// limit so the notice stays readable.
std::string taskSecondLine(std::string_view output, std::string_view fallback) {
  // Trimming comes before the length test, so surrounding blanks neither count toward the limit
  // nor cause a cut.
  std::string_view line = text::trimSpace(output);
  if (line.empty()) line = fallback;
  if (line.size() <= kTaskLineMaxBytes) return std::string(line);
  // The limit applies to the kept text alone: with the ellipsis, a cut line can reach 223 bytes.
  std::string out(text::cutUTF8(line, kTaskLineMaxBytes));
  out.append(kEllipsis);
  return out;
}

// Cut by characters, not bytes: an invalid byte counts as one character.
std::string cutChars(std::string_view s, std::size_t max_chars) {
  std::size_t count = 0;
  std::size_t at = 0;
  std::size_t keep_end = 0;  // the end of the first max_chars - 1 characters
  while (at < s.size()) {
    // Remembers where the last allowed character starts, so the ellipsis can take its place. With
    // max_chars 3 and "abcd", keep_end becomes 2, count ends at 4 and the result is "ab…"; "abc"
    // ends at 3 and is returned whole.
    if (count == max_chars - 1) keep_end = at;
    at += text::decodeRune(s, at).size;
    ++count;
  }
  if (count <= max_chars) return std::string(s);
  std::string out(s.substr(0, keep_end));
  out.append(kEllipsis);
  return out;
}

void showReporting(Notifier& notifier, const Notice& notice, std::string_view what) {
  if (auto shown = notifier.show(notice); !shown) {
    stderrLine(std::string(what) + " failed: " + shown.error().message);
  }
}

}  // namespace

// Works in a single pass, so the "&" of an entity it has just written is not escaped again: "a<b"
// becomes "a&lt;b". Calling it twice on the same text would escape twice, giving "a&amp;lt;b".
std::string bodyMarkupEscaped(std::string_view body) {
  std::string out;
  out.reserve(body.size());
  for (const char c : body) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

// Returns a shared pointer rather than a reference, so a notifier that is replaced while a caller
// is still showing a notice stays alive until that caller lets go.
std::shared_ptr<Notifier> defaultNotifier() {
  std::lock_guard lock(g_default_mu);
  if (!g_default) g_default = std::make_shared<AbsentNotifier>();
  return g_default;
}

// Null is stored as is; the next defaultNotifier call then creates the one that shows nothing.
void setDefaultNotifier(std::shared_ptr<Notifier> notifier) {
  std::lock_guard lock(g_default_mu);
  g_default = std::move(notifier);
}

Notice scheduledTaskFinishedNotice(std::string_view name, bool success, std::string_view output) {
  Notice n;
  n.title = success ? "Scheduled task completed." : "Scheduled task failed.";
  n.body = taskFirstLine(name) + "\n" +
           taskSecondLine(output, success ? "Completed successfully." : "Failed with no output.");
  return n;
}

Notice scheduledTaskLaunchedNotice(std::string_view name, std::string_view output) {
  Notice n;
  n.title = "Scheduled task launched in Terminal.";
  n.body = taskFirstLine(name) + "\n" + taskSecondLine(output, "Launched in Terminal.");
  return n;
}

// error_text is used only on failure.
Notice trayServerRestartNotice(bool success, std::string_view error_text) {
  Notice n;
  std::string body;
  if (success) {
    n.title = "Quobex restarted.";
    body = "The server restarted successfully.";
  } else {
    n.title = "Quobex restart failed.";
    std::string_view err = text::trimSpace(error_text);
    body = err.empty()
               ? std::string("The server could not be restarted. Open Quobex to check the server status.")
               : "The server could not be restarted. Error: " + std::string(err);
  }
  // The limit covers the whole body, lead-in included. "The server could not be restarted. Error:
  // " takes 42 characters, so an error of up to 178 fits whole and a longer one keeps its first
  // 177 plus the ellipsis.
  n.body = cutChars(body, kTrayBodyMaxChars);
  return n;
}

Notice testNotificationNotice() { return Notice{"Notification test", "Desktop notifications are working."}; }

void ScheduledTaskFinished(Notifier& notifier, std::string_view name, bool success, std::string_view output) {
  showReporting(notifier, scheduledTaskFinishedNotice(name, success, output), "Notification");
}
// The temporary shared pointer lives until the call returns, so the dereferenced notifier stays
// valid throughout, and the mutex is already released while the notice is shown.
void ScheduledTaskFinished(std::string_view name, bool success, std::string_view output) {
  ScheduledTaskFinished(*defaultNotifier(), name, success, output);
}

void ScheduledTaskLaunched(Notifier& notifier, std::string_view name, std::string_view output) {
  showReporting(notifier, scheduledTaskLaunchedNotice(name, output), "Notification");
}
void ScheduledTaskLaunched(std::string_view name, std::string_view output) {
  ScheduledTaskLaunched(*defaultNotifier(), name, output);
}

void TrayServerRestart(Notifier& notifier, bool success, std::string_view error_text) {
  showReporting(notifier, trayServerRestartNotice(success, error_text), "Tray restart notification");
}
void TrayServerRestart(bool success, std::string_view error_text) {
  TrayServerRestart(*defaultNotifier(), success, error_text);
}

Result<> TestNotification(Notifier& notifier) { return notifier.show(testNotificationNotice()); }
Result<> TestNotification() { return TestNotification(*defaultNotifier()); }

}  // namespace quobex::notify
