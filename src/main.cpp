// The program's entry: builds the platform's facilities, hands them to the application object and
// runs the desktop shell around it.
#include <cstdlib>
#include <memory>
#include <string>
#include <utility>

#include "app/app.h"
#include "app/bridge.h"
#include "base/files.h"
#include "base/json.h"
#include "http/server.h"
#include "platform/linux/advertiser.h"
#include "platform/linux/network_interfaces.h"
#include "platform/linux/notifier.h"
#include "platform/linux/shell/gtk_shell.h"
#include "platform/linux/terminal_programs.h"
#include "runner/executor.h"
#include "runner/terminal_launcher.h"

namespace {

// Opt-in smoke mode for the window test and the start-up benchmark; without QUOBEX_UI_SMOKE_DIR
// nothing changes. With it, the page reports what it rendered from its first dashboard answer,
// and the shell writes that report and a snapshot into the folder and quits (with
// QUOBEX_UI_SMOKE_KEEP_OPEN=1 it stays open, for a signal to end the run); after shutdown the
// final server status is written there as "exit-status.json".
constexpr char kSmokeDirVariable[] = "QUOBEX_UI_SMOKE_DIR";
constexpr char kSmokeKeepOpenVariable[] = "QUOBEX_UI_SMOKE_KEEP_OPEN";

// Waits until the page shows a dashboard answer (or its error), lets it paint, then reports.
std::string SmokeReportScript() {
  return std::string(R"js((() => {
  let sent = false;
  const text = (id) => document.getElementById(id)?.textContent ?? '';
  const check = () => {
    const state = document.body ? document.body.dataset.state : '';
    if (sent || (state !== 'ready' && state !== 'error')) return;
    sent = true;
    const report = { state, hostName: text('host-name'), version: text('version'),
                     serverState: text('server-state'), status: text('status'), title: document.title };
    requestAnimationFrame(() => requestAnimationFrame(() => window.quobex.call(')js") +
         quobex::platform::kSmokeReportCall + R"js(', report)));
  };
  new MutationObserver(check).observe(document.documentElement, { attributes: true, subtree: true, childList: true });
  check();
})();)js";
}

}  // namespace

int main() {
  using namespace quobex;

  // The post-exit clean-up mode and a pending local data erase are handled here once that
  // feature exists; the single-instance check comes after NewApp.
  // Each phone's connection is a descriptor; the usual soft limit of 1,024 is far below the hard one.
  (void)http::raiseDescriptorLimit();

  app::AppOptions options;
  options.startAdvertiser = platform::AvahiStartFn();
  options.interfaces = platform::SystemInterfaces;
  options.api.notifier = std::make_shared<platform::LibnotifyNotifier>();
  // Its launcher sweeps stale terminal workspaces as it is built, so at start.
  options.executor = std::make_shared<runner::Executor>(
      runner::newTerminalLauncher(std::make_shared<platform::TerminalProgramStarter>()));
  auto app = app::App::NewApp(std::move(options));

  // Shared with the page's call threads, which RunShell joins before it returns.
  auto dispatcher = std::make_shared<app::Dispatcher>();
  app->BindOperations(*dispatcher);

  // The local API answers while the toolkit, the web view and the window are still starting; what
  // needs the window waits for it, and events before it are dropped as before the page loads.
  app->start();

  app::ShellHooks hooks;
  hooks.startup = [app](app::Shell& shell) { app->attachShell(shell); };
  hooks.shutdown = [app] { app->shutdown(); };
  hooks.beforeClose = [app] { return app->beforeClose(); };
  hooks.focus = [app] { app->windowFocused(); };

  platform::ShellExtras extras;
  const char* smokeDir = std::getenv(kSmokeDirVariable);
  if (smokeDir != nullptr && *smokeDir != '\0') {
    const char* keepOpen = std::getenv(kSmokeKeepOpenVariable);
    extras = {.userScript = SmokeReportScript(),
              .reportDir = smokeDir,
              .stayAfterReport = keepOpen != nullptr && std::string(keepOpen) == "1"};
  }

  int rc = platform::RunShell(
      app::MainWindowOptions(), hooks,
      [dispatcher](std::string_view name, std::string_view args) { return dispatcher->Call(name, args); },
      extras);
  // Does nothing after the shell's own call; stops the services when the shell never ran.
  app->shutdown();
  if (!extras.reportDir.empty()) {
    (void)files::WriteAtomic(extras.reportDir + "/exit-status.json", json::Encode(app->GetServerStatus()),
                             {.mode = 0644, .createDir = true, .dirMode = 0755});
  }
  // The shell has already written why it could not run.
  return rc == 0 ? 0 : 1;
}
