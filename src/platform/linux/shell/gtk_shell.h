// The Linux desktop shell: a GTK window holding a WebKitGTK view of the embedded page, with the
// page's bridge (calls by name, named events) and the window, dialog and clipboard facilities.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "app/shell.h"
#include "base/error.h"

namespace quobex::platform {

// The page call that the shell answers itself when `ShellExtras::reportDir` is set; the leading
// underscores keep it apart from every application operation.
inline constexpr char kSmokeReportCall[] = "__smokeReport";
// What that call writes into `reportDir`: its argument list as sent, and the web view's picture.
inline constexpr char kSmokeReportFile[] = "page-report.json";
inline constexpr char kSmokeSnapshotFile[] = "window.png";

// Extras for tests and tools; the program passes them only in its opt-in smoke mode.
struct ShellExtras {
  // A script run in the page's main frame at the end of each load, after the bridge exists.
  std::string userScript;
  // When set, kSmokeReportCall writes the report and the snapshot here, then quits unless
  // `stayAfterReport` (so that a test can end the run another way, e.g. with a signal).
  std::string reportDir;
  bool stayAfterReport = false;
  // How long the window stays hidden before its web view and web processes are let go; unset, the
  // variable kReleaseDelayVariable (whole milliseconds) or else kDefaultReleaseDelay.
  std::optional<std::chrono::milliseconds> releaseDelay;
};

// A hidden window gives back what only the page needs: after this long hidden, the web view and its
// web process go (the web context and its network process stay, for a quick return), and showing
// the window makes the page again on the tab it showed. While the page holds a dialog or a masked
// action it is asked again after another delay. Pushed events reach a page that is being made
// again once it has loaded; events pushed while there is none are dropped (its first dashboard
// brings the state, as at start-up).
inline constexpr std::chrono::milliseconds kDefaultReleaseDelay = std::chrono::minutes(1);
inline constexpr char kReleaseDelayVariable[] = "QUOBEX_WINDOW_RELEASE_DELAY_MS";

// Opens the window and runs the GTK main loop on the calling thread until the application quits.
// The client's `attachShell` runs on a thread of its own once the window is shown; `beforeClose`
// runs on the thread that asks to close; `shutdown` runs on this thread after the loop has ended.
// Each page call runs `handler` on a thread of its own; after `shutdown` RunShell waits for the
// calls still running (their answers reach no page any more), so the Shell and the handler are
// not used once it returns. SIGTERM and SIGINT end the loop as a quit does (without asking `beforeClose`), so
// `shutdown` runs. The process stays in the C locale: GTK is not let set it from the environment.
// Gives the process's exit code: 0 after a normal quit, 1 when the display or the web view cannot
// be opened.
int runGtkShell(const app::WindowOptions& options, app::ShellClient& client, app::CallHandler handler,
                const ShellExtras& extras = {});

// Writes a PNG of the web view's visible area. For the Shell that RunShell handed to `attachShell`;
// call it from any thread but the GTK one while the loop runs.
Result<> saveSnapshotPNG(app::Shell& shell, const std::string& path);

}  // namespace quobex::platform
